// Handing answers read on a shared socket to their probes.
#include "shared_engine/answer_demux.h"

#include <algorithm>
#include <functional>

namespace {

// Emptied nodes kept for reuse: about as many as runs stop before their next
// probe within one turn of the engine's loop.
constexpr size_t kSpareNodes = 512;

bool SameFlow(const ProbeFlow& a, const ProbeFlow& b) {
  return a.protocol == b.protocol && SameAddress(a.version, a.source, b.source) &&
         SameAddress(a.version, a.destination, b.destination) && a.source_port == b.source_port &&
         a.destination_port == b.destination_port;
}

}  // namespace

AnswerDemux::AnswerDemux() : key_of_run_(65536) {}

size_t AnswerDemux::KeyHash::operator()(const FlowKey& key) const {
  const uint64_t packed = static_cast<uint64_t>(key.protocol) << 48 | static_cast<uint64_t>(key.identifier) << 32 |
                          static_cast<uint64_t>(key.source_port) << 16 | key.destination_port;
  return std::hash<uint64_t>()(packed);
}

void AnswerDemux::Wait(uint16_t run, uint64_t group, const CoreProbe& probe) {
  Stop(run);
  const FlowKey key = KeyOf(probe.flow);
  auto found = waiting_.find(key);
  if (found == waiting_.end() && !spare_.empty()) {
    Table::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = key;
    found = waiting_.insert(std::move(node)).position;
  } else if (found == waiting_.end()) {
    found = waiting_.try_emplace(key).first;
  }
  found->second.push_back(Waiter{run, group, probe});
  key_of_run_[run] = key;
}

void AnswerDemux::Stop(uint16_t run) {
  std::optional<FlowKey>& key = key_of_run_[run];
  if (!key) return;
  auto found = waiting_.find(*key);
  key.reset();
  if (found == waiting_.end()) return;
  std::erase_if(found->second, [run](const Waiter& waiter) { return waiter.run == run; });
  if (!found->second.empty()) return;
  if (spare_.size() < kSpareNodes) {
    spare_.push_back(waiting_.extract(found));
  } else {
    waiting_.erase(found);
  }
}

bool AnswerDemux::IsWaiting(uint16_t run) const { return key_of_run_[run].has_value(); }

std::optional<AnswerDemux::Answer> AnswerDemux::Match(IcmpVersion version, uint64_t group, ReceivedOn socket,
                                                      const IpAddress& sender, std::span<const uint8_t> message) const {
  std::optional<FlowKey> key = KeyOfAnswer(version, socket, message);
  if (!key) return std::nullopt;
  auto found = waiting_.find(*key);
  if (found == waiting_.end()) return std::nullopt;
  for (const Waiter& waiter : found->second) {
    // A socket bound to any address also reads the answers to probes sent
    // on one bound to a particular address: each probe takes only what its
    // own sockets read, as it would on sockets of its own.
    if (waiter.group != group) continue;
    const ProbeVerdict verdict = Judge(waiter.probe, socket, message, sender);
    if (verdict == ProbeVerdict::kNone) continue;
    if (socket == ReceivedOn::kUdp) {
      // Any probe of the flow would take it alike: only a lone one may.
      const auto same_flow = [&](const Waiter& other) {
        return other.group == group && SameFlow(other.probe.flow, waiter.probe.flow);
      };
      if (std::count_if(found->second.begin(), found->second.end(), same_flow) != 1) return std::nullopt;
    }
    return Answer{waiter.run, verdict};
  }
  return std::nullopt;
}
