#include "src/metrics/scores.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "lib/base/testing/files.h"

namespace tolm::metrics {
namespace {

TEST(ContributionScore, ShareOfTheAvailableSpace) {
  base::testing::TempDir dir{"tolm-contribution"};
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  const double available = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  ASSERT_GT(available, 0);
  struct Case {
    double share;  // of the available space; < 0: a data location that does not exist
    float score;
  };
  const Case cases[] = {{0, 0}, {0.3, 40}, {0.75, 100}, {2, 100}, {-1, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    const uint64_t offer = c.share < 0 ? 1 : static_cast<uint64_t>(available * c.share);
    const std::string location = c.share < 0 ? dir.path().string() + "/missing" : dir.path().string();
    installScoreSources({[offer] { return offer; }, [location] { return location; }, nullptr, nullptr});
    // The file system may change a little between the two queries.
    EXPECT_NEAR(CalculateContributionScore().second, c.score, 0.5);
  }
  installScoreSources({[] { return uint64_t(0); }, [] { return std::string(); }, nullptr, nullptr});
  EXPECT_EQ(CalculateContributionScore(), std::make_pair(0.0f, 0.0f));
  installScoreSources({});
}

}  // namespace
}  // namespace tolm::metrics
