// The demo's scenario on a local network of agents: scripts/demo run against this build, which
// must end with status 0 after printing every step, the byte comparison of the download among
// them. The script stops the network and the user node itself on every way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;

TEST(Demo, RunsEveryStepThroughTheRestApi) {
  harness::AgentOptions o;
  o.binary = "/bin/bash";
  o.args = {TOLM_DEMO_SCRIPT, TOLM_BUILD_DIR};
  auto demo = harness::AgentProcess::start(o);
  ASSERT_TRUE(demo) << demo.error().text();
  // Well under the test's timeout: the network's start, the planes' start and the upload.
  auto status = (*demo)->wait(std::chrono::minutes(13));
  if (!status) status = (*demo)->stop(15, std::chrono::seconds(60));
  const std::string out = (*demo)->stdoutText();
  ASSERT_EQ(status, 0) << out << (*demo)->stderrText();
  for (const char* step : {"-> POST /configuration", "-> POST /workspaces", "-> POST /directories", "-> POST /tasks",
                           "the downloaded file equals the uploaded one", "-> POST /move", "-> POST /untrash",
                           "-> DELETE /trash/", "== done: every step succeeded"}) {
    EXPECT_THAT(out, HasSubstr(step));
  }
}

}  // namespace
