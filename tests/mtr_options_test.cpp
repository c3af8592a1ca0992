// The run options' accessors: a zero field reads as its default, anything
// else (negative values included) reads as set.
#include <gtest/gtest.h>

#include "run/types.h"

namespace {

TEST(MtrOptions, ZeroFieldsReadAsDefaults) {
  MtrOptions options;
  EXPECT_EQ(options.MaxHops(), 30);
  EXPECT_EQ(options.TimeoutMs(), 800);
  EXPECT_EQ(options.SntSize(), 10);
  // The defaults are now stored; a copy carries them.
  MtrOptions copy = options;
  EXPECT_EQ(copy.MaxHops(), 30);
  EXPECT_EQ(copy.TimeoutMs(), 800);
  EXPECT_EQ(copy.SntSize(), 10);
}

TEST(MtrOptions, SetValuesReadBackUnchanged) {
  MtrOptions options;
  options.SetMaxHops(-5);
  options.SetTimeoutMs(-1);
  options.SetSntSize(3);
  EXPECT_EQ(options.MaxHops(), -5);
  EXPECT_EQ(options.TimeoutMs(), -1);
  EXPECT_EQ(options.SntSize(), 3);
  EXPECT_EQ(options.MaxHops(), -5);
}

TEST(MtrOptions, SettingZeroSelectsTheDefaultAgain) {
  MtrOptions options;
  options.SetMaxHops(7);
  options.SetTimeoutMs(7);
  options.SetSntSize(7);
  options.SetMaxHops(0);
  options.SetTimeoutMs(0);
  options.SetSntSize(0);
  EXPECT_EQ(options.MaxHops(), 30);
  EXPECT_EQ(options.TimeoutMs(), 800);
  EXPECT_EQ(options.SntSize(), 10);
}

}  // namespace
