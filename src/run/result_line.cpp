// The result line writer. The line has one exact spelling that readers of
// result files rely on byte for byte, so every value is spelled by hand here
// instead of through a general JSON library whose number and escape
// spelling we do not control.
#include "run/result_line.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendInt(std::string& out, int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHexDigits[(code >> 12) & 0xF];
  out += kHexDigits[(code >> 8) & 0xF];
  out += kHexDigits[(code >> 4) & 0xF];
  out += kHexDigits[code & 0xF];
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte does not begin one. Overlong forms, encoded surrogates and code
// points above U+10FFFF are not valid.
size_t validUtf8Length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto inRange = [&](size_t i, unsigned lo, unsigned hi) { return i < s.size() && byte(i) >= lo && byte(i) <= hi; };
  unsigned first = byte(0);
  if (first >= 0xC2 && first <= 0xDF) return inRange(1, 0x80, 0xBF) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    unsigned lo = first == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = first == 0xED ? 0x9F : 0xBF;
    return inRange(1, lo, hi) && inRange(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    unsigned lo = first == 0xF0 ? 0x90 : 0x80;
    unsigned hi = first == 0xF4 ? 0x8F : 0xBF;
    return inRange(1, lo, hi) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Printable ASCII (0x7F included) other than the quote, the backslash and
// the characters HTML cares about.
bool copiedAsIs(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && copiedAsIs(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        // Kept out so a line can be pasted into HTML without harm.
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, b);
          break;
        default:
          appendUnicodeEscape(out, b);
          break;  // the other control bytes
      }
      ++i;
      continue;
    }
    size_t length = validUtf8Length(s.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (length == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendUnicodeEscape(out, 0x2020 | (static_cast<unsigned char>(s[i + 2]) & 0x0F));
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

// Plain notation built from the shortest round-trip digits. to_chars with
// chars_format::fixed would print the exact binary value of a large float
// (1e20f as 100000002004087734272) where readers expect 100000000000000000000.
void appendPlainFloat(std::string& out, std::string_view scientific) {
  if (!scientific.empty() && scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  size_t e = scientific.find('e');
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  char digits[16];
  size_t digitCount = 0;
  for (char c : scientific.substr(0, e)) {
    if (c != '.' && digitCount < sizeof digits) digits[digitCount++] = c;
  }
  std::string_view mantissa(digits, digitCount);
  // The value is 0.<digits> * 10^(exponent + 1).
  int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += mantissa;
  } else if (static_cast<size_t>(point) >= digitCount) {
    out += mantissa;
    out.append(static_cast<size_t>(point) - digitCount, '0');
  } else {
    out += mantissa.substr(0, static_cast<size_t>(point));
    out += '.';
    out += mantissa.substr(static_cast<size_t>(point));
  }
}

Status appendFloat(std::string& out, float value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value)) {
    return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  float magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f)) {
    // "1e-07" becomes "1e-7"; positive exponents here are always two digits.
    size_t e = scientific.find('e');
    out.append(scientific.substr(0, e + 2));
    std::string_view exponentDigits = scientific.substr(e + 2);
    if (exponentDigits.size() > 1 && exponentDigits.front() == '0') exponentDigits.remove_prefix(1);
    out.append(exponentDigits);
    return Status::Ok();
  }
  appendPlainFloat(out, scientific);
  return Status::Ok();
}

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void appendStringMember(std::string& out, std::string_view key, const std::string& value) {
  appendKey(out, key);
  appendString(out, value);
  out += ',';
}

void appendIntMember(std::string& out, std::string_view key, int64_t value) {
  appendKey(out, key);
  appendInt(out, value);
  out += ',';
}

Status appendHop(std::string& out, const IcmpHop& hop) {
  out += "{\"Success\":";
  out += hop.Success ? "true," : "false,";
  appendStringMember(out, "Address", hop.Address);
  appendStringMember(out, "Host", hop.Host);
  appendIntMember(out, "N", hop.N);
  appendIntMember(out, "TTL", hop.TTL);
  appendIntMember(out, "Snt", hop.Snt);
  appendIntMember(out, "LastTime", hop.LastTime);
  appendIntMember(out, "AvgTime", hop.AvgTime);
  appendIntMember(out, "BestTime", hop.BestTime);
  appendIntMember(out, "WrstTime", hop.WrstTime);
  appendKey(out, "Loss");
  Status status = appendFloat(out, hop.Loss);
  if (!status.ok()) return status;
  out += '}';
  return Status::Ok();
}

void appendOptionalString(std::string& out, std::string_view key, const std::string& value) {
  if (!value.empty()) appendStringMember(out, key, value);
}

}  // namespace

Result<std::string> MarshalMtrResult(const MtrResult& result) {
  std::string out;
  // A hop takes about 170 bytes; growing once is cheaper than doubling.
  out.reserve(160 + 200 * result.Hops.size());
  out += '{';
  appendOptionalString(out, "NodeName", result.NodeName);
  appendOptionalString(out, "TargetNode", result.TargetNode);
  appendOptionalString(out, "Operator", result.Operator);
  appendOptionalString(out, "Timestamp", result.Timestamp);
  appendOptionalString(out, "SrcAddress", result.SrcAddress);
  appendOptionalString(out, "DestAddress", result.DestAddress);
  // Only tcp and udp lines carry the probes' kind: an icmp line keeps the
  // spelling its readers have always had.
  if (result.Protocol != ProbeProtocol::kIcmp) {
    appendStringMember(out, "Protocol", ProbeProtocolName(result.Protocol));
    appendIntMember(out, "Port", result.Port);
  }
  out += "\"Hops\":[";
  for (size_t i = 0; i < result.Hops.size(); ++i) {
    if (i > 0) out += ',';
    Status status = appendHop(out, result.Hops[i]);
    if (!status.ok()) return status.error();
  }
  out += "]}";
  return out;
}
