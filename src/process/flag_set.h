// A small command-line option set with the classic single-dash syntax that
// operators of our daemons already know: "-name", "--name", "-name=value",
// "-name value" for text options, bare or "-name=bool" for switches, parsing
// stopping at the first non-option, and the matching error lines and usage
// text. It writes nothing and exits nothing: callers decide what to print.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a parse ended with.
struct FlagParse {
  enum class End { kParsed, kHelp, kError };
  End end = End::kParsed;
  // For kError: the one-line message, without newline.
  std::string errorLine;
};

class FlagSet {
 public:
  // Text option; its default is whatever `*target` holds now. `target` must
  // outlive the set.
  void AddText(std::string name, std::string* target, std::string help);
  // Switch, off unless given; `target` must outlive the set.
  void AddSwitch(std::string name, bool* target, std::string help);

  // Parses the arguments that follow the program name, storing values into
  // the targets as it goes. Arguments after the stop are ignored.
  FlagParse Parse(std::span<const std::string> args);

  // "Usage of <programPath>:" and one entry per option, sorted by name.
  std::string Usage(std::string_view programPath) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string defaultValue;
    std::string* text = nullptr;  // exactly one of text and
    bool* toggle = nullptr;       // toggle is set
  };

  Flag* Find(std::string_view name);

  std::vector<Flag> flags_;  // in order of registration
};

// The double-quoted form of a text with escapes for quotes, backslashes,
// control and other non-printable characters, and invalid UTF-8 bytes: the
// form option error lines use for values ("yes" -> "\"yes\"").
std::string QuoteText(std::string_view text);

// The twelve spellings a switch accepts after "=": 1 t T TRUE true True and
// 0 f F FALSE false False. False when the text is none of them.
bool ParseSwitchValue(std::string_view text, bool* value);
