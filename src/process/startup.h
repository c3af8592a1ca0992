// The daemon's start-up on the main thread: read the command line, raise the
// soft open-file limit to the hard one, load the configuration, apply -n,
// choose the result sink, start the target syncer and the measurement
// server, then hand the main thread to the signal loop. It ends the process
// itself on every way out.
#pragma once

#include "process/options.h"

// The whole program: argc/argv as main received them. Returns the exit
// status when the command line alone decided the outcome (help, an option
// error, the version); otherwise it never returns.
int RunProgram(int argc, char** argv);

// Start-up from the configuration load on. Never returns; a configuration
// that cannot be loaded or a result file that cannot be opened ends the
// process with the fatal report.
[[noreturn]] void RunDaemon(const Options& options);
