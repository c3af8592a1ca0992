// The diagnostic log writer: formatting, the date prefix and the single
// write per entry.
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/no_destructor.h"

namespace {

std::atomic<int> log_fd{STDERR_FILENO};

// Serialises entries so that one longer than the pipe's atomic size still
// reaches the reader whole, and a short write is finished before the next
// entry starts. Never destroyed: detached tasks may log while the process
// exits.
std::mutex& LogMutex() {
  static NoDestructor<std::mutex> mutex;
  return mutex.get();
}

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

}  // namespace

LogArg::LogArg(const std::vector<std::string>& list) : text_(FormatList(list)) {}

std::string FormatList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  text += ']';
  return text;
}

std::string FormatMessage(std::string_view format, std::span<const LogArg> args) {
  std::string message;
  size_t next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      message += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      message += '%';
    } else if (next_arg < args.size()) {
      message += args[next_arg++].text();
    } else {
      message += "%!";
      message += verb;
      message += "(MISSING)";
    }
  }
  return message;
}

std::string JoinValues(std::span<const LogArg> values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += values[i].text();
  }
  return text;
}

void WriteLogEntry(std::string_view message) {
  std::string entry = DatePrefix();
  entry += message;
  std::lock_guard<std::mutex> guard(LogMutex());
  int fd = log_fd.load();
  size_t written = 0;
  while (written < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + written, entry.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log.
    }
    written += static_cast<size_t>(n);
  }
}

void SetLogFdForTesting(int fd) { log_fd.store(fd < 0 ? STDERR_FILENO : fd); }
