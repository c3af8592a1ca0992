// The answer decoder: a SAX reader over nlohmann-json, so keys are seen in
// document order (the library's own object type sorts them, which would lose
// "the later key wins") and deep nesting costs heap, not stack.
#include "config/api_json.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log_escape.h"
#include "config/target_probe.h"

namespace {

using Json = nlohmann::json;

// Where a value lands. kIgnored covers unknown keys and everything inside
// them; kEntry is one element of "targets".
enum class Slot {
  kTop,
  kIgnored,
  kCode,
  kMessage,
  kData,
  kTargets,
  kEntry,
  // AssignText compares slots with kSrc, so the fields of a target must stay declared last, after
  // every slot that lies outside a target object. A new envelope field goes above this line.
  kSrc,
  kDst,
  kTargetNode,
  kOperator,
  kProtocol,
  kPort,
};

// One frame is kept per open object or array. kSkipped marks a container whose contents are not
// read, either because its key is unknown or because a container of that kind does not fit there.
enum class Frame { kEnvelope, kData, kTargets, kTarget, kSkipped };

// Letter case is ignored the way Unicode simple case folding ignores it.
// Besides ASCII, only U+017F (long s) and U+212A (Kelvin sign) fold onto
// ASCII letters, so those two are all that can reach a field name.
std::string FoldCase(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      // C5 BF is the UTF-8 form of U+017F. The loop's own ++i steps over the first byte, so only
      // the second is skipped here: the four bytes C5 BF 72 63 fold to "src". A sequence cut off
      // at the end of the key compares unequal and is copied byte by byte.
      folded += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 2;
    } else {
      folded += static_cast<char>(c);
    }
  }
  return folded;
}

// Only the key is folded, so `field` must be given in lower case. The plain comparison comes first
// and spares the usual key a folded copy.
bool NamesField(std::string_view key, std::string_view field) { return key == field || FoldCase(key) == field; }

// Gives the key quoted in error texts. Slots that stand for no key give the empty text; WrongKind
// words the top level and the entries itself and returns before asking.
const char* SlotName(Slot slot) {
  switch (slot) {
    case Slot::kCode:
      return "code";
    case Slot::kMessage:
      return "message";
    case Slot::kData:
      return "data";
    case Slot::kTargets:
      return "targets";
    case Slot::kSrc:
      return "src";
    case Slot::kDst:
      return "dst";
    case Slot::kTargetNode:
      return "target_node";
    case Slot::kOperator:
      return "operator";
    case Slot::kProtocol:
      return "protocol";
    case Slot::kPort:
      return "port";
    default:
      return "";
  }
}

// Turns parser events into an APIResponse. key() notes which field comes next, the value event
// after it asks Current() where to store, and frames_ follows the nesting. Scalars pass through
// Scalar to one of the Assign methods, while containers pass through Open. Every event except
// parse_error returns true, so a misfit value is recorded and the text is still read to its end.
class AnswerReader final : public nlohmann::json_sax<Json> {
 public:
  // Filled while the events arrive, so it may be half built when either error text is set.
  // DecodeAPIResponse looks at both texts before it hands this out.
  APIResponse response;
  // The first value of a wrong kind; reading goes on so that a syntax error
  // later in the text is still the one reported.
  std::string kindError;
  std::string syntaxError;

  bool null() override {
    Scalar("null", [&](Slot slot) { return AssignNull(slot); });
    return true;
  }
  bool boolean(bool) override {
    Scalar("a boolean", [](Slot) { return false; });
    return true;
  }
  bool number_integer(number_integer_t value) override {
    Scalar("a number", [&](Slot slot) { return AssignCode(slot, value); });
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    // The library reports integers without a minus sign as unsigned, so an ordinary code such as
    // 200 arrives here and is passed on as signed. 9223372036854775808, one above the signed
    // maximum, would turn negative in the cast and is reported instead.
    if (value <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return number_integer(static_cast<int64_t>(value));
    }
    NotAnInteger(std::to_string(value));
    return true;
  }
  // Anything written with a fraction or exponent comes here, even when its value is whole: 200.0
  // and 2e2 are both refused as a code. Integers too large for 64 unsigned bits come here too. The
  // text is used, not the double, so the message shows the number as it was written.
  bool number_float(number_float_t, const string_t& text) override {
    NotAnInteger(text);
    return true;
  }
  bool string(string_t& value) override {
    Scalar("a string", [&](Slot slot) { return AssignText(slot, value); });
    return true;
  }
  bool binary(binary_t&) override { return true; }  // never produced by the JSON format

  bool start_object(std::size_t) override {
    Open(/*isObject=*/true, "an object");
    return true;
  }
  bool key(string_t& key) override {
    pending_ = FieldFor(key);
    return true;
  }
  bool end_object() override {
    // Must run before the pop, while the frame still tells a target from other objects. An object
    // nested inside a target has the frame kSkipped, so it does not finish the target early.
    if (frames_.back() == Frame::kTarget) FinishTarget();
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Open(/*isObject=*/false, "an array");
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    syntaxError = WithoutLibraryTag(error.what());
    // Returning false ends the parse. The text stored above is what tells DecodeAPIResponse about
    // the failure, since it does not look at sax_parse's result.
    return false;
  }

 private:
  std::vector<Frame> frames_;
  // The field named by the latest key. It goes stale when a nested object closes, which does no
  // harm: within an object the parser reports another key before the next value.
  Slot pending_ = Slot::kIgnored;

  // Says where the value now arriving belongs. In {"data":{"targets":[{"src":"a"}]}} the outer
  // object is kTop, the array is kTargets by its key, its element is kEntry by the frame alone,
  // and "a" is kSrc. Array elements have no key, which is why kTargets does not consult pending_.
  Slot Current() const {
    if (frames_.empty()) return Slot::kTop;
    switch (frames_.back()) {
      case Frame::kSkipped:
        return Slot::kIgnored;
      case Frame::kTargets:
        return Slot::kEntry;
      default:
        return pending_;
    }
  }

  // Only called from key(), so an object is open and frames_ is not empty. A name counts only at
  // its own level: "code" inside a target is ignored.
  Slot FieldFor(std::string_view key) const {
    switch (frames_.back()) {
      case Frame::kEnvelope:
        if (NamesField(key, "code")) return Slot::kCode;
        if (NamesField(key, "message")) return Slot::kMessage;
        if (NamesField(key, "data")) return Slot::kData;
        return Slot::kIgnored;
      case Frame::kData:
        return NamesField(key, "targets") ? Slot::kTargets : Slot::kIgnored;
      case Frame::kTarget:
        if (NamesField(key, "src")) return Slot::kSrc;
        if (NamesField(key, "dst")) return Slot::kDst;
        if (NamesField(key, "target_node")) return Slot::kTargetNode;
        if (NamesField(key, "operator")) return Slot::kOperator;
        if (NamesField(key, "protocol")) return Slot::kProtocol;
        if (NamesField(key, "port")) return Slot::kPort;
        return Slot::kIgnored;
      default:
        return Slot::kIgnored;
    }
  }

  // `assign` stores the value and says whether its kind fits the slot.
  template <typename Assign>
  void Scalar(const char* kind, Assign assign) {
    Slot slot = Current();
    // Leaving before `assign` is what lets an unknown key hold a value of any kind.
    if (slot == Slot::kIgnored) return;
    if (!assign(slot)) WrongKind(slot, kind);
  }

  // Null stores the default rather than leaving the field alone, so it also undoes an earlier
  // duplicate: "code":200 followed by "code":null ends as 0.
  bool AssignNull(Slot slot) {
    switch (slot) {
      case Slot::kTop:
        return true;  // a null answer is an empty object
      case Slot::kCode:
        response.Code = 0;
        return true;
      case Slot::kData:
        response.Data = {};
        return true;
      case Slot::kTargets:
        response.Data.Targets.clear();
        return true;
      case Slot::kEntry:
        // A null entry still takes a place in the list, which keeps the numbering of later targets
        // in error texts right. It gets no FinishTarget call and keeps the defaults of APITarget,
        // icmp with port 0.
        response.Data.Targets.emplace_back();
        return true;
      case Slot::kPort:
        response.Data.Targets.back().Port = 0;
        return true;
      default:
        // The slots left are the text fields, so null takes the same path as a string value.
        return AssignText(slot, "");
    }
  }

  bool AssignCode(Slot slot, int64_t value) {
    if (slot == Slot::kPort) {
      AssignPort(std::to_string(value), value);
      // True even for a port that was refused: AssignPort has already recorded the exact reason,
      // and the kind, a number, does fit.
      return true;
    }
    if (slot != Slot::kCode) return false;
    response.Code = value;
    return true;
  }

  // While its object is read, a target's Port is the port it names, 0 for
  // none; FinishTarget puts the default in.
  void AssignPort(const std::string& text, int64_t value) {
    if (!IsProbePort(value)) {
      PortOutOfRange(text);
      return;
    }
    response.Data.Targets.back().Port = value;
  }

  void PortOutOfRange(const std::string& text) {
    // Open appended the target before its fields are read, so the list's size is the 1-based
    // number of the current one.
    Fail("\"port\" of target " + std::to_string(response.Data.Targets.size()) + " must be an integer from " +
         std::to_string(kMinProbePort) + " to " + std::to_string(kMaxProbePort) + ", not " + text);
  }

  // Protocol and port may come in either order, so the port is checked
  // against the protocol once the target's object ends.
  void FinishTarget() {
    APITarget& target = response.Data.Targets.back();
    // Example: {"port":443,"protocol":"icmp"} stores 443 first and is refused only here. With
    // "port":null, Port is 0 and the target passes.
    if (target.Protocol == ProbeProtocol::kIcmp && target.Port != 0) {
      Fail("\"port\" of target " + std::to_string(response.Data.Targets.size()) +
           " must be null on an icmp target, not " + std::to_string(target.Port));
      return;
    }
    target.Port = EffectiveProbePort(target.Protocol, target.Port == 0 ? std::nullopt : std::optional(target.Port));
  }

  bool AssignText(Slot slot, std::string_view value) {
    if (slot == Slot::kMessage) {
      response.Message = value;
      return true;
    }
    if (slot < Slot::kSrc || slot == Slot::kPort) return false;
    APITarget& target = response.Data.Targets.back();
    if (slot == Slot::kProtocol) {
      std::optional<ProbeProtocol> protocol = ProbeProtocolNamed(value);
      if (!protocol) {
        Fail("\"protocol\" of target " + std::to_string(response.Data.Targets.size()) +
             " must be icmp, tcp or udp, not " + std::string(value));
      } else {
        target.Protocol = *protocol;
      }
      // An unknown protocol name also counts as handled, since the kind was right and Fail already
      // holds the better text.
      return true;
    }
    std::string* field = slot == Slot::kSrc          ? &target.Src
                         : slot == Slot::kDst        ? &target.Dst
                         : slot == Slot::kTargetNode ? &target.TargetNode
                                                     : &target.Operator;
    *field = value;
    return true;
  }

  void NotAnInteger(const std::string& text) {
    Slot slot = Current();
    if (slot == Slot::kIgnored) return;
    if (slot == Slot::kCode) {
      Fail("\"code\" must be a 64-bit integer, not " + text);
    } else if (slot == Slot::kPort) {
      PortOutOfRange(text);
    } else {
      WrongKind(slot, "a number");
    }
  }

  // Opening a container empties what an earlier duplicate left, so a second "data" without
  // "targets" ends with no targets instead of keeping the first list.
  void Open(bool isObject, const char* kind) {
    Slot slot = Current();
    Frame frame = Frame::kSkipped;
    if (slot == Slot::kTop && isObject) {
      frame = Frame::kEnvelope;
    } else if (slot == Slot::kData && isObject) {
      response.Data = {};
      frame = Frame::kData;
    } else if (slot == Slot::kTargets && !isObject) {
      response.Data.Targets.clear();
      frame = Frame::kTargets;
    } else if (slot == Slot::kEntry && isObject) {
      response.Data.Targets.emplace_back();
      frame = Frame::kTarget;
    } else if (slot != Slot::kIgnored) {
      WrongKind(slot, kind);
    }
    // Pushed even for ignored and rejected containers, because each end event pops one frame.
    // Without this the pops would no longer match the nesting.
    frames_.push_back(frame);
  }

  void WrongKind(Slot slot, const char* kind) {
    std::string want;
    switch (slot) {
      case Slot::kTop:
        Fail(std::string("the answer must be an object, not ") + kind);
        return;
      case Slot::kCode:
        want = "an integer";
        break;
      case Slot::kData:
        want = "an object";
        break;
      case Slot::kTargets:
        want = "an array";
        break;
      case Slot::kEntry:
        // A rejected entry was never appended, hence the + 1: a number as the first element is
        // reported as entry 1. Later counts would then be one short, but Fail keeps only the first
        // text.
        Fail("entry " + std::to_string(response.Data.Targets.size() + 1) +
             " of \"targets\" must be an object or null, not " + kind);
        return;
      case Slot::kMessage:
        want = "a string";
        break;
      case Slot::kPort:
        PortOutOfRange(kind);
        return;
      default:
        Fail(std::string("\"") + SlotName(slot) + "\" of target " + std::to_string(response.Data.Targets.size()) +
             " must be a string, not " + kind);
        return;
    }
    Fail(std::string("\"") + SlotName(slot) + "\" must be " + want + ", not " + kind);
  }

  void Fail(std::string text) {
    // The first problem met is the one reported; later ones are often its consequences.
    if (kindError.empty()) kindError = std::move(text);
  }

  static std::string WithoutLibraryTag(std::string text) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!text.empty() && text[0] == '[') {
      size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
  }
};

}  // namespace

Result<APIResponse> DecodeAPIResponse(std::string_view body) {
  // The reader's texts quote bytes of the answer, and they end up in the log.
  auto decodeError = [](std::string_view text) { return Error("decode answer: " + EscapeForLog(text)); };
  if (body.empty()) return decodeError("empty body");
  AnswerReader reader;
  try {
    Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json,
                    /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& error) {
    // Malformed JSON is reported through parse_error, so this covers exceptions such as a failed
    // allocation while the answer is being stored.
    return decodeError(error.what());
  }
  // Syntax comes before kind: a misfit value noted earlier matters less than the text not being
  // JSON at all.
  if (!reader.syntaxError.empty()) return decodeError(reader.syntaxError);
  if (!reader.kindError.empty()) return decodeError(reader.kindError);
  return std::move(reader.response);
}
