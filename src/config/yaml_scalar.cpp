// Scalar resolution for the configuration reader: the YAML 1.1 null, integer
// and float forms, checked by hand so that nothing outside them (and nothing
// outside 64 bits) is ever taken for a number.
#include "config/yaml_scalar.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

// Letters give 10 to 15 whatever the base, and any other character gives -1, so the caller has to
// compare the result with its own base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of `base`, underscores allowed only between digits.
std::optional<uint64_t> ParseDigits(std::string_view digits, int base) {
  // Only the ends need a look: an underscore elsewhere has something on both sides and is skipped
  // below. The empty case refuses a bare prefix such as "0x".
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c == '_') continue;
    int digit = DigitValue(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    // Tested before multiplying, because unsigned overflow would wrap silently. In base 10,
    // 1844674407370955161 may still take a final 5, giving 2^64 - 1, but a final 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::optional<int64_t> ApplySign(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

// Strips at most one sign from the caller's view and returns true only for a minus. The second
// sign of "--5" stays behind and fails as a digit.
bool TakeSign(std::string_view& text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  bool negative = text.front() == '-';
  text.remove_prefix(1);
  return negative;
}

std::optional<int64_t> ParseIntegerForm(std::string_view text) {
  bool negative = TakeSign(text);
  std::optional<uint64_t> magnitude;
  // The sign is already gone, so "-0x10" reads as -16. Prefixes are lowercase only: "0X10" falls
  // to the leading-zero case and fails at the X.
  if (text.starts_with("0x")) {
    magnitude = ParseDigits(text.substr(2), 16);
  } else if (text.starts_with("0o")) {
    magnitude = ParseDigits(text.substr(2), 8);
  } else if (text.starts_with("0b")) {
    magnitude = ParseDigits(text.substr(2), 2);
  } else if (text.size() > 1 && text.front() == '0') {
    // A lone "0" is left to the decimal case. "010" is 8, while "08" is refused here, not reread
    // as decimal.
    magnitude = ParseDigits(text, 8);
  } else {
    magnitude = ParseDigits(text, 10);
  }
  if (!magnitude) return std::nullopt;
  return ApplySign(negative, *magnitude);
}

// Decimal digits with underscores between them, possibly none at all.
bool TakeDecimalRun(std::string_view& text, std::string& out) {
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '_')) ++end;
  std::string_view run = text.substr(0, end);
  // False means a misplaced underscore; an empty run succeeds, which lets ".5" and "5." through.
  if (!run.empty() && (run.front() == '_' || run.back() == '_')) return false;
  for (char c : run) {
    if (c != '_') out += c;
  }
  text.remove_prefix(end);
  return true;
}

double ParseCDouble(const std::string& text) {
  // strtod follows LC_NUMERIC; the number forms of the file do not.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // NaN fails the caller's range test, so without a locale the scalar simply has no integer.
  if (c_locale == static_cast<locale_t>(0)) return std::numeric_limits<double>::quiet_NaN();
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Takes the text apart, then rebuilds it without underscores and with both sides of the point
// filled in for strtod: "-1_0.5e1" becomes "-10.5e1" and yields -105.
std::optional<int64_t> ParseFloatForm(std::string_view text) {
  bool negative = TakeSign(text);
  std::string whole, fraction, exponent;
  if (!TakeDecimalRun(text, whole)) return std::nullopt;
  bool has_point = !text.empty() && text.front() == '.';
  if (has_point) {
    text.remove_prefix(1);
    if (!TakeDecimalRun(text, fraction)) return std::nullopt;
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  bool has_exponent = !text.empty() && (text.front() == 'e' || text.front() == 'E');
  if (has_exponent) {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      exponent += text.front();
      text.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // "1e" and "1e+" end here.
    if (digits == 0) return std::nullopt;
    exponent.append(text.substr(0, digits));
    text.remove_prefix(digits);
  }
  // Bare digits are refused: as a double, -9223372036854775809 would round to -2^63 and pass the
  // range test, though the integer form had rejected it.
  if (!text.empty() || (!has_point && !has_exponent)) return std::nullopt;

  std::string normal = negative ? "-" : "";
  normal += whole.empty() ? "0" : whole;
  normal += '.';
  normal += fraction.empty() ? "0" : fraction;
  if (has_exponent) normal += "e" + exponent;
  // An overflow comes back infinite and fails the range test below; an
  // underflow comes back as (nearly) zero, which is what it truncates to.
  double value = std::trunc(ParseCDouble(normal));
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Written as a negation so that NaN fails too. The upper bound is exclusive because 2^63 is
  // exact as a double but doesn't fit int64_t, and casting it would be undefined.
  if (!(value >= -kTwoTo63 && value < kTwoTo63)) return std::nullopt;
  return static_cast<int64_t>(value);
}

bool IsNullWord(std::string_view value) {
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

}  // namespace

bool IsYamlNull(const YamlNode& node) {
  if (node.kind != YamlKind::kScalar) return false;
  if (node.tag == YamlTag::kNull) return true;
  // Quoted "null" or "" is text, since `plain` is false for it.
  return node.tag == YamlTag::kNone && node.plain && IsNullWord(node.value);
}

std::optional<int64_t> YamlInteger(const YamlNode& node) {
  if (node.kind != YamlKind::kScalar) return std::nullopt;
  switch (node.tag) {
    case YamlTag::kNone:
      // Only untagged scalars must be plain; the !!int and !!float cases enter below this test.
      if (!node.plain) return std::nullopt;
      [[fallthrough]];
    case YamlTag::kInt:
    case YamlTag::kFloat:
      // Integer form goes first, which keeps large values exact and lets "!!float 12" give 12.
      if (auto integer = ParseIntegerForm(node.value)) return integer;
      return ParseFloatForm(node.value);
    default:
      return std::nullopt;
  }
}

// Never tries the float form: plain "1e3" is 1000 for YamlInteger but nothing here, and a !!float
// tag is refused even on "12".
std::optional<int64_t> YamlWholeNumber(const YamlNode& node) {
  if (node.kind != YamlKind::kScalar) return std::nullopt;
  if (node.tag == YamlTag::kInt || (node.tag == YamlTag::kNone && node.plain)) return ParseIntegerForm(node.value);
  return std::nullopt;
}
