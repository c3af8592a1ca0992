// Cost of turning one finished 30-hop report into its result line, the
// work every measurement task does once per target and cycle.
#include <benchmark/benchmark.h>

#include <string>

#include "run/result_line.h"

namespace {

// Builds one fixed report before timing starts, then marshals that same report in each iteration,
// so building the hops never enters the measured time.
MtrResult ThirtyHopReport() {
  MtrResult result;
  result.NodeName = "edge-ams-01.example.net";
  result.TargetNode = "core-fra-02.example.net";
  result.Operator = "Transit & Peering <AS64500>";
  result.Timestamp = "2024-03-01 12:00:05";
  result.SrcAddress = "2001:db8:10::2";
  result.DestAddress = "2001:db8:ffff::9";
  for (int ttl = 1; ttl <= 30; ++ttl) {
    IcmpHop hop;
    bool answered = ttl % 7 != 0;
    hop.Success = answered;
    hop.Address = answered ? "2001:db8:" + std::to_string(ttl) + "::1" : "???";
    hop.Host = hop.Address;
    hop.TTL = ttl;
    hop.Snt = 10;
    if (answered) {
      hop.LastTime = 1000000 + ttl * 137911;
      hop.AvgTime = 1000000 + ttl * 131000;
      hop.BestTime = 900000 + ttl * 120417;
      hop.WrstTime = 1500000 + ttl * 190233;
    }
    // An answered hop loses 0 to 3 of its 10 probes: TTL 5 loses 5 % 4 = 1, a loss of 10 percent.
    // A silent hop loses 10, so 100 percent.
    int lost = answered ? ttl % 4 : 10;
    hop.Loss = static_cast<float>(lost) / 10.0f * 100.0f;
    result.Hops.push_back(hop);
  }
  return result;
}

void BM_MarshalThirtyHops(benchmark::State& state) {
  const MtrResult report = ThirtyHopReport();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> line = MarshalMtrResult(report);
    benchmark::DoNotOptimize(line);
    bytes = line.value().size();
  }
  // Multiplying the last line's size by the iterations gives the total because each iteration
  // marshals the same report.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalThirtyHops);

}  // namespace
