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
//    exponent), "message" and the four target fields texts, "data" an
//    object, "targets" an array of objects or nulls;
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

struct APITarget {
  std::string Src;
  std::string Dst;
  std::string TargetNode;
  std::string Operator;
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
