// Loopback ports for tests that start servers of their own.
#pragma once

#include <cstdint>

#include "base/error.h"

// A loopback port that was free a moment ago.
Result<int> PickFreeLoopbackPort();

// The same where a test has no use for the reason: 0 when none was found,
// which the server the test then starts refuses loudly.
uint16_t FreePort();
