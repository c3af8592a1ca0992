// Decoding the target API's answer. The envelope is read by the service's
// own rules, not by whatever a JSON library would accept by default:
//
//  - a key names a field when it equals the field's key, or equals it
//    without regard to letter case (so "Code" and "TARGETS" are taken);
//  - keys that name no field are ignored at every level, whatever they hold;
//  - null gives the empty text, 0, or no targets; a null entry of "targets"
//    is a target whose four texts are empty; a null top level is an empty
//    object;
//  - a value of the wrong kind in any field that is read rejects the whole
//    answer: "code" must be an integer that fits in 64 bits (no fraction, no
//    exponent), "message" and the four target texts and "protocol" texts,
//    "data" an object, "targets" an array of objects or nulls;
//  - a target's "protocol" is "icmp", "tcp" or "udp" (case counts); null,
//    the empty text or no key at all is icmp. Its "port" is an integer from
//    1 to 65535 (no fraction), null or no key at all meaning the protocol's
//    default. Anything else rejects the answer, and so does a port on an
//    icmp target, in whichever order the two keys come:
//      "protocol" of target <n> must be icmp, tcp or udp, not <text>
//      "protocol" of target <n> must be a string, not <kind>
//      "port" of target <n> must be an integer from 1 to 65535, not <number
//        as written, or kind>
//      "port" of target <n> must be null on an icmp target, not <port>
//    (<n> counts the entries of "targets" from 1);
//  - when a key occurs twice in one object (in any letter case), the later
//    value replaces the earlier one whole;
//  - an empty body, malformed JSON and text after the value are errors.
//
// Nesting depth is not limited and costs no stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "run/types.h"

struct APITarget {
  std::string Src;
  std::string Dst;
  std::string TargetNode;
  std::string Operator;
  ProbeProtocol Protocol = ProbeProtocol::kIcmp;
  // The port the probes go to, the protocol's default filled in; 0 for icmp.
  int64_t Port = 0;
  bool operator==(const APITarget&) const = default;
};

struct APITargets {
  std::vector<APITarget> Targets;
};

struct APIResponse {
  int64_t Code = 0;
  std::string Message;
  APITargets Data;
};

// Error texts start with "decode answer: "; bytes of the answer quoted in
// them have their control bytes escaped (EscapeForLog).
Result<APIResponse> DecodeAPIResponse(std::string_view body);
