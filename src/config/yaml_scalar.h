// How the configuration reads a scalar node: as text, where every scalar is
// its value exactly as written and the null forms are empty, or as a signed
// 64-bit integer in the YAML 1.1 integer and float forms.
#pragma once

#include <cstdint>
#include <optional>

#include "config/yaml_graph.h"

// True for a null scalar: plain and untagged ~, null, Null, NULL or nothing
// at all, or any scalar tagged !!null.
bool IsYamlNull(const YamlNode& node);

// The integer a scalar stands for, or nothing. Untagged plain scalars are
// read in the YAML 1.1 forms: decimal with optional sign; 0x hexadecimal;
// 0o or leading-0 octal; 0b binary; underscores between digits; a number
// with a fraction or an exponent truncated toward zero. A !!int or !!float
// tag reads the value in those forms even when quoted. Anything else (other
// tags, quoted text, words, collections, values outside 64 bits, infinities
// and NaN) has no integer.
std::optional<int64_t> YamlInteger(const YamlNode& node);

// The integer a scalar stands for in the integer forms alone (no fraction,
// no exponent): untagged plain scalars and those tagged !!int. Anything
// else, including values outside 64 bits, has none.
std::optional<int64_t> YamlWholeNumber(const YamlNode& node);
