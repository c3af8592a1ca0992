// Errors as values. An Error carries the exact message text a user sees;
// Status is "ok or an Error" and Result<T> is "a T or an Error". Nothing in
// the daemon throws across a module boundary: failures travel in these.
// Both are [[nodiscard]]: a caller that drops one on purpose casts it to
// void and says why.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;                                            // ok
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit on purpose
  static Status Ok() { return Status(); }

  bool ok() const { return ok_; }
  // Only meaningful when !ok().
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message(); }

 private:
  Error error_{""};
  bool ok_ = true;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const Error& error() const { return std::get<Error>(state_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> state_;
};

// The system's reason text for an errno value, in the lower-case form the
// daemon prints everywhere ("no such file or directory").
std::string SystemErrorText(int errnum);

// "<op> <path>: <reason>", the form of every file error the daemon reports,
// e.g. "open /var/log/x.log: permission denied".
Error FileError(std::string_view op, std::string_view path, int errnum);
