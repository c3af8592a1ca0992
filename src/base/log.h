// The diagnostic log: entries on standard error, each written in one piece
// as "YYYY/MM/DD HH:MM:SS <message>" in local time. It has no levels and
// nothing configures it; concurrent entries never mix.
//
// Logf builds the message from a format: %s inserts a text (or an Error's
// message), %d a decimal integer, %v a list of texts as "[a b c]", %% a
// percent sign. A newline is added unless the message already ends with one.
// Logln joins its values with single spaces and always adds a newline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

class LogArg {
 public:
  LogArg(std::string_view text) : text_(text) {}          // NOLINT
  LogArg(const char* text) : text_(text) {}               // NOLINT
  LogArg(const std::string& text) : text_(text) {}        // NOLINT
  LogArg(const Error& error) : text_(error.message()) {}  // NOLINT
  LogArg(const std::vector<std::string>& list);           // NOLINT
  template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
  LogArg(Int number) : text_(std::to_string(number)) {}  // NOLINT

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "[a b c]", "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);

// The message text that Logf would write, without prefix or added newline.
std::string FormatMessage(std::string_view format, std::span<const LogArg> args);

// Writes one entry with the date prefix; `message` is used as given.
void WriteLogEntry(std::string_view message);

template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  const LogArg list[] = {LogArg(args)..., LogArg("")};
  std::string message = FormatMessage(format, std::span<const LogArg>(list, sizeof...(Args)));
  if (message.empty() || message.back() != '\n') message += '\n';
  WriteLogEntry(message);
}

// Values joined by single spaces, then a newline.
std::string JoinValues(std::span<const LogArg> values);

template <typename... Args>
void Logln(const Args&... args) {
  const LogArg list[] = {LogArg(args)...};
  WriteLogEntry(JoinValues(list) + '\n');
}

// Tests point the log at another descriptor; -1 restores standard error.
void SetLogFdForTesting(int fd);
