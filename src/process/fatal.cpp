// The fatal report. The stack comes from the C library's backtrace: the
// daemon links with -rdynamic, so frames in our own code carry their names.
#include "process/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

constexpr int kMaxFrames = 64;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing else can carry the report
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FatalReportHeader(const Error& error) { return "panic: " + error.message() + "\n\n"; }

void Fatal(const Error& error) {
  WriteAll(STDERR_FILENO, FatalReportHeader(error));
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  _exit(kFatalExitStatus);
}
