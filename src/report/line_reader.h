// The lines of a result file as the rotation left it: plain, or
// gzip-compressed (logrotate's "compress"), or standard input for "-".
// Compression is recognised by the content, not the name, so a renamed or
// piped .gz file reads the same way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// Calls `onLine` with each line of `path` ("-": standard input), without
// its line end ("\n" or "\r\n"); a last line without a line end is passed
// too. Several gzip members one after another read as one text.
// Errors: "open PATH: REASON" when the file cannot be opened,
// "read PATH: REASON" when reading fails or the compressed data is damaged
// or cut short (REASON from zlib then, e.g. "unexpected end of file").
// Lines already passed stay passed.
Status ReadLines(const std::string& path, const std::function<void(std::string_view)>& onLine);
