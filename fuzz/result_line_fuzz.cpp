// Any bytes in the texts of a report (the six report strings and a hop's
// address), and any numbers in its hop. The result line is one line (no raw
// control byte, U+2028 or U+2029), holds no raw '<', '>' or '&', is valid
// JSON with the members in their order, and reads back to what went in:
// texts with each byte outside valid UTF-8 turned into U+FFFD, integers
// exactly, and Loss as the same 32-bit float in its shortest spelling.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_utf8.h"
#include "run/result_line.h"

namespace {

using OrderedJson = nlohmann::ordered_json;

// Looks at the raw bytes, before any JSON parsing, since a parsed document no longer shows whether
// a character was escaped. Bytes from 0x80 up pass the loop, so UTF-8 text is allowed.
void CheckOneSafeLine(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and would fail the
    // control byte test.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    FuzzRequire(c >= 0x20, "the line holds no raw control byte", [&] { return FuzzShow(line); });
    FuzzRequire(c != '<' && c != '>' && c != '&', "the line holds no raw '<', '>' or '&'",
                [&] { return FuzzShow(line); });
  }
  // Both separators are three-byte sequences whose single bytes also occur in harmless characters,
  // so they are searched for whole and not in the loop above.
  FuzzRequire(
      line.find("\xe2\x80\xa8") == std::string_view::npos && line.find("\xe2\x80\xa9") == std::string_view::npos,
      "the line holds no raw U+2028 or U+2029", [&] { return FuzzShow(line); });
}

// Reduces a number to digits that do not depend on its notation: "1.5e-07" and "0.00000015" both
// give "15", "100" and "1e+02" both give "1". Sign and magnitude are lost, so equal results alone
// do not mean equal numbers; CheckLossText compares the value separately.
std::string SignificantDigits(std::string_view number) {
  std::string digits;
  for (char c : number.substr(0, number.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // For a zero the search finds nothing and npos erases the whole string; in the next line npos +
  // 1 wraps to 0, which is a valid position in the empty string.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Accepts "0", "-0" and "12.5"; refuses "012", ".5", "1.", "1.50" and anything with an exponent.
bool IsPlainDecimal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return false;
  if (whole.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(point + 1);
  return !fraction.empty() && fraction.find_first_not_of("0123456789") == std::string_view::npos &&
         fraction.back() != '0';
}

// Accepts "1e-7" and "1.5e+21"; refuses "1e-07" (padded exponent), "10e+20" (two digits before the
// point), "1.50e-7" (trailing zero) and an exponent without a sign.
bool IsShortExponentForm(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t e = text.find('e');
  // Guarantees a sign position and at least one character after it, so text[e + 1] and exponent[0]
  // below are in range.
  if (e == std::string_view::npos || e + 2 >= text.size()) return false;
  const std::string_view mantissa = text.substr(0, e);
  const std::string_view exponent = text.substr(e + 2);
  // A mantissa is one nonzero digit, or such a digit, a point and a fraction. An empty one or one
  // of two characters, such as "1.", fails the size test before it is indexed.
  const bool mantissaOk = mantissa.size() == 1 ? mantissa[0] >= '1' && mantissa[0] <= '9'
                                               : mantissa.size() > 2 && mantissa[0] >= '1' && mantissa[0] <= '9' &&
                                                     mantissa[1] == '.' && IsPlainDecimal(mantissa);
  return mantissaOk && (text[e + 1] == '+' || text[e + 1] == '-') && exponent[0] != '0' &&
         exponent.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks value, digits and notation in turn, as none implies the others: "1.50" has the right
// value but the wrong form. The loss must be finite, because NaN never equals what was read back.
void CheckLossText(std::string_view text, float loss) {
  const auto shown = [&] { return FuzzShow(text); };

  float readBack = NAN;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), readBack);
  // The end pointer rules out trailing bytes, and the sign bit is compared because -0 == 0 would
  // hide a lost minus sign.
  FuzzRequire(ec == std::errc() && end == text.data() + text.size() && readBack == loss &&
                  std::signbit(readBack) == std::signbit(loss),
              "Loss reads back as the same 32-bit float", shown);

  char shortest[64];
  // Scientific: the fixed form of to_chars spells large values exactly.
  const auto written = std::to_chars(shortest, shortest + sizeof shortest, loss, std::chars_format::scientific);
  FuzzRequire(SignificantDigits(text) == SignificantDigits(std::string_view(shortest, written.ptr - shortest)),
              "Loss has the digits of the shortest round-trip spelling", shown);

  const float magnitude = std::fabs(loss);
  // Zero is below 1e-6 but is written plainly, so it is excluded first. The lower bound itself is
  // plain (0.000001), the upper one already takes an exponent (1e+21).
  if (magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f)) {
    FuzzRequire(IsShortExponentForm(text), "a tiny or huge Loss is in exponent form with a short exponent", shown);
  } else {
    FuzzRequire(IsPlainDecimal(text), "any other Loss is in plain decimal notation", shown);
  }
}

// The order is that of the line and must match the texts array in CheckReadBack, which is paired
// with it by index.
const char* const kReportKeys[] = {"NodeName", "TargetNode", "Operator", "Timestamp", "SrcAddress", "DestAddress"};
const char* const kHopKeys[] = {"Success",  "Address", "Host",     "N",        "TTL", "Snt",
                                "LastTime", "AvgTime", "BestTime", "WrstTime", "Loss"};

void CheckReadBack(const MtrResult& report, std::string_view line) {
  // The ordered JSON type keeps members as they stood in the line; the default one would sort them
  // and hide a wrong order. With exceptions off, a syntax error gives a discarded value.
  OrderedJson document = OrderedJson::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  FuzzRequire(!document.is_discarded() && document.is_object(), "the line is one JSON object",
              [&] { return FuzzShow(line); });

  const std::string* texts[] = {&report.NodeName,  &report.TargetNode, &report.Operator,
                                &report.Timestamp, &report.SrcAddress, &report.DestAddress};
  std::vector<std::string> expectedKeys;
  for (size_t i = 0; i < 6; ++i) {
    if (!texts[i]->empty()) expectedKeys.push_back(kReportKeys[i]);
  }
  expectedKeys.push_back("Hops");
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  FuzzRequire(keys == expectedKeys, "the report's members are the non-empty texts and Hops, in order",
              [&] { return FuzzShow(line); });
  for (size_t i = 0; i < 6; ++i) {
    if (texts[i]->empty()) continue;
    FuzzRequire(document[kReportKeys[i]] == WithReplacements(*texts[i]),
                "a report text reads back with U+FFFD for each bad byte", [&] { return FuzzShow(line); });
  }

  const OrderedJson& hops = document["Hops"];
  FuzzRequire(hops.is_array() && hops.size() == report.Hops.size(), "Hops holds every hop",
              [&] { return FuzzShow(line); });
  for (size_t h = 0; h < report.Hops.size(); ++h) {
    const IcmpHop& hop = report.Hops[h];
    const OrderedJson& object = hops[h];
    std::vector<std::string> hopKeys;
    for (const auto& [key, value] : object.items()) hopKeys.push_back(key);
    // Comes before the lookups below, since operator[] on a const object is undefined for a
    // missing key.
    FuzzRequire(hopKeys == std::vector<std::string>(std::begin(kHopKeys), std::end(kHopKeys)),
                "a hop has its eleven members in order", [&] { return FuzzShow(line); });
    FuzzRequire(object["Success"] == hop.Success, "Success reads back");
    FuzzRequire(object["Address"] == WithReplacements(hop.Address) && object["Host"] == WithReplacements(hop.Host),
                "a hop's address reads back with U+FFFD for each bad byte", [&] { return FuzzShow(line); });
    const int64_t numbers[] = {hop.N, hop.TTL, hop.Snt, hop.LastTime, hop.AvgTime, hop.BestTime, hop.WrstTime};
    for (size_t i = 0; i < 7; ++i) {
      // The seven integers start at index 3 of kHopKeys, after Success, Address and Host. The
      // integer type is required because a double cannot hold every value above 2^53.
      const OrderedJson& number = object[kHopKeys[3 + i]];
      FuzzRequire(number.is_number_integer() && number.get<int64_t>() == numbers[i],
                  "an integer member reads back exactly", [&] { return FuzzShow(line); });
    }
    FuzzRequire(object["Loss"].is_number(), "Loss is a JSON number", [&] { return FuzzShow(line); });
  }
}

IcmpHop HopFrom(FuzzedDataProvider& input, const std::string& address) {
  IcmpHop hop;
  hop.Success = input.ConsumeBool();
  hop.Address = address;
  hop.Host = address;
  hop.N = input.ConsumeIntegral<int64_t>();
  hop.TTL = input.ConsumeIntegral<int64_t>();
  hop.Snt = input.ConsumeIntegral<int64_t>();
  hop.LastTime = input.ConsumeIntegral<int64_t>();
  hop.AvgTime = input.ConsumeIntegral<int64_t>();
  hop.BestTime = input.ConsumeIntegral<int64_t>();
  hop.WrstTime = input.ConsumeIntegral<int64_t>();
  // Taking the float from raw bits reaches NaN, infinities, subnormals and -0 too.
  const uint32_t bits = input.ConsumeIntegral<uint32_t>();
  static_assert(sizeof(float) == sizeof(uint32_t));
  std::memcpy(&hop.Loss, &bits, sizeof bits);
  return hop;
}

}  // namespace

// The order of the Consume calls is the input's layout, so changing it gives saved inputs another
// meaning. Exhausted input yields empty texts and no hops, which still has to make a valid line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  MtrResult report;
  report.NodeName = input.ConsumeRandomLengthString(256);
  report.TargetNode = input.ConsumeRandomLengthString(256);
  report.Operator = input.ConsumeRandomLengthString(256);
  report.Timestamp = input.ConsumeRandomLengthString(256);
  report.SrcAddress = input.ConsumeRandomLengthString(256);
  report.DestAddress = input.ConsumeRandomLengthString(256);
  const std::string address = input.ConsumeRandomLengthString(256);
  const int hopCount = input.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < hopCount; ++i) report.Hops.push_back(HopFrom(input, address));

  const Result<std::string> line = MarshalMtrResult(report);
  bool carriable = true;
  for (const IcmpHop& hop : report.Hops) carriable = carriable && std::isfinite(hop.Loss);
  // Checked both ways: a finite report must not be refused, and a non-finite Loss must not be
  // written. A report without hops counts as writable.
  FuzzRequire(line.ok() == carriable, "only a NaN or infinite Loss fails the line",
              [&] { return line.ok() ? FuzzShow(line.value()) : line.error().message(); });
  if (!line.ok()) return 0;

  CheckOneSafeLine(line.value());
  CheckReadBack(report, line.value());
  // A raw quote never stands inside a written text, so each "Loss": found
  // is a hop's member, in hop order.
  const std::string_view key = "\"Loss\":";
  size_t at = 0;
  for (const IcmpHop& hop : report.Hops) {
    // Relies on CheckReadBack having found a Loss in every hop; otherwise npos plus the key size
    // would wrap to a small offset. Starting from the previous position moves on to the next hop.
    at = line.value().find(key, at) + key.size();
    // Loss is a hop's last member, so its text runs to the closing brace: "Loss":12.5} gives 12.5.
    const size_t end = line.value().find('}', at);
    CheckLossText(std::string_view(line.value()).substr(at, end - at), hop.Loss);
  }
  return 0;
}
