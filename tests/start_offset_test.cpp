// The stable start offsets of targets within the interval.
#include "server/start_offset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/flow_port.h"

namespace {

using namespace std::chrono_literals;

const RunKey kKey{"0.0.0.0", "192.0.2.1", "far", "isp"};

// Identities as a real list has them: one source, destinations and node
// names that differ in a digit or two.
RunKey Numbered(int i) {
  return RunKey{"10.0.0.1", "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                "node-" + std::to_string(i), "op"};
}

// Pinned: a daemon of another build, or on another host, must pick the same
// offsets for the same targets, so the hash may never change. (The values
// were worked out apart from this code, from the algorithm as the header
// states it.)
TEST(StartOffset, PinnedAcrossProcessesAndBuilds) {
  EXPECT_EQ(RunKeyHash(kKey), 4874048017820530682u);
  EXPECT_EQ(StartOffset(kKey, 60s), 10682ms);
  EXPECT_EQ(StartOffset(RunKey{"", "", "", ""}, 60s), 16030ms);
}

// A tcp or udp key mixes its protocol and port in after the texts, so one
// destination probed two ways starts at two offsets and leaves from two
// source ports; an icmp key hashes as it always did. Pinned like the above.
TEST(StartOffset, ProtocolAndPortAreMixedInForTcpAndUdpOnly) {
  struct Case {
    const char* name;
    ProbeProtocol protocol;
    int64_t port;
    uint64_t hash;
    std::chrono::milliseconds offset;
  };
  const Case cases[] = {
      {"icmp", ProbeProtocol::kIcmp, 0, 4874048017820530682u, 10682ms},
      {"tcp/443", ProbeProtocol::kTcp, 443, 8379563908349535888u, 15888ms},
      {"tcp/80", ProbeProtocol::kTcp, 80, 15628512966022122495u, 42495ms},
      {"udp/33434", ProbeProtocol::kUdp, 33434, 2778686477595616204u, 16204ms},
  };
  for (const Case& c : cases) {
    RunKey key = kKey;
    key.protocol = c.protocol;
    key.port = c.port;
    EXPECT_EQ(RunKeyHash(key), c.hash) << c.name;
    EXPECT_EQ(StartOffset(key, 60s), c.offset) << c.name;
  }
}

// The echo requests of an icmp target carry a checksum from the same hash
// (FlowEchoChecksum), so that routers which balance on it keep the target
// on one path across restarts and upgrades. Pinned like the above.
TEST(StartOffset, HashGivesAnIcmpTargetsEchoChecksum) { EXPECT_EQ(FlowEchoChecksum(RunKeyHash(kKey)), 0x994b); }

TEST(StartOffset, InsideTheInterval) {
  for (std::chrono::seconds interval : {1s, 7s, 60s, 3600s, 86400s * 365}) {
    for (int i = 0; i < 1000; ++i) {
      const std::chrono::milliseconds offset = StartOffset(Numbered(i), interval);
      ASSERT_GE(offset, 0ms) << i;
      ASSERT_LT(offset, interval) << i;
    }
  }
}

TEST(StartOffset, NoIntervalMeansNoOffset) {
  EXPECT_EQ(StartOffset(kKey, 0s), 0ms);
  EXPECT_EQ(StartOffset(kKey, -5s), 0ms);
}

// 1000 targets over ten equal parts of the interval: each part gets about a
// hundred. A sum of 1000 independent draws stays within 100 +- 40 with
// overwhelming odds; a hash whose low bits follow the last digit would not.
TEST(StartOffset, ThousandTargetsSpreadEvenly) {
  for (std::chrono::seconds interval : {10s, 60s, 300s}) {
    std::vector<int> parts(10, 0);
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    for (int i = 0; i < 1000; ++i) ++parts[StartOffset(Numbered(i), interval).count() * 10 / span];
    for (size_t p = 0; p < parts.size(); ++p) {
      EXPECT_GE(parts[p], 60) << "part " << p << " of " << interval.count() << "s";
      EXPECT_LE(parts[p], 140) << "part " << p << " of " << interval.count() << "s";
    }
  }
}

// Any one field moves the offset, and so does moving bytes from one field
// to the next: the fields are not simply run together.
TEST(StartOffset, EveryFieldCounts) {
  const std::vector<RunKey> variants = {
      {"0.0.0.1", "192.0.2.1", "far", "isp"}, {"0.0.0.0", "192.0.2.2", "far", "isp"},
      {"0.0.0.0", "192.0.2.1", "fax", "isp"}, {"0.0.0.0", "192.0.2.1", "far", "isq"},
      {"0.0.0.0", "192.0.2.1", "fa", "risp"}, {"0.0.0.0", "192.0.2.1far", "", "isp"},
  };
  for (const RunKey& variant : variants) {
    EXPECT_NE(RunKeyHash(variant), RunKeyHash(kKey))
        << variant.shownSrc << "|" << variant.dst << "|" << variant.targetNode << "|" << variant.op;
    EXPECT_NE(StartOffset(variant, 3600s), StartOffset(kKey, 3600s)) << variant.dst << "|" << variant.targetNode;
  }
}

// A target starts its offset into the cycle. The longest interval the
// configuration takes (9223372036 s) gives offsets that, added to the
// monotonic clock, leave its range: the start saturates at the clock's end
// (the target then waits for the next tick or a stop) rather than wrapping
// round to a moment long past and starting at once.
TEST(StartTime, SaturatesAtTheClocksEnds) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::time_point kEnd = Clock::time_point::max();
  constexpr Clock::time_point kBeginning = Clock::time_point::min();
  const Clock::time_point yearUp(std::chrono::hours(24 * 365));  // a year since boot
  struct Case {
    const char* name;
    Clock::time_point cycleStart;
    std::chrono::milliseconds offset;
    Clock::time_point expected;
  };
  const Case cases[] = {
      {"an offset within a minute", yearUp, 10682ms, yearUp + 10682ms},
      {"no offset", yearUp, 0ms, yearUp},
      {"the last offset of the longest interval", yearUp, 9223372035999ms, kEnd},
      {"up to the clock's last nanosecond", kEnd - 1ms, 1ms, kEnd},
      {"a millisecond past the clock's end", kEnd - 1ms, 2ms, kEnd},
      {"an offset too long for nanoseconds", Clock::time_point(), std::chrono::milliseconds::max(), kEnd},
      {"a cycle at the clock's end", kEnd, 0ms, kEnd},
      {"a millisecond before the clock's beginning", kBeginning + 1ms, -2ms, kBeginning},
      {"an offset too negative for nanoseconds", Clock::time_point(), std::chrono::milliseconds::min(), kBeginning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartTime(c.cycleStart, c.offset).time_since_epoch().count(), c.expected.time_since_epoch().count())
        << c.name;
  }
}

// The server wakes once a grid step and starts the targets whose offsets
// fall in it: never before a target's offset, less than a step after.
TEST(GridStart, RoundsUpToTheStep) {
  struct Case {
    const char* name;
    std::chrono::milliseconds offset;
    std::chrono::seconds interval;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"the cycle's start", 0ms, 60s, 0ms},
      {"just after it", 1ms, 60s, 250ms},
      {"on the grid", 250ms, 60s, 250ms},
      {"just past a step", 251ms, 60s, 500ms},
      {"the interval's last offset, on the next tick", 59999ms, 60s, 60000ms},
      {"a short interval: a twentieth of it", 120ms, 1s, 150ms},
      {"a step under two milliseconds: no grid", 17ms, 0s, 17ms},
      {"the last offset of the longest interval", 9223372035999ms, 9223372036s, 9223372036000ms},
  };
  for (const Case& c : cases) EXPECT_EQ(GridStart(c.offset, c.interval), c.expected) << c.name;
  for (int i = 0; i < 1000; ++i) {
    const std::chrono::milliseconds offset = StartOffset(Numbered(i), 60s);
    const std::chrono::milliseconds start = GridStart(offset, 60s);
    EXPECT_GE(start, offset);
    EXPECT_LT(start - offset, 250ms);
  }
}

TEST(StartOffset, SameIdentitySameOffset) {
  RunKey copy = kKey;
  EXPECT_EQ(StartOffset(copy, 60s), StartOffset(kKey, 60s));
  EXPECT_EQ(StartOffset(Numbered(17), 60s), StartOffset(Numbered(17), 60s));
}

}  // namespace
