// The ledger of udp probes whose destination may answer without quoting
// them.
#include "probing/unmarked_answers.h"

#include <algorithm>

namespace {

// An IPv4 address fills the front and leaves zeros behind it; the version in FlowId keeps it
// distinct from an IPv6 address with the same bytes.
std::array<uint8_t, 16> BytesOf(IcmpVersion version, const IpAddress& address) {
  std::array<uint8_t, 16> bytes{};
  std::span<const uint8_t> wire = WireBytes(version, address);
  std::copy(wire.begin(), wire.end(), bytes.begin());
  return bytes;
}

}  // namespace

UnmarkedAnswerLedger::FlowId UnmarkedAnswerLedger::IdOf(const ProbeFlow& flow) {
  return FlowId{flow.version, BytesOf(flow.version, flow.source), BytesOf(flow.version, flow.destination),
                flow.source_port, flow.destination_port};
}

// A probe sent at 10 s with a deadline of 12 s holds its window until 14 s, or until 12 s once it
// has taken an answer.
probe_clock::MonoTime UnmarkedAnswerLedger::Entry::WindowEnd() const {
  if (taken) return deadline;
  return probe_clock::Later(deadline, deadline - sent);
}

UnmarkedAnswerLedger::Token UnmarkedAnswerLedger::Sent(const ProbeFlow& flow, probe_clock::MonoTime sent,
                                                       probe_clock::MonoTime deadline) {
  const FlowId id = IdOf(flow);
  std::lock_guard lock(mutex_);
  // Closed windows go when their flow sends again, and every flow's once a
  // second, so that flows that stopped (targets gone) leave nothing behind.
  if (sent - last_sweep_ >= std::chrono::seconds(1)) {
    last_sweep_ = sent;
    for (auto it = flows_.begin(); it != flows_.end();) {
      Prune(it->second, sent);
      it = it->second.empty() ? flows_.erase(it) : std::next(it);
    }
  }
  // Looked up only after the sweep, which may erase this very flow and would leave the reference
  // dangling.
  std::vector<Entry>& entries = flows_[id];
  Prune(entries, sent);
  const Token token = next_token_++;
  // A deadline before the send is raised to the send, so `deadline - sent` in WindowEnd is never
  // negative.
  entries.push_back(Entry{token, sent, std::max(sent, deadline), false});
  flow_of_[token] = id;
  return token;
}

bool UnmarkedAnswerLedger::Take(Token token, probe_clock::MonoTime arrival) {
  std::lock_guard lock(mutex_);
  auto [entries, entry] = Find(token);
  if (entry == nullptr || entry->taken) return false;
  // The probe's own claim stops at its deadline, while the other probes below block up to their
  // WindowEnd.
  if (arrival < entry->sent || arrival > entry->deadline) return false;
  const auto holds = [arrival](const Entry& e) { return e.sent <= arrival && arrival <= e.WindowEnd(); };
  // Say A is sent at 0 s with deadline 2 s and takes nothing, and B is sent at 3 s with deadline 5
  // s. A datagram at 3.5 s counts for neither, since A's window runs to 4 s; one at 4.5 s goes to
  // B.
  for (const Entry& other : *entries) {
    if (other.token != token && holds(other)) return false;
  }
  entry->taken = true;
  return true;
}

void UnmarkedAnswerLedger::Quoted(Token token) {
  std::lock_guard lock(mutex_);
  auto [entries, entry] = Find(token);
  if (entry == nullptr) return;
  // This invalidates `entry`. The flow may be left with an empty vector, which a later sweep
  // removes.
  std::erase_if(*entries, [token](const Entry& e) { return e.token == token; });
  flow_of_.erase(token);
}

size_t UnmarkedAnswerLedger::size() const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const auto& [id, entries] : flows_) total += entries.size();
  return total;
}

// The pointers hold only while the caller keeps `mutex_` and leaves the flow's vector unchanged.
std::pair<std::vector<UnmarkedAnswerLedger::Entry>*, UnmarkedAnswerLedger::Entry*> UnmarkedAnswerLedger::Find(
    Token token) {
  auto id = flow_of_.find(token);
  if (id == flow_of_.end()) return {nullptr, nullptr};
  auto flow = flows_.find(id->second);
  if (flow == flows_.end()) return {nullptr, nullptr};
  for (Entry& entry : flow->second) {
    if (entry.token == token) return {&flow->second, &entry};
  }
  return {&flow->second, nullptr};
}

void UnmarkedAnswerLedger::Prune(std::vector<Entry>& entries, probe_clock::MonoTime now) {
  std::erase_if(entries, [&](const Entry& e) {
    // A window ending exactly at `now` stays, matching the inclusive end that Take tests. The
    // token leaves `flow_of_` together with its entry, so both maps keep the same tokens.
    if (e.WindowEnd() >= now) return false;
    flow_of_.erase(e.token);
    return true;
  });
}

UnmarkedAnswerLedger& ProcessUnmarkedAnswers() {
  static UnmarkedAnswerLedger ledger;
  return ledger;
}
