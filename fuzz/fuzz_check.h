// How a fuzz target reports a broken property: it prints what was expected
// and aborts, so libFuzzer keeps the input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

// Printable form of arbitrary bytes for the report.
inline std::string FuzzShow(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xf];
    }
  }
  return shown + "\"";
}

[[noreturn]] inline void FuzzFail(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\nproperty broken: %.*s\n", static_cast<int>(property.size()), property.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// `detail` says what was seen: a text, or a function that makes one, called
// only when the property is broken (most checks run on every input).
template <typename Detail = std::string_view>
inline void FuzzRequire(bool holds, std::string_view property, Detail&& detail = {}) {
  if (holds) return;
  if constexpr (std::is_invocable_v<Detail>) {
    FuzzFail(property, detail());
  } else {
    FuzzFail(property, detail);
  }
}
