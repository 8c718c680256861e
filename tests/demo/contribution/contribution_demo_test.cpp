// The demo's scenario on the devnet's own user node, which runs in contribution mode: it signs in
// at the fakes' identity provider and starts its planes from the platform's swarm answer, so the
// super nodes it trusts come from that answer alone (its super-node configuration is empty).
// scripts/demo --contribution must end with status 0 after a workspace, an upload and a download
// compared byte for byte with the upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;

TEST(ContributionDemo, StoresAndReadsBackAFile) {
  harness::AgentOptions o;
  o.binary = "/bin/bash";
  o.args = {TOLM_DEMO_SCRIPT, "--contribution", TOLM_BUILD_DIR};
  auto demo = harness::AgentProcess::start(o);
  ASSERT_TRUE(demo) << demo.error().text();
  auto status = (*demo)->wait(std::chrono::minutes(13));
  if (!status) status = (*demo)->stop(15, std::chrono::seconds(60));
  const std::string out = (*demo)->stdoutText();
  ASSERT_EQ(status, 0) << out << (*demo)->stderrText();
  EXPECT_THAT(out, HasSubstr("user node in contribution mode"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("-> POST /configuration")));
  for (const char* step : {"-> POST /workspaces", "-> POST /tasks", "the downloaded file equals the uploaded one",
                           "== done: every step succeeded"}) {
    EXPECT_THAT(out, HasSubstr(step));
  }
}

}  // namespace
