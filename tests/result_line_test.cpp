// The result line: its exact bytes, and that readers get back what we put in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run/result_line.h"

namespace {

// Turns hand-built MtrResult reports into text through MarshalMtrResult and compares that text
// with exact strings. Marshal is the shared path for reports that must succeed: a failure is
// recorded as a test failure and yields an empty string, so the caller carries on and its own
// comparison shows the problem too. LossText and Quoted build a one-hop report, marshal it and cut
// a single value out by position, so they depend on the member order of the line. The last test
// parses a line with nlohmann::json instead, which checks meaning rather than spelling.
std::string Marshal(const MtrResult& result) {
  Result<std::string> line = MarshalMtrResult(result);
  EXPECT_TRUE(line.ok()) << line.error().message();
  return line.ok() ? line.value() : std::string();
}

// The Loss text as it appears inside a one-hop report.
std::string LossText(float loss) {
  // The cut works because Loss is the last member of the hop, the hop is the last in Hops, and
  // Hops ends the report. Address and Host stay empty so that the search for the key can only meet
  // the real one.
  MtrResult result;
  result.Hops.push_back(IcmpHop{.Address = "", .Host = "", .Loss = loss});
  std::string line = Marshal(result);
  const std::string key = "\"Loss\":";
  size_t start = line.find(key);
  // A line that Marshal could not produce is empty and ends up here. The size check also keeps the
  // subtraction below from wrapping around, and the angle brackets make a result that matches no
  // expected number.
  if (start == std::string::npos || line.size() < 3) return "<no Loss in " + line + ">";
  start += key.size();
  return line.substr(start, line.size() - 3 - start);  // drop "}]}"
}

// The string as written for a hop's Address, quotes included.
std::string Quoted(const std::string& text) {
  // No report string is set and the protocol is left at its default, so the line begins directly
  // with Hops, as the prefix requires.
  MtrResult result;
  result.Hops.push_back(IcmpHop{.Address = text, .Host = ""});
  std::string line = Marshal(result);
  const std::string prefix = "{\"Hops\":[{\"Success\":false,\"Address\":";
  // Searches from the end for the members that follow Address. Quotes inside the text are written
  // with a backslash, so the text cannot imitate this marker.
  size_t end = line.rfind(",\"Host\":\"\",\"N\":0,");
  // rfind with position 0 tests only the start of the line, so this is a starts-with check. On a
  // mismatch the whole line is returned in angle brackets, which puts it in the failure message.
  if (line.rfind(prefix, 0) != 0 || end == std::string::npos) return "<" + line + ">";
  return line.substr(prefix.size(), end - prefix.size());
}

// Loss exactly as a run computes it, in single precision throughout.
float RunLoss(int lost, int sent) {
  // Storing the quotient in a float rounds it before the multiplication, and that rounding is
  // visible in the output: 6 of 10 gives 0.6 rounded up slightly, and times 100 the nearest float
  // prints as 60.000004, where double arithmetic would print 60. The caller must pass a nonzero
  // sent, since 0 of 0 would be NaN.
  float quotient = static_cast<float>(lost) / static_cast<float>(sent);
  return quotient * 100.0f;
}

TEST(ResultLineTest, LossTextsForTenProbesPerHop) {
  // Indexed by the number of answered probes, not lost ones: index 4 means 6 lost and 60.000004,
  // index 7 means 3 lost and 30.000002.
  const std::vector<std::string> expected = {"100", "90",        "80", "70", "60.000004", "50",
                                             "40",  "30.000002", "20", "10", "0"};
  for (int answered = 0; answered <= 10; ++answered) {
    EXPECT_EQ(LossText(RunLoss(10 - answered, 10)), expected[answered]) << answered << " answered";
  }
}

TEST(ResultLineTest, LossTextsForThreeProbesPerHop) {
  // One answer means two lost, hence 66.66667 at index 1. Thirds have no exact float, so these
  // texts pin both the rounding and the digit count.
  const std::vector<std::string> expected = {"100", "66.66667", "33.333336", "0"};
  for (int answered = 0; answered <= 3; ++answered) {
    EXPECT_EQ(LossText(RunLoss(3 - answered, 3)), expected[answered]) << answered << " answered";
  }
}

TEST(ResultLineTest, LossSpelling) {
  struct Case {
    float value;
    const char* text;
  };
  // Zero and magnitudes from 1e-6 up to, but not including, 1e21 are written plainly; the rest use
  // an exponent. A positive exponent carries a plus sign, a negative one has no padding zero, and
  // negative zero keeps its sign.
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.5f, "0.5"},
      {-12.25f, "-12.25"},
      {1e-6f, "0.000001"},  // the smallest magnitude still plain
      {1.5e-6f, "0.0000015"},
      {std::nextafter(1e-6f, 0.0f), "9.999999e-7"},  // the largest magnitude in exponent form
      {1e-7f, "1e-7"},
      {-1e-7f, "-1e-7"},
      {1.25e-10f, "1.25e-10"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {1e20f, "100000000000000000000"},  // shortest digits, not the exact binary value
      {1.2345678e20f, "123456780000000000000"},
      {1e21f, "1e+21"},
      {-1e21f, "-1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {16777216.0f, "16777216"},
      {0.1f, "0.1"},  // shortest text for the float, not 0.10000000149011612
  };
  for (const Case& c : cases) EXPECT_EQ(LossText(c.value), c.text) << "value " << c.value;
}

// Calls MarshalMtrResult directly, because Marshal would record the expected error as a test
// failure.
TEST(ResultLineTest, LossThatJsonCannotCarryIsAnError) {
  struct Case {
    float value;
    const char* message;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<float>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    MtrResult result;
    // A valid hop comes first, so the error must be found in a later hop and must fail the whole
    // line rather than drop one hop.
    result.Hops.push_back(IcmpHop{.Address = "", .Host = "", .Loss = 10});
    result.Hops.push_back(IcmpHop{.Address = "", .Host = "", .Loss = c.value});
    Result<std::string> line = MarshalMtrResult(result);
    // Must be an ASSERT: it leaves the test before error() is read from a result that holds a
    // value.
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().message(), c.message);
  }
}

TEST(ResultLineTest, StringEscapes) {
  struct Case {
    std::string raw;
    std::string written;
  };
  // The control-byte case passes its length, 4, because a std::string built from the bare literal
  // would stop at the leading zero byte. Besides quotes, backslashes and control bytes, the
  // characters &, <, > and the separators U+2028 and U+2029 are escaped, while the slash, 0x7f and
  // other valid UTF-8 are copied unchanged.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text 123", "\"plain text 123\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"node\tname", "\"node\\tname\""},
      {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"\x0b", "\"\\u000b\""},
      {"AT&T <core>", "\"AT\\u0026T \\u003ccore\\u003e\""},
      {"\x7f", "\"\x7f\""},
      {"/path/", "\"/path/\""},
      {"Zürich Köln", "\"Zürich Köln\""},
      {"東京 🚀", "\"東京 🚀\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", "\"\\u2028 \\u2029\""},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},          // U+202A is no line end: copied
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is valid text
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF, the last code point
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},          // U+D7FF, just below the surrogates
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.raw), c.written) << "raw " << c.raw;
}

TEST(ResultLineTest, EachByteOutsideValidUtf8BecomesOneReplacement) {
  struct Case {
    std::string raw;
    std::string written;
  };
  // Replacements are counted per byte, not per broken sequence: e2 82 followed by x gives two
  // replacements and then x. Each is written as the six-character escape, unlike a genuine U+FFFD
  // in the input, which is copied as its three bytes. Some literals are split because a hex escape
  // would otherwise swallow a following letter such as b.
  const Case cases[] = {
      {"\xff", "\"\\ufffd\""},
      {"a\xfe"
       "b",
       "\"a\\ufffdb\""},
      {"\x80", "\"\\ufffd\""},             // lone continuation byte
      {"\xc3", "\"\\ufffd\""},             // cut short at the end
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},  // cut short, two bytes
      {"\xe2\x82"
       "x",
       "\"\\ufffd\\ufffdx\""},                                   // cut short before ASCII
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
      {"\xc1\xbf", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // overlong, three bytes
      {"\xf0\x80\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // overlong, four bytes
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate D800
      {"\xed\xbf\xbf", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate DFFF
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above 10FFFF
      {"\xf5\x80\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},  // bad byte between good ones
  };
  for (const Case& c : cases) {
    std::string hex;
    // Lists the raw bytes as decimal numbers, for example 255 for ff, since invalid text may not
    // print. Going through unsigned char keeps bytes above 127 from showing as negative.
    for (unsigned char b : c.raw) hex += std::to_string(b) + " ";
    EXPECT_EQ(Quoted(c.raw), c.written) << "bytes " << hex;
  }
}

// An empty report string loses its key as well as its value, whereas Hops stays and is written as
// an empty array.
TEST(ResultLineTest, EmptyStringsOfTheReportAreLeftOut) {
  MtrResult onlyAddresses;
  onlyAddresses.SrcAddress = "192.0.2.1";
  onlyAddresses.DestAddress = "198.51.100.7";
  EXPECT_EQ(Marshal(onlyAddresses), R"({"SrcAddress":"192.0.2.1","DestAddress":"198.51.100.7","Hops":[]})");

  MtrResult noSource;
  noSource.NodeName = "n1";
  noSource.DestAddress = "2001:db8::1";
  EXPECT_EQ(Marshal(noSource), R"({"NodeName":"n1","DestAddress":"2001:db8::1","Hops":[]})");

  EXPECT_EQ(Marshal(MtrResult{}), R"({"Hops":[]})");
}

// Pins the order of all report strings and hop members in one text. The second hop sets no times,
// which must appear as zeros rather than vanish.
TEST(ResultLineTest, FullReportWithTwoHops) {
  MtrResult result;
  result.NodeName = "edge-ams-1";
  result.TargetNode = "core-fra-2";
  result.Operator = "Transit & Co";
  result.Timestamp = "2024-03-01 12:00:05";
  result.SrcAddress = "10.0.0.2";
  result.DestAddress = "10.0.3.9";
  result.Hops.push_back(IcmpHop{.Success = true,
                                .Address = "10.0.0.1",
                                .Host = "10.0.0.1",
                                .N = 0,
                                .TTL = 1,
                                .Snt = 10,
                                .LastTime = 412000,
                                .AvgTime = 398000,
                                .BestTime = 351224,
                                .WrstTime = 502117,
                                .Loss = RunLoss(6, 10)});
  result.Hops.push_back(
      IcmpHop{.Success = false, .Address = "???", .Host = "???", .N = 0, .TTL = 2, .Snt = 10, .Loss = RunLoss(10, 10)});
  EXPECT_EQ(Marshal(result),
            "{\"NodeName\":\"edge-ams-1\",\"TargetNode\":\"core-fra-2\",\"Operator\":\"Transit \\u0026 Co\","
            "\"Timestamp\":\"2024-03-01 12:00:05\",\"SrcAddress\":\"10.0.0.2\",\"DestAddress\":\"10.0.3.9\","
            "\"Hops\":["
            "{\"Success\":true,\"Address\":\"10.0.0.1\",\"Host\":\"10.0.0.1\",\"N\":0,\"TTL\":1,\"Snt\":10,"
            "\"LastTime\":412000,\"AvgTime\":398000,\"BestTime\":351224,\"WrstTime\":502117,\"Loss\":60.000004},"
            "{\"Success\":false,\"Address\":\"???\",\"Host\":\"???\",\"N\":0,\"TTL\":2,\"Snt\":10,"
            "\"LastTime\":0,\"AvgTime\":0,\"BestTime\":0,\"WrstTime\":0,\"Loss\":100}"
            "]}");
}

// tcp and udp lines name the probes right after the destination; an icmp
// line is the same bytes whatever Port holds.
TEST(ResultLineTest, ProtocolAndPortOnlyOnTcpAndUdpLines) {
  struct Case {
    ProbeProtocol protocol;
    int64_t port;
    const char* line;
  };
  const Case cases[] = {
      {ProbeProtocol::kTcp, 443,
       R"({"NodeName":"n1","SrcAddress":"10.0.0.2","DestAddress":"10.0.3.9","Protocol":"tcp","Port":443,"Hops":[]})"},
      {ProbeProtocol::kUdp, 33434,
       R"({"NodeName":"n1","SrcAddress":"10.0.0.2","DestAddress":"10.0.3.9","Protocol":"udp","Port":33434,"Hops":[]})"},
      {ProbeProtocol::kIcmp, 0, R"({"NodeName":"n1","SrcAddress":"10.0.0.2","DestAddress":"10.0.3.9","Hops":[]})"},
      {ProbeProtocol::kIcmp, 443, R"({"NodeName":"n1","SrcAddress":"10.0.0.2","DestAddress":"10.0.3.9","Hops":[]})"},
  };
  // The other fields are the same in each case, so a difference between lines can come only from
  // Protocol and Port. The two icmp cases expect identical text for ports 0 and 443.
  for (const Case& c : cases) {
    MtrResult result;
    result.NodeName = "n1";
    result.SrcAddress = "10.0.0.2";
    result.DestAddress = "10.0.3.9";
    result.Protocol = c.protocol;
    result.Port = c.port;
    EXPECT_EQ(Marshal(result), c.line);
  }
  // Even with no destination text, the probes are still named.
  MtrResult bare;
  bare.Protocol = ProbeProtocol::kTcp;
  bare.Port = 8443;
  bare.Hops.push_back(IcmpHop{.Address = "???", .Host = "???", .TTL = 1, .Snt = 1, .Loss = 100});
  EXPECT_EQ(Marshal(bare), R"({"Protocol":"tcp","Port":8443,"Hops":[{"Success":false,"Address":"???","Host":"???",)"
                           R"("N":0,"TTL":1,"Snt":1,"LastTime":0,"AvgTime":0,"BestTime":0,"WrstTime":0,"Loss":100}]})");
}

// Hops follow the opposite rule to the report's own strings: empty text, zero and false are all
// written, so each hop has the same set of keys.
TEST(ResultLineTest, HopWritesEveryMemberEvenWhenEmpty) {
  MtrResult result;
  result.Hops.push_back(IcmpHop{});
  EXPECT_EQ(Marshal(result), R"({"Hops":[{"Success":false,"Address":"","Host":"","N":0,"TTL":0,"Snt":0,)"
                             R"("LastTime":0,"AvgTime":0,"BestTime":0,"WrstTime":0,"Loss":0}]})");
}

// The largest int64_t has more digits than a double can hold, so a detour through floating point
// would change it to 9223372036854775808. Negative values must pass through without being clamped.
TEST(ResultLineTest, IntegersAtTheirLimits) {
  MtrResult result;
  result.Hops.push_back(IcmpHop{.Address = "",
                                .Host = "",
                                .N = -1,
                                .TTL = -30,
                                .Snt = std::numeric_limits<int64_t>::max(),
                                .LastTime = std::numeric_limits<int64_t>::min(),
                                .AvgTime = -1000,
                                .BestTime = 7,
                                .WrstTime = 1234567890123});
  EXPECT_EQ(Marshal(result),
            R"({"Hops":[{"Success":false,"Address":"","Host":"","N":-1,"TTL":-30,"Snt":9223372036854775807,)"
            R"("LastTime":-9223372036854775808,"AvgTime":-1000,"BestTime":7,"WrstTime":1234567890123,"Loss":0}]})");
}

TEST(ResultLineTest, LinesReadBackAsTheSameValues) {
  MtrResult result;
  // The length 31 counts the whole text including the embedded zero byte and the final exclamation
  // mark. It has to change with the literal: too small cuts the text, too large reads past its
  // end.
  result.NodeName = std::string("tab\there \"q\" back\\slash \x01 nul\x00!", 31);
  result.TargetNode = "Zürich <b> & \xe2\x80\xa8 end";
  // The one value here that cannot survive the trip: the byte ff returns as U+FFFD, so Operator is
  // compared with a literal below instead of with the input.
  result.Operator =
      "bad\xff"
      "byte";
  result.Timestamp = "2024-03-01 12:00:05";
  // Left empty so that its key must be missing from the parsed object; the default protocol
  // likewise leaves out Protocol and Port.
  result.SrcAddress = "";
  result.DestAddress = "2001:db8::9";
  for (int ttl = 1; ttl <= 3; ++ttl) {
    // The second hop alone is unsuccessful, so a reader or writer that mixes up hops is noticed.
    // Loss runs through one, two and three thirds, two of which are inexact.
    result.Hops.push_back(IcmpHop{.Success = ttl != 2,
                                  .Address = "2001:db8::" + std::to_string(ttl),
                                  .Host = "2001:db8::" + std::to_string(ttl),
                                  .TTL = ttl,
                                  .Snt = 3,
                                  .LastTime = -ttl * 1000,
                                  .Loss = RunLoss(ttl, 3)});
  }
  // 1e-7 is written with an exponent, which checks that a JSON parser accepts that form too.
  result.Hops.push_back(IcmpHop{.Address = "", .Host = "", .TTL = 4, .Loss = 1e-7f});
  std::string line = Marshal(result);
  // A report has to stay on one line, or a reader that splits the output at newlines would see it
  // as pieces.
  ASSERT_EQ(line.find('\n'), std::string::npos);

  // parse throws on malformed JSON, which fails the test before any value is compared.
  nlohmann::json parsed = nlohmann::json::parse(line);
  ASSERT_TRUE(parsed.is_object());
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the order itself is checked by the exact-text tests.
  EXPECT_EQ(keys, (std::vector<std::string>{"DestAddress", "Hops", "NodeName", "Operator", "TargetNode", "Timestamp"}));
  EXPECT_EQ(parsed["NodeName"].get<std::string>(), result.NodeName);
  EXPECT_EQ(parsed["TargetNode"].get<std::string>(), result.TargetNode);
  EXPECT_EQ(parsed["Operator"].get<std::string>(),
            "bad\xef\xbf\xbd"
            "byte");
  EXPECT_EQ(parsed["Timestamp"].get<std::string>(), result.Timestamp);
  EXPECT_EQ(parsed["DestAddress"].get<std::string>(), result.DestAddress);
  // Has to stop the test on a mismatch, since the loop below indexes the parsed array by the
  // original hop count.
  ASSERT_EQ(parsed["Hops"].size(), result.Hops.size());
  for (size_t i = 0; i < result.Hops.size(); ++i) {
    const nlohmann::json& hop = parsed["Hops"][i];
    const IcmpHop& want = result.Hops[i];
    // The lookups by name below would not notice an extra member, so the count is checked
    // separately.
    EXPECT_EQ(hop.size(), 11u);
    EXPECT_EQ(hop["Success"].get<bool>(), want.Success);
    EXPECT_EQ(hop["Address"].get<std::string>(), want.Address);
    EXPECT_EQ(hop["Host"].get<std::string>(), want.Host);
    EXPECT_EQ(hop["N"].get<int64_t>(), want.N);
    EXPECT_EQ(hop["TTL"].get<int64_t>(), want.TTL);
    EXPECT_EQ(hop["Snt"].get<int64_t>(), want.Snt);
    EXPECT_EQ(hop["LastTime"].get<int64_t>(), want.LastTime);
    EXPECT_EQ(hop["WrstTime"].get<int64_t>(), want.WrstTime);
    // Read back as a double and narrowed, the text must give the same float.
    EXPECT_EQ(static_cast<float>(hop["Loss"].get<double>()), want.Loss) << "hop " << i;
  }
}

}  // namespace
