// The reading rules of the configuration file, applied to the composed YAML
// graph: which keys count, how a value of the wrong kind is passed over, how
// repeated keys combine, and the merge key.
//
// Every mapping gets a table that says, for each key the file knows, where
// its value is to be found once merges are taken into account. Tables are
// built in node order, so a merged mapping's table is always ready before
// the mapping that merges it: merge chains and shared aliases cost one table
// per node, never a walk per use.
#include "config/config_yaml.h"

#include <array>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/probe_sockets_name.h"
#include "config/target_probe.h"
#include "config/yaml_graph.h"
#include "config/yaml_scalar.h"

namespace {

enum Field : uint8_t {
  kNodeName,
  kInterval,
  kMaxHops,
  kPingCount,
  kTimeoutMs,
  kApi,
  kTargets,
  kServerAddr,
  kApiKey,
  kUpdateDurationMinutes,
  kSrc,
  kDst,
  kTargetNode,
  kOperator,
  kMetrics,
  kListen,
  kProbeSockets,
  kProbeRate,
  kProtocol,
  kPort,
  kMaxSeries,
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "node_name", "interval",      "max_hops",    "ping_count", "timeout_ms",
    "api",       "targets",       "server_addr", "api_key",    "update_duration_minutes",
    "src",       "dst",           "target_node", "operator",   "metrics",
    "listen",    "probe_sockets", "probe_rate",  "protocol",   "port",
    "max_series",
};

// kStrict: a key whose every value counts, of whatever kind, so that a
// wrong one is refused rather than passed over.
enum class FieldKind { kText, kInteger, kSection, kStrict };

FieldKind KindOf(Field field) {
  switch (field) {
    case kInterval:
    case kMaxHops:
    case kPingCount:
    case kTimeoutMs:
    case kUpdateDurationMinutes:
      return FieldKind::kInteger;
    case kApi:
    case kTargets:
    case kMetrics:
      return FieldKind::kSection;
    case kProbeRate:
    case kProtocol:
    case kPort:
    case kMaxSeries:
      return FieldKind::kStrict;
    default:
      return FieldKind::kText;
  }
}

std::optional<Field> FieldNamed(std::string_view name) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// A table entry. For a text or integer key: the node of the value in force
// (the last readable one), kUnreadable when the key is present but none of
// its values can be read (the key still hides merged values, as YAML 1.1
// wants), or kAbsent. For `api` and `targets`, whose repeated values all
// count: the mapping that holds them, or kAbsent.
constexpr size_t kAbsent = std::numeric_limits<size_t>::max();
constexpr size_t kUnreadable = kAbsent - 1;
using FieldTable = std::array<size_t, kFieldCount>;

bool IsRef(size_t entry) { return entry != kAbsent && entry != kUnreadable; }

bool IsMergeKey(const YamlNode& key) {
  if (key.kind != YamlKind::kScalar) return false;
  if (key.tag == YamlTag::kMerge) return true;
  return key.tag == YamlTag::kNone && key.plain && key.value == "<<";
}

std::string TextOf(const YamlNode& node) { return IsYamlNull(node) ? std::string() : node.value; }

// What decoded targets may cost (their records plus their texts) before a
// document counts as an alias bomb. A document without aliases never gets
// there: every target takes at least two bytes of it ("-" and a line end)
// and every text is written out in it.
constexpr size_t kTargetOverhead = sizeof(MtrTarget);
constexpr size_t kExpansionFactor = kTargetOverhead / 2;
constexpr size_t kExpansionAllowance = size_t{16} << 20;

class Decoder {
 public:
  Decoder(const YamlGraph& graph, size_t textSize)
      : graph_(graph), budget_(kExpansionAllowance + kExpansionFactor * textSize) {}

  Result<ConfigValues> Run() {
    ConfigValues values;
    if (!graph_.root || node(*graph_.root).kind != YamlKind::kMapping) return values;
    BuildTables();
    const FieldTable& top = TableOf(*graph_.root);
    ApplyText(top[kNodeName], values.NodeName);
    ApplyInteger(top[kInterval], values.Interval);
    ApplyInteger(top[kMaxHops], values.MaxHops);
    ApplyInteger(top[kPingCount], values.PingCount);
    ApplyInteger(top[kTimeoutMs], values.TimeoutMs);
    if (IsRef(top[kApi])) DecodeApi(top[kApi], values.APICfg);
    if (IsRef(top[kMetrics])) {
      if (Status s = DecodeMetrics(top[kMetrics], values.MetricsCfg); !s.ok()) return s.error();
    }
    if (Status s = ApplyProbeSockets(top[kProbeSockets], values.ProbeSocketsMode); !s.ok()) return s.error();
    if (Status s = ApplyProbeRate(top[kProbeRate], values.ProbeRate); !s.ok()) return s.error();
    if (IsRef(top[kTargets])) {
      if (Status s = DecodeTargets(top[kTargets], values.Targets); !s.ok()) return s.error();
    }
    return values;
  }

 private:
  const YamlNode& node(size_t index) const { return graph_.nodes[index]; }

  void BuildTables() {
    slotOf_.assign(graph_.nodes.size(), kAbsent);
    for (size_t i = 0; i < graph_.nodes.size(); ++i) {
      if (node(i).kind == YamlKind::kMapping) {
        FieldTable table = MappingTable(i);
        slotOf_[i] = tables_.size();
        tables_.push_back(table);
      }
    }
  }

  const FieldTable& TableOf(size_t mapping) const { return tables_[slotOf_[mapping]]; }

  FieldTable MappingTable(size_t mapping) {
    FieldTable table;
    table.fill(kAbsent);
    std::vector<size_t> merges;
    const std::vector<size_t>& children = node(mapping).children;
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
      const YamlNode& key = node(children[i]);
      size_t value = children[i + 1];
      if (IsMergeKey(key)) {
        merges.push_back(value);
        continue;
      }
      if (key.kind != YamlKind::kScalar) continue;
      std::optional<Field> field = FieldNamed(key.value);
      if (!field) continue;
      size_t& entry = table[*field];
      switch (KindOf(*field)) {
        case FieldKind::kSection:
          entry = mapping;
          break;
        case FieldKind::kText:
          if (node(value).kind == YamlKind::kScalar) {
            entry = value;
          } else if (entry == kAbsent) {
            entry = kUnreadable;
          }
          break;
        case FieldKind::kStrict:
          entry = value;
          break;
        case FieldKind::kInteger:
          if (YamlInteger(node(value))) {
            entry = value;
          } else if (entry == kAbsent) {
            entry = kUnreadable;
          }
          break;
      }
    }
    // Keys written in the mapping win over merged ones, and among merged
    // mappings the earlier one wins.
    for (size_t merge : merges) {
      if (node(merge).kind == YamlKind::kMapping) {
        FillAbsent(table, TableOf(merge));
      } else if (node(merge).kind == YamlKind::kSequence) {
        FillAbsent(table, MergedSequenceTable(merge));
      }
    }
    return table;
  }

  static void FillAbsent(FieldTable& table, const FieldTable& from) {
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (table[f] == kAbsent) table[f] = from[f];
    }
  }

  // The table of a list of merged mappings, kept because one list may be
  // merged into many mappings.
  const FieldTable& MergedSequenceTable(size_t sequence) {
    auto it = sequenceTables_.find(sequence);
    if (it != sequenceTables_.end()) return it->second;
    FieldTable table;
    table.fill(kAbsent);
    for (size_t item : node(sequence).children) {
      if (node(item).kind == YamlKind::kMapping) FillAbsent(table, TableOf(item));
    }
    return sequenceTables_.emplace(sequence, table).first->second;
  }

  void ApplyText(size_t entry, std::string& out) const {
    if (IsRef(entry)) out = TextOf(node(entry));
  }

  void ApplyInteger(size_t entry, int64_t& out) const {
    if (IsRef(entry)) out = YamlInteger(node(entry)).value_or(out);
  }

  // Unlike the other text keys, the mode has a closed set of values, and a
  // misspelt one is refused: passed over, it would quietly send every probe
  // the other way. Null and empty text mean the default, as elsewhere.
  Status ApplyProbeSockets(size_t entry, ProbeSockets& out) const {
    if (!IsRef(entry)) return Status::Ok();
    std::string text = TextOf(node(entry));
    if (text.empty()) return Status::Ok();
    std::optional<ProbeSockets> mode = ProbeSocketsNamed(text);
    if (!mode) return Error("YAML error: probe_sockets: " + text + " is not per-probe, shared or datagram");
    out = *mode;
    return Status::Ok();
  }

  // A rate that reads wrong is refused rather than passed over: passed over,
  // a typo would quietly lift the limit the operator meant to set. Null and
  // empty text mean no limit. Only what YAML reads as an integer counts: a
  // fraction or a quoted number is refused.
  Status ApplyProbeRate(size_t entry, int64_t& out) const {
    if (!IsRef(entry)) return Status::Ok();
    const YamlNode& value = node(entry);
    if (value.kind == YamlKind::kScalar && (IsYamlNull(value) || value.value.empty())) {
      out = 0;
      return Status::Ok();
    }
    std::optional<int64_t> rate = YamlWholeNumber(value);
    if (!rate || *rate < 0) {
      return Error("YAML error: probe_rate: " + ShownValue(value) + " is not a whole number of probes per second");
    }
    out = *rate;
    return Status::Ok();
  }

  // A target's protocol and port. Like probe_sockets and probe_rate, a value
  // that reads wrong is refused rather than passed over: passed over, the
  // target would quietly be measured another way, along another path. Null
  // and empty text mean the default (icmp; the protocol's port). `name` is
  // how the error names the target ("target 2").
  Status ApplyProbe(const FieldTable& table, const std::string& name, MtrTarget& target) const {
    if (IsRef(table[kProtocol])) {
      const YamlNode& value = node(table[kProtocol]);
      std::optional<ProbeProtocol> protocol;
      if (value.kind == YamlKind::kScalar) protocol = ProbeProtocolNamed(TextOf(value));
      if (!protocol) {
        return Error("YAML error: " + name + ": protocol: " + ShownValue(value) + " is not icmp, tcp or udp");
      }
      target.Protocol = *protocol;
    }
    std::optional<int64_t> port;
    if (IsRef(table[kPort])) {
      const YamlNode& value = node(table[kPort]);
      if (value.kind != YamlKind::kScalar || !(IsYamlNull(value) || value.value.empty())) {
        if (target.Protocol == ProbeProtocol::kIcmp) {
          return Error("YAML error: " + name + ": port: " + ShownValue(value) + " is not allowed on an icmp target");
        }
        port = YamlWholeNumber(value);
        if (!port || !IsProbePort(*port)) {
          return Error("YAML error: " + name + ": port: " + ShownValue(value) + " is not a whole number from " +
                       std::to_string(kMinProbePort) + " to " + std::to_string(kMaxProbePort));
        }
      }
    }
    target.Port = EffectiveProbePort(target.Protocol, port);
    return Status::Ok();
  }

  // A scalar as written; a collection by its kind, having no text of its own.
  static std::string ShownValue(const YamlNode& value) {
    switch (value.kind) {
      case YamlKind::kMapping:
        return "a mapping";
      case YamlKind::kSequence:
        return "a list";
      default:
        return value.value;
    }
  }

  // The values of a repeated section key, in file order.
  std::vector<size_t> SectionValues(size_t holder, Field field) const {
    std::vector<size_t> values;
    const std::vector<size_t>& children = node(holder).children;
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
      const YamlNode& key = node(children[i]);
      if (key.kind == YamlKind::kScalar && !IsMergeKey(key) && key.value == kFieldNames[field]) {
        values.push_back(children[i + 1]);
      }
    }
    return values;
  }

  // Each `api` mapping is applied on top of the ones before it, key by key.
  void DecodeApi(size_t holder, APIConfig& api) const {
    size_t serverAddr = kAbsent, apiKey = kAbsent, updateDuration = kAbsent;
    for (size_t section : SectionValues(holder, kApi)) {
      if (node(section).kind != YamlKind::kMapping) continue;
      const FieldTable& table = TableOf(section);
      if (IsRef(table[kServerAddr])) serverAddr = table[kServerAddr];
      if (IsRef(table[kApiKey])) apiKey = table[kApiKey];
      if (IsRef(table[kUpdateDurationMinutes])) updateDuration = table[kUpdateDurationMinutes];
    }
    ApplyText(serverAddr, api.ServerAddr);
    ApplyText(apiKey, api.APIKey);
    ApplyInteger(updateDuration, api.UpdateDurationMinutes);
  }

  // Like `api`: each `metrics` mapping is applied on top of the ones before.
  Status DecodeMetrics(size_t holder, MetricsConfig& metrics) const {
    size_t listen = kAbsent, maxSeries = kAbsent;
    for (size_t section : SectionValues(holder, kMetrics)) {
      if (node(section).kind != YamlKind::kMapping) continue;
      const FieldTable& table = TableOf(section);
      if (IsRef(table[kListen])) listen = table[kListen];
      if (IsRef(table[kMaxSeries])) maxSeries = table[kMaxSeries];
    }
    ApplyText(listen, metrics.Listen);
    return ApplyMaxSeries(maxSeries, metrics.MaxSeries);
  }

  // Like probe_rate, a budget that reads wrong is refused rather than passed
  // over: passed over, a typo would quietly serve another budget than the
  // one the operator meant. Null and empty text mean the default.
  Status ApplyMaxSeries(size_t entry, int64_t& out) const {
    if (!IsRef(entry)) return Status::Ok();
    const YamlNode& value = node(entry);
    if (value.kind == YamlKind::kScalar && (IsYamlNull(value) || value.value.empty())) {
      out = 0;
      return Status::Ok();
    }
    std::optional<int64_t> series = YamlWholeNumber(value);
    if (!series || *series < 0) {
      return Error("YAML error: metrics.max_series: " + ShownValue(value) + " is not a whole number of series");
    }
    out = *series;
    return Status::Ok();
  }

  // Every `targets` list adds its entries, in file order.
  Status DecodeTargets(size_t holder, std::vector<MtrTarget>& targets) {
    for (size_t list : SectionValues(holder, kTargets)) {
      if (node(list).kind != YamlKind::kSequence) continue;
      for (size_t item : node(list).children) {
        MtrTarget target;
        if (node(item).kind == YamlKind::kMapping) {
          const FieldTable& table = TableOf(item);
          ApplyText(table[kSrc], target.Src);
          ApplyText(table[kDst], target.Dst);
          ApplyText(table[kTargetNode], target.TargetNode);
          ApplyText(table[kOperator], target.Operator);
          const std::string name = "target " + std::to_string(targets.size() + 1);
          if (Status s = ApplyProbe(table, name, target); !s.ok()) return s;
        } else if (!IsYamlNull(node(item))) {
          continue;
        }
        size_t cost =
            kTargetOverhead + target.Src.size() + target.Dst.size() + target.TargetNode.size() + target.Operator.size();
        if (cost > budget_) {
          return Error("YAML error: document expands too much through aliases");
        }
        budget_ -= cost;
        targets.push_back(std::move(target));
      }
    }
    return Status::Ok();
  }

  const YamlGraph& graph_;
  size_t budget_;
  std::vector<size_t> slotOf_;
  std::vector<FieldTable> tables_;
  std::unordered_map<size_t, FieldTable> sequenceTables_;
};

}  // namespace

Result<ConfigValues> DecodeConfigYaml(std::string_view text) {
  try {
    Result<YamlGraph> graph = ComposeFirstYamlDocument(text);
    if (!graph.ok()) return graph.error();
    return Decoder(graph.value(), text.size()).Run();
  } catch (const std::bad_alloc&) {
    return Error("YAML error: out of memory");
  } catch (const std::exception& error) {
    return Error(std::string("YAML error: ") + error.what());
  }
}
