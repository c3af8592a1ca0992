// The records of one path measurement: the options that steer a run, the
// per-TTL accumulator a run keeps, and the finished report with its hops.
// The report's result line is written by mtr/result_line.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

// Signed count of nanoseconds.
using Nanos = int64_t;

// Each accessor stores the default into a field that holds 0 before it
// returns it, so reading changes the record: do not share one between runs.
class MtrOptions {
 public:
  static constexpr int64_t kDefaultMaxHops = 30;
  static constexpr int64_t kDefaultTimeoutMs = 800;
  static constexpr int64_t kDefaultSntSize = 10;

  int64_t MaxHops();
  int64_t TimeoutMs();
  int64_t SntSize();
  void SetMaxHops(int64_t value) { maxHops = value; }
  void SetTimeoutMs(int64_t value) { timeoutMs = value; }
  void SetSntSize(int64_t value) { sntSize = value; }

 private:
  int64_t maxHops = 0;
  int64_t timeoutMs = 0;
  int64_t sntSize = 0;
};

// Statistics of one TTL while a run probes; never written out.
struct MtrReturn {
  bool Success = false;
  int64_t TTL = 0;
  std::string Host = "???";
  int64_t SuccSum = 0;
  Nanos LastTime = 0;
  Nanos AllTime = 0;
  Nanos BestTime = 0;
  Nanos AvgTime = 0;
  Nanos WrstTime = 0;
};

// One hop of a report; members in the order of the result line.
struct IcmpHop {
  bool Success = false;
  std::string Address;
  std::string Host;
  int64_t N = 0;
  int64_t TTL = 0;
  int64_t Snt = 0;
  Nanos LastTime = 0;
  Nanos AvgTime = 0;
  Nanos BestTime = 0;
  Nanos WrstTime = 0;
  float Loss = 0;
};

// One report; members in the order of the result line.
struct MtrResult {
  std::string NodeName;
  std::string TargetNode;
  std::string Operator;
  std::string Timestamp;
  std::string SrcAddress;
  std::string DestAddress;
  std::vector<IcmpHop> Hops;
};
