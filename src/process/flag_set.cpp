// Parsing and usage text of the option set, and the value quoting its error
// lines use.
#include "process/flag_set.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// Turns command-line arguments into values stored through caller-owned pointers, and renders the
// usage text and the quoted values. Registration appends one entry per option, with its target
// pointer and a copy of its default, so it has to come before parsing. Parsing walks the arguments
// left to right, looks up each name among the entries and writes through the pointer found.
// Rejected switch values and text defaults pass through the quoting path, which decodes one UTF-8
// sequence at a time and escapes what does not print.
constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t value, int digits) {
  // Goes from the highest digit down and keeps leading zeros: 7 with two digits gives "07".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at the start of `text`. Returns its length, or
// 0 when the first byte does not start a valid, shortest-form sequence of a
// scalar value (surrogates and values past U+10FFFF are invalid).
size_t DecodeUtf8(std::string_view text, uint32_t* rune) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Read without a length check, so `text` must not be empty; the loop in QuoteText ensures that.
  uint8_t lead = byte(0);
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    *rune = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which reads `length` bytes: a sequence cut off by the end of the text
  // is invalid.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *rune = value;
  return length;
}

// Non-ASCII code points that are not graphic: controls, format characters,
// separators other than the ASCII space, private use and noncharacters.
// Unassigned code points are not listed; they print as they are.
bool IsPrintableNonAscii(uint32_t rune) {
  static constexpr std::pair<uint32_t, uint32_t> kHidden[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const auto& [first, last] : kHidden) {
    if (rune >= first && rune <= last) return false;
  }
  return true;
}

void AppendEscapedRune(std::string& out, uint32_t rune, std::string_view encoded) {
  // Tested before the printable range, which contains both characters and would let them through
  // unescaped.
  if (rune == '"' || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (rune < 0x80 ? (rune >= 0x20 && rune < 0x7F) : IsPrintableNonAscii(rune)) {
    out += encoded;
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  // Only control characters without a short escape get here below 0x80, such as 0x7F, written as
  // \x7f.
  if (rune < 0x80) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    uint32_t rune = 0;
    size_t length = DecodeUtf8(text, &rune);
    // Dropping just one byte lets decoding resume at the next, so a valid character after a bad
    // byte is still shown as itself.
    if (length == 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, rune, text.substr(0, length));
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

bool ParseSwitchValue(std::string_view text, bool* value) {
  static constexpr std::string_view kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kOn), std::end(kOn), text) != std::end(kOn)) {
    *value = true;
    return true;
  }
  if (std::find(std::begin(kOff), std::end(kOff), text) != std::end(kOff)) {
    *value = false;
    return true;
  }
  return false;
}

void FlagSet::AddText(std::string name, std::string* target, std::string help) {
  // The default is copied now because Parse overwrites `*target`; usage text produced after
  // parsing still shows the original.
  flags_.push_back(Flag{std::move(name), std::move(help), *target, target, nullptr});
}

void FlagSet::AddSwitch(std::string name, bool* target, std::string help) {
  *target = false;
  // The empty default makes Usage leave out the "(default ...)" part for switches.
  flags_.push_back(Flag{std::move(name), std::move(help), "", nullptr, target});
}

// The pointer leads into `flags_`, so registering another option may invalidate it. With duplicate
// names the first registered wins.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Values stored before an error or a help request stay in their targets, and a repeated option
// keeps its last value.
FlagParse FlagSet::Parse(std::span<const std::string> args) {
  const auto error = [](std::string line) { return FlagParse{FlagParse::End::kError, std::move(line)}; };
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects "---x" and "-=x"; "--=x" fails too, since both dashes are already stripped.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    ++next;

    bool attached = false;
    std::string_view value;
    // Splits at the first "=", so "-c=a=b" gives name "c" and value "a=b". An attached value may
    // be empty.
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      attached = true;
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so a registered "h" or "help" would take precedence
      // over the built-in one.
      if (name == "help" || name == "h") return FlagParse{FlagParse::End::kHelp, ""};
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (flag->toggle != nullptr) {
      if (!attached) {
        *flag->toggle = true;
      } else if (!ParseSwitchValue(value, flag->toggle)) {
        return error("invalid boolean value " + QuoteText(value) + " for -" + std::string(name) + ": parse error");
      }
      // A switch never consumes the next argument: in "-v false", "false" is a non-option and
      // stops the parse.
      continue;
    }
    if (!attached) {
      if (next == args.size()) return error("flag needs an argument: -" + std::string(name));
      value = args[next++];  // taken whatever it looks like, a leading dash included
    }
    flag->text->assign(value);
  }
  return FlagParse{};
}

std::string FlagSet::Usage(std::string_view programPath) const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  // Sorts pointers rather than the entries, leaving `flags_` in registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string usage = "Usage of " + std::string(programPath) + ":\n";
  for (const Flag* flag : sorted) {
    std::string entry = "  -" + flag->name;
    if (flag->text != nullptr) entry += " string";
    // A one-letter switch keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!flag->defaultValue.empty()) entry += " (default " + QuoteText(flag->defaultValue) + ")";
    usage += entry + "\n";
  }
  return usage;
}
