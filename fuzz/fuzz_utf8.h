// What a writer of JSON texts makes of arbitrary bytes: each byte that does
// not begin a well-formed UTF-8 sequence turned into U+FFFD. The fuzz
// targets of the result line's writer and reader compare texts with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence that starts `text`, or 0: the
// scalar value is decoded and then checked against the shortest form, the
// surrogates and the last code point.
inline size_t WellFormedLength(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = at(0);
  size_t length;
  uint32_t value;
  if (lead < 0x80) return 1;
  if (lead >> 5 == 0x6) {
    length = 2, value = lead & 0x1f;
  } else if (lead >> 4 == 0xe) {
    length = 3, value = lead & 0x0f;
  } else if (lead >> 3 == 0x1e) {
    length = 4, value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (at(i) >> 6 != 0x2) return 0;
    value = value << 6 | (at(i) & 0x3f);
  }
  static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || value > 0x10ffff || (value >= 0xd800 && value < 0xe000)) return 0;
  return length;
}

inline std::string WithReplacements(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t length = WellFormedLength(text);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}
