/*
 * Runs real commands through runCommand and checks their text or error. The cases cover argument
 * passing, a missing program, a failing status, the output limit and the joining of standard
 * error. They need printf, sh and yes on PATH.
 */
#include "lib/hoststats/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hoststats {
namespace {

using ::testing::HasSubstr;

TEST(RunCommand, ArgumentsReachTheProgramUnchangedAndWithoutAShell) {
  // printf reuses its format for each further argument, so every bar marks the end of one argument
  // as it arrived.
  auto out = runCommand(base::Context::background(), {"printf", "%s|", "a b", "$(id)", ";ls"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "a b|$(id)|;ls|");
}

TEST(RunCommand, FailuresSayWhatHappened) {
  const base::Context bg = base::Context::background();
  auto missing = runCommand(bg, {"tolm-no-such-command"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("executable file not found"));

  // The output written before the failure is dropped; only the status is reported.
  auto status = runCommand(bg, {"sh", "-c", "echo partial; exit 3"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "exit status 3");

  CommandOptions small;
  small.maxOutput = 100;
  // yes never ends by itself, so a return at all shows that it was stopped.
  auto big = runCommand(bg, {"yes"}, small);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().text(), HasSubstr("larger than 100 bytes"));
}

TEST(RunCommand, StandardErrorJoinsOnlyWhenAsked) {
  const base::Context bg = base::Context::background();
  auto apart = runCommand(bg, {"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(apart);
  EXPECT_EQ(*apart, "out\n");
  CommandOptions merged;
  merged.mergeStderr = true;
  auto both = runCommand(bg, {"sh", "-c", "echo out; echo err >&2"}, merged);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, "out\nerr\n");
}

}  // namespace
}  // namespace hoststats
