// The lines of a result file as the rotation left it: plain, or
// gzip-compressed (logrotate's "compress"), or standard input for "-".
// Compression is recognised by the content, not the name, so a renamed or
// piped .gz file reads the same way.
//
// The files come from a directory others may write to, so reading is
// bounded whatever they hold: a line, however long, costs at most
// `maxLineBytes` of memory; compressed data may unpack to only so much; and
// a named file must be a regular file, not a symbolic link (a rotated name
// pointing at /dev/zero or a FIFO would otherwise be read forever).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

struct ReadLimits {
  // Longer lines (without their line end) are not passed on. The daemon's
  // longest lines (255 hops of IPv6 addresses) are some 70 KiB.
  size_t maxLineBytes = size_t{1} << 20;
  // Compressed data may unpack to at most this many times the size of the
  // file. Deflate reaches some 1000 on endless repetition (a "gzip bomb");
  // the most repetitive result files (every hop unanswered) some 150.
  uint64_t maxExpansion = 500;
  // The unpacked bytes allowed when the compressed size is not known (a
  // pipe on standard input).
  uint64_t maxUnsizedBytes = uint64_t{4} << 30;
};

// Calls `onLine` with each line of `path` ("-": standard input), without
// its line end ("\n" or "\r\n"); a last line without a line end is passed
// too. A line longer than `limits.maxLineBytes` is passed as a call of
// `onTooLong` instead, so the caller's line count stays right. Several gzip
// members one after another read as one text.
// Errors:
//   "open PATH: REASON" when the file cannot be opened,
//   "open PATH: is a symbolic link", "open PATH: not a regular file" (a
//     device, a FIFO, a socket; standard input may be anything),
//   "read PATH: is a directory",
//   "read PATH: REASON" when reading fails or the compressed data is
//     damaged or cut short (REASON from zlib then, e.g. "unexpected end of
//     file"),
//   "read PATH: unpacks to more than N times its size" and, for a pipe,
//     "read PATH: unpacks to more than N bytes" (compressed data only).
// Lines already passed stay passed.
Status ReadLines(const std::string& path, const std::function<void(std::string_view)>& onLine,
                 const std::function<void()>& onTooLong, const ReadLimits& limits = {});
