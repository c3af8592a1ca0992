// Outside texts made safe for the diagnostic log: line breaks and other
// control bytes become escapes, everything else stays as it was.
#include <gtest/gtest.h>

#include <string>

#include "base/log_escape.h"

namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string logged;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeForLogTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLogTest, Escapes) { EXPECT_EQ(EscapeForLog(GetParam().text), GetParam().logged); }

INSTANTIATE_TEST_SUITE_P(
    Log, EscapeForLogTest,
    ::testing::Values(EscapeCase{"PlainTextUnchanged", "node-7 10.0.0.1 [x] {y}", "node-7 10.0.0.1 [x] {y}"},
                      EscapeCase{"ForgedEntry", "bad\n2026/12/15 03:22:47 Start Server\r\n",
                                 "bad\\n2026/12/15 03:22:47 Start Server\\r\\n"},
                      EscapeCase{"TabKept", "a\tb", "a\tb"},
                      EscapeCase{"NulAndEscapeAsHex", std::string("a\0b\x1b[2Kc", 8), "a\\x00b\\x1b[2Kc"},
                      EscapeCase{"LastControlByteAndDel", "\x1f\x7f", "\\x1f\\x7f"},
                      // A backslash is not escaped: the log need not be reversible, only
                      // one line per entry.
                      EscapeCase{"BackslashKept", "a\\nb", "a\\nb"},
                      EscapeCase{"Utf8Kept", "n\xC5\x93ud-\xC3\xA9t\xC3\xA9 \xff",
                                 "n\xC5\x93ud-\xC3\xA9t\xC3\xA9 \xff"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

}  // namespace
