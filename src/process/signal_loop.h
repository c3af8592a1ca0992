// The signal loop that the main thread runs for the rest of the process's
// life once start-up is done: SIGHUP runs the reload sequence, SIGINT the
// stop sequence and then ends the process with status 1. Every other signal
// keeps its default effect.
#pragma once

#include <functional>

// Subscribes to SIGINT and SIGHUP through a queue with room for one pending
// signal (a further one is dropped, except that a SIGINT replaces a waiting
// SIGHUP: a stop is never lost) and never returns.
[[noreturn]] void WaitSignal(const std::function<void()>& reload, const std::function<void()>& stop);
