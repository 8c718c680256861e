#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/api/tolmplatformv2/api.h"
#include "src/api/tolmplatformv2/api_testing.h"
#include "tests/fakes/platformv2/platformv2.h"
#include "tests/fakes/service/operation_checks.h"

namespace tolm::tolmplatformv2 {
namespace {

class PlatformV2Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    auto c = NewClientWithResponses(fake.platformUrl() + "/v2");
    ASSERT_TRUE(c);
    client.emplace(std::move(*c));
  }
  fakes::FakePlatformV2 fake;
  std::optional<ClientWithResponses> client;
  base::Context ctx = base::Context::background();
};

TEST_F(PlatformV2Client, EveryOperationSendsItsRequestAndDecodesItsAnswers) {
  for (const auto& c : testing::operationCases()) fakes::checkOperationCase(c, *client, fake, "/v2");
}

}  // namespace
}  // namespace tolm::tolmplatformv2
