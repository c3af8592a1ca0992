// The fatal report: how start-up ends the process when the configuration
// cannot be loaded or the result file cannot be opened. It goes straight to
// standard error, not through the diagnostic log, and carries no date.
#pragma once

#include <string>

#include "base/error.h"

inline constexpr int kFatalExitStatus = 2;

// "panic: <message>\n\n": the report's first line and the empty line after it.
std::string FatalReportHeader(const Error& error);

// Writes the header, then the calling thread's call stack, one frame a line,
// to standard error, and ends the process with kFatalExitStatus at once
// (no exit handlers, no static destructors: other threads may still run).
[[noreturn]] void Fatal(const Error& error);
