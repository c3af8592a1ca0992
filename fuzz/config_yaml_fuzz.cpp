// Any bytes as a configuration file. Decoding returns (libFuzzer's time and
// memory limits catch a hang or a blow-up), a failure is always a
// "YAML error: " text, and the same bytes always decode to the same values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_yaml.h"
#include "config/probe_sockets_name.h"
#include "fuzz_check.h"

namespace {

// Decodes each input twice and compares the outcomes: first whether both agree on success, then
// either the two error texts or the two sets of values. SameValues decides equality, and Describe
// only renders both sides once they differ, with free text passed through FuzzShow so that
// arbitrary bytes stay printable.
std::string Describe(const ConfigValues& v) {
  std::string text = "node_name=" + FuzzShow(v.NodeName) + " interval=" + std::to_string(v.Interval) +
                     " max_hops=" + std::to_string(v.MaxHops) + " ping_count=" + std::to_string(v.PingCount) +
                     " timeout_ms=" + std::to_string(v.TimeoutMs) + " server_addr=" + FuzzShow(v.APICfg.ServerAddr) +
                     " api_key=" + FuzzShow(v.APICfg.APIKey) +
                     " update_duration_minutes=" + std::to_string(v.APICfg.UpdateDurationMinutes) +
                     " listen=" + FuzzShow(v.MetricsCfg.Listen) +
                     " probe_sockets=" + std::string(ProbeSocketsName(v.ProbeSocketsMode)) +
                     " targets=" + std::to_string(v.Targets.size());
  for (const MtrTarget& t : v.Targets) {
    text += "\n  " + FuzzShow(t.Src) + " " + FuzzShow(t.Dst) + " " + FuzzShow(t.TargetNode) + " " +
            FuzzShow(t.Operator) + " " + ProbeProtocolName(t.Protocol) + "/" + std::to_string(t.Port);
  }
  return text;
}

// A field added to ConfigValues needs a term here, or two decodings could differ in it unnoticed,
// and one in Describe, or the report would not show the difference.
bool SameValues(const ConfigValues& a, const ConfigValues& b) {
  return a.NodeName == b.NodeName && a.Interval == b.Interval && a.MaxHops == b.MaxHops && a.PingCount == b.PingCount &&
         a.TimeoutMs == b.TimeoutMs && a.APICfg == b.APICfg && a.Targets == b.Targets && a.MetricsCfg == b.MetricsCfg &&
         a.ProbeSocketsMode == b.ProbeSocketsMode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<ConfigValues> first = DecodeConfigYaml(text);
  const Result<ConfigValues> second = DecodeConfigYaml(text);

  // This check has to come first: a mismatch aborts here, so below it first.ok() speaks for both
  // results and reading the error or value of second matches its state.
  FuzzRequire(first.ok() == second.ok(), "decoding the same bytes twice agrees on success");
  if (!first.ok()) {
    const std::string& message = first.error().message();
    // The prefix is 12 characters long, so a size above 12 demands at least one character of
    // description after it.
    FuzzRequire(message.starts_with("YAML error: ") && message.size() > 12,
                "a decoding error is a \"YAML error: \" text with a description", [&] { return FuzzShow(message); });
    FuzzRequire(message == second.error().message(), "decoding the same bytes twice gives the same error");
    return 0;
  }
  // Reached only when both decodings succeeded, so both values exist here and in the lambda.
  FuzzRequire(SameValues(first.value(), second.value()), "decoding the same bytes twice gives the same values",
              [&] { return "first:  " + Describe(first.value()) + "\nsecond: " + Describe(second.value()); });
  return 0;
}
