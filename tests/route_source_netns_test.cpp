// labels: netns
// The routing table's source for a destination, asked on sockets kept open
// between questions, in the test network's source namespace where two
// destinations are routed from two different addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probing/route_source.h"
#include "support/subprocess.h"
#include "support/testnet.h"

namespace {

class RouteAskerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.error();
    // DST4_2 and DST6_2 leave from the source's second address.
    Route({"ip", "route", "add", net_.Addr("DST4_2") + "/32", "via", net_.Addr("HOP1_4"), "src", net_.Addr("SRC4_2")});
    Route({"ip", "-6", "route", "add", net_.Addr("DST6_2") + "/128", "via", net_.Addr("HOP1_6"), "src",
           net_.Addr("SRC6_2")});
    Route({"ip", "route", "add", "unreachable", net_.Addr("UNROUTED4") + "/32"});
  }

  void Route(const std::vector<std::string>& argv) {
    SubprocessOptions options;
    options.argv = net_.ExecArgv("src", argv);
    Result<SubprocessResult> run = RunSubprocess(options);
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_TRUE(run.value().ExitedWith(0)) << run.value().stderrText;
  }

  static IpAddress Address(const std::string& text) { return ParseIpAddress(text).value(); }

  TestNet net_;
};

// One socket per family answers question after question, each with the
// source of its own route: a connection left in place would keep the
// first question's source for the next.
TEST_F(RouteAskerTest, EachQuestionGetsItsOwnRoutesSource) {
  const std::vector<std::pair<std::string, std::string>> questions = {
      {"DST4", "SRC4"}, {"DST4_2", "SRC4_2"}, {"DST4", "SRC4"},     {"DST6_2", "SRC6_2"},
      {"DST6", "SRC6"}, {"DST6_2", "SRC6_2"}, {"DST4_2", "SRC4_2"},
  };
  ASSERT_TRUE(
      net_.InSource([&] {
            RouteAsker asker;
            for (const auto& [destination, source] : questions) {
              Result<IpAddress> routed = asker.Ask(Address(net_.Addr(destination)), 443);
              ASSERT_TRUE(routed.ok()) << destination << ": " << routed.error().message();
              EXPECT_EQ(FormatIpAddress(routed.value()), net_.Addr(source)) << destination;
            }
            // An unrouted destination fails in the dialer's words, and
            // the next question is answered again.
            Result<IpAddress> unrouted = asker.Ask(Address(net_.Addr("UNROUTED4")), 443);
            ASSERT_FALSE(unrouted.ok());
            EXPECT_EQ(unrouted.error().message().rfind("dial udp " + net_.Addr("UNROUTED4") + ":443: connect: ", 0), 0u)
                << unrouted.error().message();
            Result<IpAddress> after = asker.Ask(Address(net_.Addr("DST4_2")), 443);
            ASSERT_TRUE(after.ok());
            EXPECT_EQ(FormatIpAddress(after.value()), net_.Addr("SRC4_2"));
          })
          .ok());
}

}  // namespace
