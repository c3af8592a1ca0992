// The datagram engine's event loop: its runs, their sockets in one epoll
// set, their probes' timers, pacing and the reports handed over. One thread
// makes every call (datagram_probe_engine.cpp drives it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "datagram_engine/datagram_socket.h"
#include "packet/probe_core.h"
#include "probing/probe_clock.h"
#include "probing/probe_pacer.h"
#include "probing/probe_reading.h"
#include "probing/unmarked_answers.h"
#include "run/probe_result.h"
#include "run/types.h"

using DatagramDone = std::function<void(MtrResult)>;

struct DatagramRunRequest {
  std::string source;
  std::string destination;
  MtrOptions options;
  DatagramDone done;
};

class DatagramLoop {
 public:
  // Takes a finished run's `done` and its report, to call elsewhere.
  using HandOver = std::function<void(DatagramDone done, MtrResult report)>;

  // `epoll` is the set the driver waits on; the loop adds and removes its
  // sockets under their run's serial (never 0, which the driver keeps).
  DatagramLoop(int epoll, ProbePacer& pacer, HandOver hand_over);
  ~DatagramLoop();
  DatagramLoop(const DatagramLoop&) = delete;
  DatagramLoop& operator=(const DatagramLoop&) = delete;

  void Add(DatagramRunRequest request);
  // The run of `serial` has something to read, or its connect ended.
  void Readable(uint64_t serial);
  // Judges the probes whose deadline passed (after a last look at their
  // sockets), then sends what is due.
  void Turn();
  // How long the driver may wait: 0 when work is ready, -1 when nothing is
  // timed, otherwise up to the next timer in whole milliseconds, rounded up.
  int WaitMilliseconds() const;
  // The send slot of the next paced probe, to be kept to the nanosecond.
  std::optional<probe_clock::MonoTime> paced_slot() const { return paced_slot_; }
  // No run is in flight.
  bool idle() const { return runs_.empty(); }

 private:
  struct LiveRun;
  struct Timer {
    probe_clock::MonoTime deadline;
    uint64_t run;
    uint64_t probe;
    bool operator>(const Timer& other) const { return deadline > other.deadline; }
  };

  void SendReady();
  void SendPaced();
  void SendNext(LiveRun& run);
  [[nodiscard]] Status SendProbe(LiveRun& run, int64_t ttl);
  [[nodiscard]] Status OpenRunSocket(LiveRun& run);
  void Watch(LiveRun& run, uint32_t events);
  void Unwatch(LiveRun& run);
  // Reads what the run's socket holds; an answer of the probe in flight
  // ends it.
  void Drain(LiveRun& run);
  void Answered(LiveRun& run, ProbeVerdict verdict, const IpAddress& responder,
                std::optional<probe_clock::RealTime> stamp, const probe_clock::Instant& read, bool unmarked);
  // The probe in flight stops waiting; a tcp probe's socket closes.
  void EndProbe(LiveRun& run);
  void Expire(probe_clock::MonoTime now);
  void Resume(LiveRun& run);
  void Finish(LiveRun& run);
  LiveRun* Find(uint64_t serial);

  const int epoll_;
  ProbePacer& pacer_;
  HandOver hand_over_;
  std::unordered_map<uint64_t, std::unique_ptr<LiveRun>> runs_;
  std::deque<uint64_t> ready_;
  std::deque<uint64_t> paced_;
  std::optional<probe_clock::MonoTime> paced_slot_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  UnmarkedAnswerLedger unmarked_;
  uint64_t next_run_ = 1;
  uint64_t next_probe_ = 1;
  std::array<uint8_t, kProbeReadBufferSize> buffer_{};
};
