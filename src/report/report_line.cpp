// Decoding runs once per line of files that hold hundreds of thousands of
// lines, so it reads the JSON as events (nlohmann's SAX interface) straight
// into the report, without building a document tree first.
#include "report/report_line.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/target_probe.h"

namespace {

using nlohmann::json;

// Members of the report object that are read. A value under kOther is accepted whatever its type
// and dropped.
enum class TopKey {
  kOther,
  kTimestamp,
  kNodeName,
  kTargetNode,
  kOperator,
  kSrcAddress,
  kDestAddress,
  kProtocol,
  kPort,
  kHops,
};
enum class HopKey { kOther, kSuccess, kAddress, kHost, kTtl, kSnt, kLastTime, kAvgTime, kBestTime, kWrstTime, kLoss };

// Members a hop must have, as bits.
constexpr unsigned kHostBit = 1, kTtlBit = 2, kSntBit = 4, kLastBit = 8, kAvgBit = 16, kBestBit = 32, kWrstBit = 64,
                   kLossBit = 128;
// The sum of the eight bits above. Success and Address have no bit, since a hop may lack them.
constexpr unsigned kAllHopBits = 255;

// Names must match exactly, case included: "port" is kOther and so is ignored rather than refused.
TopKey ClassifyTop(const std::string& key) {
  if (key == "Timestamp") return TopKey::kTimestamp;
  if (key == "NodeName") return TopKey::kNodeName;
  if (key == "TargetNode") return TopKey::kTargetNode;
  if (key == "Operator") return TopKey::kOperator;
  if (key == "SrcAddress") return TopKey::kSrcAddress;
  if (key == "DestAddress") return TopKey::kDestAddress;
  if (key == "Protocol") return TopKey::kProtocol;
  if (key == "Port") return TopKey::kPort;
  if (key == "Hops") return TopKey::kHops;
  return TopKey::kOther;
}

HopKey ClassifyHop(const std::string& key) {
  static const std::pair<const char*, HopKey> kKeys[] = {
      {"Success", HopKey::kSuccess}, {"Address", HopKey::kAddress},   {"Host", HopKey::kHost},
      {"TTL", HopKey::kTtl},         {"Snt", HopKey::kSnt},           {"LastTime", HopKey::kLastTime},
      {"AvgTime", HopKey::kAvgTime}, {"BestTime", HopKey::kBestTime}, {"WrstTime", HopKey::kWrstTime},
      {"Loss", HopKey::kLoss}};
  for (const auto& [name, hopKey] : kKeys) {
    if (key == name) return hopKey;
  }
  return HopKey::kOther;
}

// Receives the parser's events. Depth 1 is the report object, depth 2 the
// Hops array, depth 3 a hop; values nested anywhere else are skipped.
// Returning false stops the parse; `fault` then says why.
class ReportEvents : public nlohmann::json_sax<json> {
 public:
  // Keeps the pointer without owning it, so the report must outlive the parse. It is filled as
  // events arrive and is left half filled when the parse stops.
  explicit ReportEvents(DecodedReport* decoded) : decoded_(decoded) {}

  std::string fault;
  // Recorded apart from the report, because a time of 0 or an empty hop list could not tell a
  // missing member from one that was read.
  bool sawTimestamp = false;
  bool sawHops = false;

  // A null has no kind set in its Value, so it is refused for every member we read and skipped for
  // the others.
  bool null() override { return Scalar(Value{}); }
  bool boolean(bool value) override { return Scalar(Value{.isBool = true, .boolean = value}); }
  // nlohmann reports negative integers here and the others through number_unsigned. Both also fill
  // `number`, so a Loss of 5 is taken as well as 5.0.
  bool number_integer(number_integer_t value) override {
    return Scalar(Value{.isInteger = true, .isNumber = true, .integer = value, .number = static_cast<double>(value)});
  }
  bool number_unsigned(number_unsigned_t value) override {
    // A value above INT64_MAX stays a number but is no integer, so a Snt of 9223372036854775808 is
    // refused instead of turning negative.
    const bool fits = value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return Scalar(Value{.isInteger = fits,
                        .isNumber = true,
                        .integer = fits ? static_cast<int64_t>(value) : 0,
                        .number = static_cast<double>(value)});
  }
  // Never an integer, even when whole: a TTL written as 1.0 makes a bad hop.
  bool number_float(number_float_t value, const string_t&) override {
    return Scalar(Value{.isNumber = true, .number = value});
  }
  // Points at the parser's own string, which is valid only during this event; the handlers may
  // move from it.
  bool string(string_t& value) override { return Scalar(Value{.text = &value}); }
  bool binary(binary_t&) override { return Scalar(Value{}); }

  // The depth is raised first, so the tests below speak of the object being opened.
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return true;
    if (depth_ == 2 && inHopsValue_) return Fail("no Hops");
    if (depth_ == 3 && inHopsArray_) {
      // Added before its members are read, so HopScalar can fill Hops.back() and FailHop can take
      // the list's size as this hop's number.
      decoded_->report.Hops.emplace_back();
      hopBits_ = 0;
      inHop_ = true;
      return true;
    }
    return NestedValue();
  }
  // Missing hop members are noticed only here, since they may come in any order. An object nested
  // inside a hop ends at depth 4 and does not close the hop.
  bool end_object() override {
    if (depth_ == 3 && inHop_) {
      if (hopBits_ != kAllHopBits) return FailHop();
      inHop_ = false;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return Fail("not a JSON object");
    if (depth_ == 2 && inHopsValue_) {
      // From "the key was Hops" to "inside the array": from here on, depth 3 objects are hops.
      inHopsValue_ = false;
      inHopsArray_ = true;
      sawHops = true;
      return true;
    }
    if (depth_ == 3 && inHopsArray_) return FailHop();
    return NestedValue();
  }
  bool end_array() override {
    if (depth_ == 2 && inHopsArray_) inHopsArray_ = false;
    --depth_;
    return true;
  }
  // Keys at other depths are left alone, so a "Timestamp" inside an ignored object cannot pass for
  // the report's.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      topKey_ = ClassifyTop(name);
      inHopsValue_ = topKey_ == TopKey::kHops;
    } else if (depth_ == 3 && inHop_) {
      hopKey_ = ClassifyHop(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Keeps an earlier, more exact reason if there is one.
    if (fault.empty()) fault = "not JSON";
    return false;
  }

 private:
  // One scalar of any kind, so that a single set of checks serves all the event types. `text` is
  // null unless the value is a string.
  struct Value {
    bool isBool = false;
    bool boolean = false;
    bool isInteger = false;
    bool isNumber = false;
    int64_t integer = 0;
    double number = 0;
    std::string* text = nullptr;
  };

  bool Fail(std::string why) {
    fault = std::move(why);
    return false;
  }
  // Inside a hop the list already holds it; outside, the faulty element would be the next one.
  // After two good hops, a bare 7 and a third hop with a bad TTL both give "bad hop 3".
  bool FailHop() { return Fail("bad hop " + std::to_string(decoded_->report.Hops.size() + (inHop_ ? 0 : 1))); }

  // An object or array where only a scalar (or nothing we read) belongs.
  bool NestedValue() {
    // Depth 2 is a value directly under the report: ignored names may hold whole trees, known ones
    // may not.
    if (depth_ == 2) {
      if (topKey_ == TopKey::kTimestamp) return Fail("bad Timestamp");
      if (topKey_ != TopKey::kOther) return Fail("bad " + TopKeyName());
    }
    // Depth 4 is the value of a hop's own member; anything deeper belongs to a member already
    // being skipped.
    if (depth_ == 4 && inHop_ && hopKey_ != HopKey::kOther) return FailHop();
    return true;
  }

  std::string TopKeyName() const {
    switch (topKey_) {
      case TopKey::kNodeName:
        return "NodeName";
      case TopKey::kTargetNode:
        return "TargetNode";
      case TopKey::kOperator:
        return "Operator";
      case TopKey::kSrcAddress:
        return "SrcAddress";
      case TopKey::kDestAddress:
        return "DestAddress";
      case TopKey::kProtocol:
        return "Protocol";
      case TopKey::kPort:
        return "Port";
      default:
        return "";
    }
  }

  bool Scalar(const Value& value) {
    // The whole line is a bare value, such as 42.
    if (depth_ == 0) return Fail("not a JSON object");
    if (depth_ == 1) return TopScalar(value);
    if (depth_ == 2 && inHopsArray_) return FailHop();  // a hop that is no object
    if (depth_ == 3 && inHop_) return HopScalar(value);
    return true;
  }

  // The cases that need a check of their own return from the switch; the five plain texts leave it
  // and share the code at the end.
  bool TopScalar(const Value& value) {
    MtrResult& report = decoded_->report;
    switch (topKey_) {
      case TopKey::kOther:
        return true;
      case TopKey::kHops:
        inHopsValue_ = false;
        return Fail("no Hops");
      case TopKey::kTimestamp: {
        if (value.text == nullptr) return Fail("bad Timestamp");
        // Parsed before the text is moved into the report, as the move may leave it empty.
        auto time = ParseWallTime(*value.text);
        if (!time) return Fail("bad Timestamp");
        decoded_->time = *time;
        report.Timestamp = std::move(*value.text);
        sawTimestamp = true;
        return true;
      }
      case TopKey::kProtocol: {
        std::optional<ProbeProtocol> protocol;
        // An empty text is refused here and does not count as a missing Protocol.
        if (value.text != nullptr && !value.text->empty()) protocol = ProbeProtocolNamed(*value.text);
        if (!protocol) return Fail("bad Protocol");
        report.Protocol = *protocol;
        return true;
      }
      case TopKey::kPort:
        // A written port of 0 is refused, which leaves 0 free to mean "no Port given" in
        // DecodeReportLine.
        if (!value.isInteger || !IsProbePort(value.integer)) return Fail("bad Port");
        report.Port = value.integer;
        return true;
      default:
        break;
    }
    if (value.text == nullptr) return Fail("bad " + TopKeyName());
    std::string* target = topKey_ == TopKey::kNodeName     ? &report.NodeName
                          : topKey_ == TopKey::kTargetNode ? &report.TargetNode
                          : topKey_ == TopKey::kOperator   ? &report.Operator
                          : topKey_ == TopKey::kSrcAddress ? &report.SrcAddress
                                                           : &report.DestAddress;
    *target = std::move(*value.text);
    return true;
  }

  bool HopScalar(const Value& value) {
    IcmpHop& hop = decoded_->report.Hops.back();
    // Stores the value and marks the member as present. A member given twice keeps its last value,
    // and setting its bit again changes nothing.
    const auto integer = [&](int64_t* field, unsigned bit) {
      if (!value.isInteger) return FailHop();
      *field = value.integer;
      hopBits_ |= bit;
      return true;
    };
    switch (hopKey_) {
      case HopKey::kOther:
        return true;
      case HopKey::kSuccess:
        if (!value.isBool) return FailHop();
        hop.Success = value.boolean;
        return true;
      case HopKey::kAddress:
        if (value.text == nullptr) return FailHop();
        hop.Address = std::move(*value.text);
        return true;
      case HopKey::kHost:
        if (value.text == nullptr) return FailHop();
        hop.Host = std::move(*value.text);
        hopBits_ |= kHostBit;
        return true;
      case HopKey::kTtl:
        // PathHistory's collector uses TTL - 1 as an index, so a TTL of 0 must not get through.
        if (!value.isInteger || value.integer < 1) return FailHop();
        return integer(&hop.TTL, kTtlBit);
      case HopKey::kSnt:
        return integer(&hop.Snt, kSntBit);
      case HopKey::kLastTime:
        return integer(&hop.LastTime, kLastBit);
      case HopKey::kAvgTime:
        return integer(&hop.AvgTime, kAvgBit);
      case HopKey::kBestTime:
        return integer(&hop.BestTime, kBestBit);
      case HopKey::kWrstTime:
        return integer(&hop.WrstTime, kWrstBit);
      case HopKey::kLoss:
        // Written as a negated range so that a NaN, which fails every comparison, would be refused
        // too.
        if (!value.isNumber || !(value.number >= 0 && value.number <= 100)) return FailHop();
        hop.Loss = static_cast<float>(value.number);
        hopBits_ |= kLossBit;
        return true;
    }
    return true;
  }

  DecodedReport* decoded_;
  // Objects and arrays open at the moment; 0 before the first and after the last.
  int depth_ = 0;
  TopKey topKey_ = TopKey::kOther;
  HopKey hopKey_ = HopKey::kOther;
  bool inHopsValue_ = false;  // the key just read was "Hops"
  bool inHopsArray_ = false;
  bool inHop_ = false;
  // Members seen so far in the hop being read; start_object clears it for each hop.
  unsigned hopBits_ = 0;
};

}  // namespace

// Parses the line through ReportEvents, then makes the checks that need the whole object, as its
// members may come in any order.
Result<DecodedReport> DecodeReportLine(std::string_view line) {
  DecodedReport decoded;
  ReportEvents events(&decoded);
  // The final true asks for the whole line to be used up: two reports run together on one line are
  // refused, not read as the first.
  const bool parsed = json::sax_parse(line.begin(), line.end(), &events, json::input_format_t::json, true);
  if (!parsed) return Error(events.fault.empty() ? "not JSON" : events.fault);
  if (!events.sawTimestamp) return Error("no Timestamp");
  if (!events.sawHops) return Error("no Hops");
  // The daemon writes Protocol and Port together, and neither for icmp.
  MtrResult& report = decoded.report;
  // Waits until here because Port may stand before Protocol in the line.
  if (report.Protocol == ProbeProtocol::kIcmp && report.Port != 0) return Error("bad Port");
  // Turns the 0 that means "none given" into nullopt, so that a tcp or udp report gets its
  // protocol's default port.
  report.Port = EffectiveProbePort(report.Protocol, report.Port == 0 ? std::nullopt : std::optional(report.Port));
  // A hop without "Address" has the Host's text there, as the daemon writes.
  for (IcmpHop& hop : decoded.report.Hops) {
    // Also fills in for an "Address" that was present but empty.
    if (hop.Address.empty()) hop.Address = hop.Host;
  }
  return decoded;
}
