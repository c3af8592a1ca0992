// The fatal report. The stack comes from the C library's backtrace: the
// daemon links with -rdynamic, so frames in our own code carry their names.
#include "process/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include "base/write_all.h"

namespace {

constexpr int kMaxFrames = 64;

}  // namespace

std::string FatalReportHeader(const Error& error) { return "panic: " + error.message() + "\n\n"; }

void Fatal(const Error& error) {
  WriteAll(STDERR_FILENO, FatalReportHeader(error));
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  _exit(kFatalExitStatus);
}
