// Any bytes as the body of a target API answer. The decoder never crashes,
// however deep the nesting; it refuses exactly the texts that are not JSON
// (nlohmann-json's own verdict), its errors start with "decode answer: ",
// and where the answer reads the same by every rule (no key that two
// members of one object share, exactly or by letter case) it yields what a
// plain walk of the parsed document by the service's rules yields, targets'
// protocols and ports included.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/api_json.h"
#include "fuzz_check.h"

namespace {

using Json = nlohmann::json;

// The next code point of `text` at `i` if it is one of those that fold to
// an ASCII letter: the letter itself, U+017F (long s) or U+212A (Kelvin).
std::optional<char> FoldedLetterAt(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  if (text.substr(i, 2) == "\u017f") {
    i += 2;
    return 's';
  }
  if (text.substr(i, 3) == "\u212a") {
    i += 3;
    return 'k';
  }
  return std::nullopt;
}

bool KeyNames(std::string_view key, std::string_view field) {
  if (key == field) return true;
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    std::optional<char> got = FoldedLetterAt(key, i);
    if (!got || *got != want) return false;
  }
  return i == key.size();
}

struct Ambiguous {};

// The member of `object` that names `field`; throws Ambiguous when two do.
const Json* Member(const Json& object, std::string_view field) {
  const Json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (!KeyNames(key, field)) continue;
    if (found != nullptr) throw Ambiguous{};
    found = &value;
  }
  return found;
}

// nullopt: the answer is rejected.
std::optional<std::string> Text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A target's probes by the service's rules: the protocol one of three
// words (null or "" for icmp), the port an integer 1..65535 that an icmp
// target must not name, 443 or 33434 when a tcp or udp target names none.
bool ReadProbes(const Json& entry, APITarget& target) {
  std::optional<std::string> protocol = Text(Member(entry, "protocol"));
  if (!protocol) return false;
  if (*protocol == "tcp") {
    target.Protocol = ProbeProtocol::kTcp;
  } else if (*protocol == "udp") {
    target.Protocol = ProbeProtocol::kUdp;
  } else if (!protocol->empty() && *protocol != "icmp") {
    return false;
  }
  const Json* port = Member(entry, "port");
  if (port == nullptr || port->is_null()) {
    if (target.Protocol == ProbeProtocol::kTcp) target.Port = 443;
    if (target.Protocol == ProbeProtocol::kUdp) target.Port = 33434;
    return true;
  }
  if (target.Protocol == ProbeProtocol::kIcmp || !port->is_number_integer()) return false;
  if (port->is_number_unsigned()) {
    if (port->get<uint64_t>() < 1 || port->get<uint64_t>() > 65535) return false;
    target.Port = static_cast<int64_t>(port->get<uint64_t>());
    return true;
  }
  if (port->get<int64_t>() < 1 || port->get<int64_t>() > 65535) return false;
  target.Port = port->get<int64_t>();
  return true;
}

std::optional<APIResponse> WalkByTheRules(const Json& document) {
  APIResponse response;
  if (document.is_null()) return response;
  if (!document.is_object()) return std::nullopt;

  if (const Json* code = Member(document, "code"); code != nullptr && !code->is_null()) {
    if (code->is_number_integer() && !code->is_number_unsigned()) {
      response.Code = code->get<int64_t>();
    } else if (code->is_number_unsigned() &&
               code->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      response.Code = static_cast<int64_t>(code->get<uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  std::optional<std::string> message = Text(Member(document, "message"));
  if (!message) return std::nullopt;
  response.Message = *message;

  const Json* data = Member(document, "data");
  if (data == nullptr || data->is_null()) return response;
  if (!data->is_object()) return std::nullopt;
  const Json* targets = Member(*data, "targets");
  if (targets == nullptr || targets->is_null()) return response;
  if (!targets->is_array()) return std::nullopt;
  for (const Json& entry : *targets) {
    APITarget target;
    if (!entry.is_null()) {
      if (!entry.is_object()) return std::nullopt;
      std::optional<std::string> src = Text(Member(entry, "src"));
      std::optional<std::string> dst = Text(Member(entry, "dst"));
      std::optional<std::string> node = Text(Member(entry, "target_node"));
      std::optional<std::string> op = Text(Member(entry, "operator"));
      if (!src || !dst || !node || !op) return std::nullopt;
      target = APITarget{*src, *dst, *node, *op};
      if (!ReadProbes(entry, target)) return std::nullopt;
    }
    response.Data.Targets.push_back(std::move(target));
  }
  return response;
}

// The parsed document, and whether some object repeats a key exactly (the
// parsed form keeps only one of them, so it cannot stand for the text).
struct Parsed {
  Json document;
  bool repeatsAKey = false;
};

Parsed Parse(std::string_view body) {
  Parsed parsed;
  std::vector<std::set<std::string>> open;
  auto watch = [&](int, Json::parse_event_t event, Json& value) {
    if (event == Json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open.pop_back();
    } else if (event == Json::parse_event_t::key && !open.back().insert(value.get<std::string>()).second) {
      parsed.repeatsAKey = true;
    }
    return true;
  };
  parsed.document = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  return parsed;
}

std::string Describe(const APIResponse& r) {
  std::string text = "code " + std::to_string(r.Code) + " message " + FuzzShow(r.Message);
  for (const APITarget& t : r.Data.Targets) {
    text += "\n  " + FuzzShow(t.Src) + " " + FuzzShow(t.Dst) + " " + FuzzShow(t.TargetNode) + " " +
            FuzzShow(t.Operator) + " " + ProbeProtocolName(t.Protocol) + "/" + std::to_string(t.Port);
  }
  return text;
}

bool Same(const APIResponse& a, const APIResponse& b) {
  return a.Code == b.Code && a.Message == b.Message && a.Data.Targets == b.Data.Targets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Result<APIResponse> decoded = DecodeAPIResponse(body);
  const bool isJson = !body.empty() && Json::accept(body.begin(), body.end());

  if (!decoded.ok()) {
    FuzzRequire(decoded.error().message().starts_with("decode answer: "),
                "a decoding error starts with \"decode answer: \"",
                [&] { return FuzzShow(decoded.error().message()); });
  }
  if (!isJson) {
    FuzzRequire(!decoded.ok(), "a text that is not JSON is refused");
    return 0;
  }

  Parsed parsed = Parse(body);
  if (parsed.repeatsAKey || parsed.document.is_discarded()) return 0;
  std::optional<APIResponse> expected;
  try {
    expected = WalkByTheRules(parsed.document);
  } catch (const Ambiguous&) {
    return 0;
  }
  FuzzRequire(decoded.ok() == expected.has_value(), "the decoder accepts what the rules accept", [&] {
    return decoded.ok() ? "decoded, but the rules refuse it" : "refused: " + decoded.error().message();
  });
  if (expected) {
    FuzzRequire(Same(decoded.value(), *expected), "the decoder yields what the rules yield",
                [&] { return "decoded:  " + Describe(decoded.value()) + "\nexpected: " + Describe(*expected); });
  }
  return 0;
}
