// The target API answer's reading rules: which keys count, what null means,
// which kinds are refused, duplicate keys, malformed text and deep nesting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/api_json.h"

namespace {

// Runs JSON texts through DecodeAPIResponse and checks either the decoded answer or the exact
// reason for refusing it. Two tables drive this: rows of accepted bodies carry the expected code,
// message and targets, and rows of refused bodies carry the expected error text. GoogleTest runs
// the matching test body once per row and names each run after its row, so a new reading rule
// usually needs a new row and no new code. The plain tests at the end build bodies nested
// thousands of levels deep, too long to write out as rows. Cases share nothing but constants, so
// they can run in any order.
struct GoodCase {
  // Becomes the last part of the test's name, so it has to be unique within its table and hold
  // only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string body;
  // 0 is also what a null code, or an answer that is null as a whole, is expected to leave, so a
  // row expecting 0 does not show by itself that a number was read.
  int64_t code;
  // Empty when the body has no message or a null one; the two are not told apart.
  std::string message;
  // In the order of the body's array. A missing, null or empty list all give an empty vector,
  // while a null entry inside the list still takes its place as a default target.
  std::vector<APITarget> targets;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoodCase. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the base; it exists so that this table has a suite and a parameter type of its
// own, apart from the refused bodies.
class GoodAnswer : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodAnswer, Decodes) {
  const GoodCase& c = GetParam();
  Result<APIResponse> decoded = DecodeAPIResponse(c.body);
  // ASSERT leaves the test here when decoding failed, since the checks below read a value that
  // only a successful decode has. The decoder's reason is printed with the failure.
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value().Code, c.code);
  EXPECT_EQ(decoded.value().Message, c.message);
  // Vector equality covers length and order as well as contents, so a dropped null entry or two
  // swapped targets fail here.
  EXPECT_EQ(decoded.value().Data.Targets, c.targets);
}

// The members stand in the order src, dst, target_node, operator. Protocol and port are left to
// their defaults, which must equal what decoding gives a target that names neither: icmp and port
// 0.
const APITarget kFull{"10.0.0.1", "10.0.0.2", "B", "X"};

// Among duplicates the last key wins whatever its case, and an exact spelling gets no preference:
// Code 503 then code 200 gives 200, while code 200 then Code 503 gives 503. A repeated object or
// list replaces the earlier one and is not merged with it, so targets a and b followed by targets
// c leave c alone. The lambda at the end turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, GoodAnswer,
    ::testing::Values(
        GoodCase{"TwoTargets",
                 R"({"code":200,"message":"ok","data":{"targets":[
                     {"src":"10.0.0.1","dst":"10.0.0.2","target_node":"B","operator":"X"},
                     {"src":"","dst":"2001:db8::1","target_node":"C","operator":"Y"}]}})",
                 200,
                 "ok",
                 {kFull, {"", "2001:db8::1", "C", "Y"}}},
        GoodCase{"EmptyTargets", R"({"code":200,"data":{"targets":[]}})", 200, "", {}},
        GoodCase{"KeysInOtherCase",
                 R"({"CODE":200,"Message":"m","DATA":{"Targets":[
                     {"SRC":"10.0.0.1","Dst":"10.0.0.2","TARGET_NODE":"B","Operator":"X"}]}})",
                 200,
                 "m",
                 {kFull}},
        // U+017F LATIN SMALL LETTER LONG S folds to "s" like a capital S does.
        GoodCase{"UnicodeFoldOntoAsciiKey",
                 "{\"code\":200,\"me\xC5\xBF\xC5\xBF"
                 "age\":\"folded\"}",
                 200,
                 "folded",
                 {}},
        GoodCase{"UnknownKeysAnywhere",
                 R"({"extra":{"deep":[1,{"x":[null,true]}]},"code":200,"data":{"more":"x","targets":[
                     {"src":"10.0.0.1","dst":"10.0.0.2","target_node":"B","operator":"X","weight":1.5,
                      "tags":["a",{"b":null}]}]},"trailer":[[[]]]})",
                 200,
                 "",
                 {kFull}},
        GoodCase{"UnknownKeyHoldsWrongKindsFreely", R"({"codes":"200","code":200,"datum":[]})", 200, "", {}},
        GoodCase{"NullTopLevel", "null", 0, "", {}},
        GoodCase{"NullFields", R"({"code":null,"message":null,"data":null})", 0, "", {}},
        GoodCase{"NullTargets", R"({"code":200,"data":{"targets":null}})", 200, "", {}},
        GoodCase{"MissingData", R"({"code":200,"message":"nothing"})", 200, "nothing", {}},
        GoodCase{"NullEntryIsEmptyTarget",
                 R"({"code":200,"data":{"targets":[null,{"dst":"10.0.0.2"}]}})",
                 200,
                 "",
                 {{}, {"", "10.0.0.2", "", ""}}},
        GoodCase{"NullTargetField",
                 R"({"code":200,"data":{"targets":[{"src":null,"dst":"d"}]}})",
                 200,
                 "",
                 {{"", "d", "", ""}}},
        GoodCase{"LaterKeyWinsAcrossCase", R"({"code":200,"Code":503,"message":"a","MESSAGE":"b"})", 503, "b", {}},
        GoodCase{"LaterKeyWinsBackToExact", R"({"Code":503,"code":200})", 200, "", {}},
        GoodCase{"LaterNullWins", R"({"code":200,"code":null})", 0, "", {}},
        GoodCase{"LaterDataReplacesWhole", R"({"code":200,"data":{"targets":[{"src":"a"}]},"Data":{}})", 200, "", {}},
        GoodCase{"LaterTargetsReplace",
                 R"({"code":200,"data":{"targets":[{"src":"a"},{"src":"b"}],"targets":[{"src":"c"}]}})",
                 200,
                 "",
                 {{"c", "", "", ""}}},
        GoodCase{"LaterTargetFieldWins",
                 R"({"code":200,"data":{"targets":[{"src":"a","Src":"b"}]}})",
                 200,
                 "",
                 {{"b", "", "", ""}}},
        GoodCase{"Int64Extremes", R"({"code":-9223372036854775808})", INT64_MIN, "", {}},
        GoodCase{"Int64Max", R"({"code":9223372036854775807})", INT64_MAX, "", {}},
        GoodCase{"NegativeZero", R"({"code":-0})", 0, "", {}},
        GoodCase{"EscapesAndUnicode", R"({"code":200,"message":"caf\u00e9 \"q\"\n"})", 200, "caf\xC3\xA9 \"q\"\n", {}},
        GoodCase{"SurroundingWhitespace", " \n\t{\"code\":200}\r\n ", 200, "", {}},
        // A target's protocol and port: the port in force, the protocol's
        // default when none is named; icmp without one.
        GoodCase{"ProtocolsAndPorts",
                 R"({"code":200,"data":{"targets":[
                     {"dst":"a","protocol":"tcp"},{"dst":"b","protocol":"udp"},{"dst":"c","Protocol":"tcp","PORT":80},
                     {"port":65535,"dst":"d","protocol":"udp"},{"dst":"e","protocol":"icmp"},{"dst":"f"}]}})",
                 200,
                 "",
                 {{"", "a", "", "", ProbeProtocol::kTcp, 443},
                  {"", "b", "", "", ProbeProtocol::kUdp, 33434},
                  {"", "c", "", "", ProbeProtocol::kTcp, 80},
                  {"", "d", "", "", ProbeProtocol::kUdp, 65535},
                  {"", "e", "", "", ProbeProtocol::kIcmp, 0},
                  {"", "f", "", "", ProbeProtocol::kIcmp, 0}}},
        GoodCase{"NullOrEmptyProtocolAndNullPort",
                 R"({"code":200,"data":{"targets":[{"protocol":null,"port":null},{"protocol":"","port":null},
                     {"protocol":"tcp","port":null}]}})",
                 200,
                 "",
                 {{}, {}, {"", "", "", "", ProbeProtocol::kTcp, 443}}},
        // A later key replaces the earlier whole, so the port checked
        // against the protocol is the one in force when the target ends.
        GoodCase{"LaterPortAndProtocolWin",
                 R"({"code":200,"data":{"targets":[{"port":22,"port":null},{"port":9,"protocol":"udp","Port":53},
                     {"protocol":"tcp","port":80,"protocol":"icmp","port":null}]}})",
                 200,
                 "",
                 {{}, {"", "", "", "", ProbeProtocol::kUdp, 53}, {}}}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

// A body that must be refused, with the error text expected for it.
struct BadCase {
  const char* name;
  std::string body;
  std::string error;  // whole text, or its start when it ends with "..."
};

// Same purpose as the overload for GoodCase: failures show the row's name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Separate from GoodAnswer because a suite has one parameter type, and here that is BadCase.
class BadAnswer : public ::testing::TestWithParam<BadCase> {};

// Compares the wording as well as the refusal, so rewording an error in the decoder means changing
// the rows here too.
TEST_P(BadAnswer, IsRejectedWithItsReason) {
  const BadCase& c = GetParam();
  Result<APIResponse> decoded = DecodeAPIResponse(c.body);
  ASSERT_FALSE(decoded.ok());
  const std::string& text = decoded.error().message();
  // The three dots are a marker in the table and not part of the message. They serve rows for
  // malformed text, where only the start of the message is fixed.
  if (c.error.ends_with("...")) {
    // Both sides are cut to the expected length without the dots: "decode answer: parse error ..."
    // has 30 characters, so the first 27 are compared. A message shorter than that is taken whole
    // by substr and simply compares unequal. The full text is printed because the compared values
    // are cut.
    EXPECT_EQ(text.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << text;
  } else {
    // Whole text, so the key's spelling in the message counts as well: a body with "Code" or
    // "Operator" is still reported under the lower-case name.
    EXPECT_EQ(text, c.error);
  }
}

// Positions count from 1: {"code":200} fills 12 columns and a space the 13th, so the stray x is at
// column 14. Entries also count from 1, null and empty ones included, so a bad port after a null
// entry belongs to target 2. Refused numbers are quoted as written, 443.0 and not 443. A value of
// the wrong kind is refused even if a later duplicate is good, but port and protocol are checked
// together only in their final state: tcp with port 80, then a null protocol, leaves port 80 on an
// icmp target.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, BadAnswer,
    ::testing::Values(
        BadCase{"EmptyBody", "", "decode answer: empty body"},
        BadCase{"OnlyWhitespace", "  \n", "decode answer: parse error at line 2, column 1: ..."},
        BadCase{"NotJson", "<html>oops</html>", "decode answer: parse error at line 1, column 1: ..."},
        BadCase{"TrailingText", R"({"code":200} x)", "decode answer: parse error at line 1, column 14: ..."},
        BadCase{"SecondValue", R"({"code":200}{})", "decode answer: parse error ..."},
        BadCase{"Truncated", R"({"code":200,"data":{"targets":[)", "decode answer: parse error ..."},
        BadCase{"CodeAsString", R"({"code":"200"})", R"(decode answer: "code" must be an integer, not a string)"},
        BadCase{"CodeWithFraction", R"({"code":200.0})",
                R"(decode answer: "code" must be a 64-bit integer, not 200.0)"},
        BadCase{"CodeWithExponent", R"({"code":2e2})", R"(decode answer: "code" must be a 64-bit integer, not 2e2)"},
        BadCase{"CodeAboveInt64", R"({"code":9223372036854775808})",
                R"(decode answer: "code" must be a 64-bit integer, not 9223372036854775808)"},
        BadCase{"CodeBelowInt64", R"({"code":-9223372036854775809})",
                R"(decode answer: "code" must be a 64-bit integer, not -9223372036854775809)"},
        BadCase{"CodeAsBoolean", R"({"Code":true})", R"(decode answer: "code" must be an integer, not a boolean)"},
        BadCase{"CodeAsObject", R"({"code":{}})", R"(decode answer: "code" must be an integer, not an object)"},
        BadCase{"MessageAsNumber", R"({"code":200,"message":5})",
                R"(decode answer: "message" must be a string, not a number)"},
        BadCase{"DataAsArray", R"({"code":200,"data":[]})", R"(decode answer: "data" must be an object, not an array)"},
        BadCase{"DataAsString", R"({"code":200,"data":"x"})",
                R"(decode answer: "data" must be an object, not a string)"},
        BadCase{"TargetsAsObject", R"({"code":200,"data":{"targets":{}}})",
                R"(decode answer: "targets" must be an array, not an object)"},
        BadCase{"EntryAsString", R"({"code":200,"data":{"targets":[null,"10.0.0.1"]}})",
                R"(decode answer: entry 2 of "targets" must be an object or null, not a string)"},
        BadCase{"EntryAsArray", R"({"code":200,"data":{"targets":[[]]}})",
                R"(decode answer: entry 1 of "targets" must be an object or null, not an array)"},
        BadCase{"TargetFieldAsNumber", R"({"code":200,"data":{"targets":[{},{"dst":1}]}})",
                R"(decode answer: "dst" of target 2 must be a string, not a number)"},
        BadCase{"TargetFieldAsObject", R"({"code":200,"data":{"targets":[{"Operator":{}}]}})",
                R"(decode answer: "operator" of target 1 must be a string, not an object)"},
        BadCase{"ProtocolUnknownWord", R"({"code":200,"data":{"targets":[{},{"protocol":"sctp"}]}})",
                R"(decode answer: "protocol" of target 2 must be icmp, tcp or udp, not sctp)"},
        BadCase{"ProtocolCaseCounts", R"({"code":200,"data":{"targets":[{"protocol":"TCP"}]}})",
                R"(decode answer: "protocol" of target 1 must be icmp, tcp or udp, not TCP)"},
        BadCase{"ProtocolControlBytesEscaped", R"({"code":200,"data":{"targets":[{"protocol":"t\ncp"}]}})",
                R"(decode answer: "protocol" of target 1 must be icmp, tcp or udp, not t\ncp)"},
        BadCase{"ProtocolAsNumber", R"({"code":200,"data":{"targets":[{"protocol":6}]}})",
                R"(decode answer: "protocol" of target 1 must be a string, not a number)"},
        BadCase{"ProtocolAsArray", R"({"code":200,"data":{"targets":[{"protocol":["tcp"]}]}})",
                R"(decode answer: "protocol" of target 1 must be a string, not an array)"},
        BadCase{"PortZero", R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":0}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not 0)"},
        BadCase{"PortAboveRange", R"({"code":200,"data":{"targets":[{"protocol":"udp","port":65536}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not 65536)"},
        BadCase{"PortNegative", R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":-1}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not -1)"},
        BadCase{"PortBeyond64Bits",
                R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":18446744073709551616}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not 18446744073709551616)"},
        BadCase{"PortFraction", R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":443.0}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not 443.0)"},
        BadCase{"PortAsString", R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":"443"}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not a string)"},
        BadCase{"PortAsBoolean", R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":true}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not a boolean)"},
        BadCase{"PortAsObject", R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":{}}]}})",
                R"(decode answer: "port" of target 1 must be an integer from 1 to 65535, not an object)"},
        BadCase{"PortWithoutProtocol", R"({"code":200,"data":{"targets":[{"dst":"a","port":443}]}})",
                R"(decode answer: "port" of target 1 must be null on an icmp target, not 443)"},
        BadCase{"PortOnIcmpTarget", R"({"code":200,"data":{"targets":[null,{"port":7,"protocol":"icmp"}]}})",
                R"(decode answer: "port" of target 2 must be null on an icmp target, not 7)"},
        BadCase{"PortLeftByLaterProtocol",
                R"({"code":200,"data":{"targets":[{"protocol":"tcp","port":80,"protocol":null}]}})",
                R"(decode answer: "port" of target 1 must be null on an icmp target, not 80)"},
        BadCase{"WrongKindInEarlierDuplicate", R"({"code":"x","code":200})",
                R"(decode answer: "code" must be an integer, not a string)"},
        BadCase{"TopLevelArray", R"([{"code":200}])", "decode answer: the answer must be an object, not an array"},
        BadCase{"TopLevelString", R"("ok")", "decode answer: the answer must be an object, not a string"},
        BadCase{"TopLevelNumber", "200", "decode answer: the answer must be an object, not a number"},
        // A malformed text is reported as such even after a value of the wrong kind.
        BadCase{"SyntaxErrorAfterWrongKind", R"({"code":"x",)", "decode answer: parse error ..."}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// Writes all openers, then all closers, with nothing between them: "[" and "]" at depth 3 give
// [[[]]]. That is complete JSON for arrays, but an opener ending in a key and colon leaves the
// innermost value missing, and the caller has to insert one. A depth of 0 gives an empty text.
std::string Nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Unknown keys may hold values of any depth. A nesting limit below 10000 in the decoder would fail
// this test.
TEST(DeepNesting, UnderAnUnknownKeyIsIgnored) {
  // The opener {"a": is 5 characters long, so offset 10000 * 5 is just past the last opener;
  // replacing 0 characters there inserts null as the innermost value, without which the text would
  // be malformed. The code stands between the two deep values, so it is found only if skipping the
  // first ends at exactly the right bracket.
  const std::string body = R"({"deep":)" + Nested("[", "]", 10000) + R"(,"code":200,"x":)" +
                           Nested(R"({"a":)", "}", 10000).replace(10000 * 5, 0, "null") + "}";
  Result<APIResponse> decoded = DecodeAPIResponse(body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value().Code, 200);
}

// Here the nesting sits under a key the decoder does read, so the kind rules apply to its outer
// levels.
TEST(DeepNesting, InAReadFieldIsAKindError) {
  // The outermost bracket is the targets list itself and the second one is its entry 1, an array
  // where an object or null is needed. The 9998 levels inside are well formed, so no syntax error
  // takes the place of the kind error. The closing braces end data and the answer.
  Result<APIResponse> decoded = DecodeAPIResponse(R"({"code":200,"data":{"targets":)" + Nested("[", "]", 10000) + "}}");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(),
            R"(decode answer: entry 1 of "targets" must be an object or null, not an array)");
}

// The outermost bracket alone settles the kind, so the message is the same as for a shallow array
// at top level.
TEST(DeepNesting, AtTopLevelIsRejected) {
  Result<APIResponse> decoded = DecodeAPIResponse(Nested("[", "]", 10000));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(), "decode answer: the answer must be an object, not an array");
  // Unclosed: a syntax error, still without recursion.
  EXPECT_FALSE(DecodeAPIResponse(std::string(100000, '[')).ok());
}

}  // namespace
