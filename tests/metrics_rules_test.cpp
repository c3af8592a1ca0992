// The shipped alert rules pass promtool's check, and promtool's unit tests
// (tests/data/hopvane.rules.test.yml) show each alert firing and the
// look-alike cases where it stays quiet.
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace {

SubprocessResult Promtool(const std::vector<std::string>& args) {
  SubprocessOptions options;
  options.argv = {"promtool"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.workingDir = HOPVANE_SOURCE_DIR;
  Result<SubprocessResult> result = RunSubprocess(options);
  EXPECT_TRUE(result.ok()) << result.error().message();
  return result.ok() ? result.value() : SubprocessResult{};
}

TEST(MetricsRulesTest, RulesPassPromtoolCheck) {
  SubprocessResult checked = Promtool({"check", "rules", "dist/hopvane.rules.yml"});
  EXPECT_TRUE(checked.ExitedWith(0)) << checked.stdoutText << checked.stderrText;
  EXPECT_NE(checked.stdoutText.find("SUCCESS: 15 rules found"), std::string::npos) << checked.stdoutText;
}

TEST(MetricsRulesTest, EveryAlertFiresAndStaysQuietAsItsUnitTestsSay) {
  SubprocessResult tested = Promtool({"test", "rules", "tests/data/hopvane.rules.test.yml"});
  EXPECT_TRUE(tested.ExitedWith(0)) << tested.stdoutText << tested.stderrText;
  EXPECT_NE(tested.stdoutText.find("SUCCESS"), std::string::npos) << tested.stdoutText;
}

}  // namespace
