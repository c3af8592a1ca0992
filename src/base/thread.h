// Starting tasks that are never joined. Every thread the daemon starts has
// SIGINT and SIGHUP blocked, so those signals only ever reach the main
// thread's signal loop (or, before it exists, take their default effect).
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

// Measurement tasks are many and shallow; a small stack lets thousands fit.
constexpr size_t kTaskStackSize = 256 * 1024;

// Starts `body` on a detached thread. Fails, without throwing, when the
// system refuses a thread (limits, memory).
Status StartDetachedThread(std::function<void()> body, size_t stack_size = 0);

// The signals reserved for the main thread's signal loop.
void BlockControlSignals(bool block);

// Runs `body` on a new thread that has the control signals blocked, and
// waits for it. Every thread that `body` starts in turn (libcurl's resolver
// threads, for one) inherits that mask, while the calling thread's own mask,
// and so the signals' effect on it, stays as it is. When the system refuses
// a thread, `body` runs on the calling thread with the signals blocked for
// its duration, so a signal sent meanwhile takes effect only once it returns.
void RunWithControlSignalsBlocked(const std::function<void()>& body);
