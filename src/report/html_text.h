// Text into HTML and SVG. Every text from a result file (node names,
// operators, addresses, hosts) is outside input and goes through
// AppendEscaped, in element content and in attribute values alike.
#pragma once

#include <string>
#include <string_view>

// Appends `text` with &, <, >, " and ' as character references.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

// printf-style formatting onto the end of `out` (numbers in the C locale's
// form: a point, never a comma).
void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
