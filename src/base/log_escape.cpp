// Control bytes of outside texts written as escapes for the log.
#include "base/log_escape.h"

// Builds the escaped copy in one pass, choosing each byte's form by its unsigned value.
std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xC3 would be negative and pass the below-0x20 test.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      escaped += "\\r";
    } else if (byte == '\n') {
      escaped += "\\n";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      escaped += "\\x";
      // High nibble first: 0x1B picks '1', then 'b'.
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0F];
    } else {
      escaped += c;
    }
  }
  return escaped;
}
