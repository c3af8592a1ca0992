// The result sink interface. Exactly one sink exists per process (see
// output/logger.h for the two kinds). Measurement tasks call Log
// concurrently; the reload sequence calls Reopen (so outside log rotation
// works) and the stop sequence calls Close.
#pragma once

#include <string_view>

#include "base/error.h"

class Output {
 public:
  virtual ~Output() = default;
  virtual Status Close() = 0;
  // Writes one line; the sink adds the line end.
  virtual Status Log(std::string_view line) = 0;
  virtual Status Reopen() = 0;
};
