/*
 * Checks admission to the offer and the disks, the upload quota, the queue hand-over and the
 * increaser's timing. The fixture replaces the free-space query with a map and uses a scripted
 * platform whose received requests the tests inspect. Tests of the increaser run it on a thread of
 * its own and move a manual clock, while waits inside the queue still pass in real time. The space
 * figures and the pending count are shared by the whole process, so each test starts by setting
 * them again.
 */
#include "src/contentnode/contribution/contribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/base/clock.h"
#include "src/contentnode/contribution/space.h"
#include "src/mutable/devices.h"
#include "src/mutable/fixture_test.h"

namespace tolm::contribution {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int64_t kMiB = int64_t(1) << 20;

// Measures real time with steady_clock, because base::clock() may be a manual clock that stands
// still. The condition is tried at least once, even with a zero timeout.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Contribution : public mutablelayer::MutableTest {
 protected:
  void SetUp() override {
    MutableTest::SetUp();
    configure("user");
    mutablelayer::SetCurrentIdentity("user-1", "");
    mutablelayer::SetCurrentUserAccountID("acct-1");
    contribute::setContributedSpaceForTesting(0, 0);
    resetForTesting();
    // The lambda captures the fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    setFreeSpaceForTesting([this](const std::string& path) -> std::optional<uint64_t> {
      std::lock_guard lock(freeMu_);
      auto it = free_.find(path);
      // A path absent from the map acts as a file system that cannot be queried.
      if (it == free_.end()) return std::nullopt;
      return it->second;
    });
    // Plenty of room on both disks, so that only the offer limits a test that does not lower these
    // figures.
    setFree(1ull << 40, 1ull << 40);
  }
  void TearDown() override {
    setFreeSpaceForTesting(nullptr);
    base::setClockForTesting(nullptr);
    mutablelayer::SetCurrentIdentity("", "");
    mutablelayer::SetCurrentUserAccountID("");
    contribute::setContributedSpaceForTesting(0, 0);
  }

  void configure(const std::string& nodeClass) {
    config::AgentConfigStruct c;
    c.Class = nodeClass;
    c.DataLocation = "/data";
    config::setAgentConfig(c);
  }
  // Free bytes of the home's file system (TolmPath, empty in these tests) and the data location's.
  void setFree(uint64_t home, uint64_t data) {
    std::lock_guard lock(freeMu_);
    free_[""] = home;
    free_["/data"] = data;
  }
  // Picks out the updates of this device's record, so that other requests do not disturb the
  // counts.
  std::vector<fakes::ReceivedRequest> contributionReports() const {
    std::vector<fakes::ReceivedRequest> out;
    for (auto& r : platform.received()) {
      if (r.method == "PATCH" && r.rawPath == "/v1/users/user-1/devices/machine-1") out.push_back(r);
    }
    return out;
  }
  void createDevice() {
    mutablelayer::Device d;
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(mutablelayer::CreateDevice(ctx, "user-1", d));
  }

  std::mutex freeMu_;
  std::map<std::string, uint64_t> free_;  // guarded by freeMu_
};

TEST_F(Contribution, PinningNeedsRoomInTheOfferAndOnBothDisks) {
  // Leaves exactly 1 MiB of the offer: one byte more no longer fits.
  contribute::setContributedSpaceForTesting(10 * kGiB, 10 * kGiB - kMiB);
  EXPECT_TRUE(UserCanPin(kMiB)) << "a block that fills the offer exactly";
  EXPECT_FALSE(UserCanPin(kMiB + 1));

  // Storage and super nodes: the disk alone, with a byte to spare, on the smaller of the two.
  for (const char* nodeClass : {"storage", "super"}) {
    SCOPED_TRACE(nodeClass);
    configure(nodeClass);
    // With an offer of zero, a block can be accepted only if the offer is not consulted for these
    // classes.
    contribute::setContributedSpaceForTesting(0, 0);
    setFree(100, 1000);
    EXPECT_FALSE(UserCanPin(100));
    EXPECT_TRUE(UserCanPin(99));
    setFree(1000, 100);
    EXPECT_FALSE(UserCanPin(100));
    EXPECT_TRUE(UserCanPin(99));
  }
  // A file system that cannot be asked has no room.
  {
    std::lock_guard lock(freeMu_);
    free_.erase("/data");
  }
  EXPECT_FALSE(UserCanPin(1));

  // A user node's disk counts too.
  configure("user");
  contribute::setContributedSpaceForTesting(10 * kGiB, 0);
  // The offer is ample, so the home's 50 bytes decide: 50 is refused because the size must stay
  // below the free space, and 49 passes.
  setFree(50, 1000);
  EXPECT_FALSE(UserCanPin(50));
  EXPECT_TRUE(UserCanPin(49));
}

// Sizes a peer declares near INT64_MAX are too large, never a sum that wraps around.
TEST_F(Contribution, DeclaredSizesThatOverflowAreTooLarge) {
  // With 10 bytes used, the first two sizes overflow the sum. The third adds up to exactly
  // INT64_MAX, which fits the type but exceeds the 10 GiB offer.
  contribute::setContributedSpaceForTesting(10 * kGiB, 10);
  setFree(uint64_t(INT64_MAX), uint64_t(INT64_MAX));
  for (int64_t size : {INT64_MAX, INT64_MAX - 5, INT64_MAX - 10}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(UserCanPin(size));
  }
  // One byte is left: used plus 1 gives INT64_MAX, equal to the offer, without overflow.
  contribute::setContributedSpaceForTesting(uint64_t(INT64_MAX), INT64_MAX - 1);
  EXPECT_FALSE(UserCanPin(INT64_MAX));
  EXPECT_TRUE(UserCanPin(1)) << "an offer filled to its last byte";
  EXPECT_TRUE(IncreaseEffectiveContributedSpace(ctx, INT64_MAX).error().is(ErrContributionFull));
}

TEST_F(Contribution, PinnedBytesNotYetReportedCountAgainstTheOffer) {
  contribute::setContributedSpaceForTesting(100, 0);
  // Sent from another thread, since the call blocks until a value is taken; no increaser runs
  // here, so the test itself is the receiver.
  auto sent = std::async(std::launch::async, [&] { return reportPinnedBlock(ctx, 60); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout) << "the queue has no buffer";
  auto got = ContributionIncrements().receive(ctx, 10s);
  ASSERT_EQ(got, 60);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(pendingContribution(), 60);
  // Nothing is effective yet, but 60 bytes are pending: 60 + 41 passes the offer of 100, while 60
  // + 40 fills it.
  EXPECT_FALSE(UserCanPin(41));
  EXPECT_TRUE(UserCanPin(40));

  // A sender that gives up hands nothing over and counts nothing.
  base::CancelScope scope(ctx, 100ms);
  EXPECT_FALSE(reportPinnedBlock(scope.ctx, 5));
  EXPECT_EQ(pendingContribution(), 60);
  // The withdrawn 5 must not remain in the slot for a later receiver.
  EXPECT_FALSE(ContributionIncrements().receive(ctx, 50ms));
}

TEST_F(Contribution, UploadsStayWithinTheQuota) {
  platform.setQuota("acct-1", 1);
  const auto stored = [&](int64_t bytes) {
    platform.clearScript();
    platform.script("GET", "/v1/dataAccounting/acct-1",
                    {.body = R"({"owningAccountId":"acct-1","storageSize":)" + std::to_string(bytes) + R"(,"timeStamp":0})"},
                    true);
  };
  // 100 bytes below 1 GiB (1073741824), the quota set above, so 100 more fit and 101 do not.
  stored(1073741724);
  EXPECT_TRUE(UserCanUpload(ctx, 100));
  EXPECT_FALSE(UserCanUpload(ctx, 101));
  // A negative size counts as zero, which leaves the whole GiB.
  stored(-5);
  EXPECT_TRUE(UserCanUpload(ctx, uint64_t(kGiB)));
  EXPECT_FALSE(UserCanUpload(ctx, uint64_t(kGiB) + 1));

  // An answer without the available storage, a failing platform, no account: refused.
  platform.script("GET", "/v1/accountQuota/availableStorage/acct-1", {.body = R"({"timeStamp":1})"});
  EXPECT_FALSE(UserCanUpload(ctx, 1));
  platform.script("GET", "/v1/accountQuota/availableStorage/acct-1", {.status = 500, .body = "not json"}, true);
  EXPECT_FALSE(UserCanUpload(ctx, 1));
  platform.clearScript();
  mutablelayer::SetCurrentUserAccountID("");
  platform.clearReceived();
  EXPECT_FALSE(UserCanUpload(ctx, 1));
  // The missing account id is noticed before any request is sent.
  EXPECT_TRUE(platform.received().empty());
}

TEST_F(Contribution, IncreasesAreReportedWithinTheOffer) {
  createDevice();
  contribute::setContributedSpaceForTesting(100, 40);
  ASSERT_TRUE(IncreaseEffectiveContributedSpace(ctx, 60));
  EXPECT_EQ(contribute::EffectiveContributedSpace(), 100);
  auto reports = contributionReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reports[0].body)["increaseEffectiveContributionSize"], 60);

  // The offer is full after 40 + 60, so this is refused locally and the platform still has one
  // report.
  auto full = IncreaseEffectiveContributedSpace(ctx, 1);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrContributionFull));
  EXPECT_EQ(full.error().text(), "no more available space - all contributed space is occupied");
  EXPECT_EQ(contributionReports().size(), 1u);

  // A refusal of the platform leaves the figure as it was.
  contribute::setContributedSpaceForTesting(1000, 100);
  platform.script("PATCH", "/v1/users/user-1/devices/machine-1", {.status = 404, .body = R"({"code":404,"message":"no"})"});
  EXPECT_FALSE(IncreaseEffectiveContributedSpace(ctx, 5));
  EXPECT_EQ(contribute::EffectiveContributedSpace(), 100);

  configure("storage");
  platform.clearReceived();
  // Far above the offer of 1000, yet it succeeds because the node class is checked first.
  EXPECT_TRUE(IncreaseEffectiveContributedSpace(ctx, 1'000'000));
  EXPECT_TRUE(platform.received().empty());
}

TEST_F(Contribution, TheIncreaserReportsSumsAtMostEveryTenSeconds) {
  createDevice();
  contribute::setContributedSpaceForTesting(1000, 0);
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  base::CancelScope scope(ctx);
  std::thread increaser([&] { StartBackgroundContributionIncreaser(scope.ctx); });

  // Returns once the loop has taken the value. The loop has noted its start time by then, so the
  // advances below count in full.
  ASSERT_TRUE(reportPinnedBlock(ctx, 5));
  ASSERT_TRUE(reportPinnedBlock(ctx, 7));
  clock.advance(5s);
  ASSERT_TRUE(reportPinnedBlock(ctx, 0));  // the loop has looked again: nothing is due before 10 s
  EXPECT_TRUE(contributionReports().empty());
  // 11 seconds since the start in all, past the limit of 10; the report carries 5 + 7 = 12.
  clock.advance(6s);
  ASSERT_TRUE(waitFor([&] { return contributionReports().size() == 1; }));
  EXPECT_EQ(nlohmann::json::parse(contributionReports()[0].body)["increaseEffectiveContributionSize"], 12);
  // The platform receives the request before the local figures change, so these need a wait of
  // their own.
  ASSERT_TRUE(waitFor([] { return contribute::EffectiveContributedSpace() == 12 && pendingContribution() == 0; }));

  // A refused report keeps its sum, which grows and is retried more than 10 s later.
  platform.script("PATCH", "/v1/users/user-1/devices/machine-1", {.status = 400, .body = R"({"code":400,"message":"no"})"});
  ASSERT_TRUE(reportPinnedBlock(ctx, 12));
  clock.advance(11s);
  ASSERT_TRUE(waitFor([&] { return contributionReports().size() == 2; }));
  // Taken only after the refused attempt has ended and renewed its time, so the next 11 seconds
  // count from that attempt.
  ASSERT_TRUE(reportPinnedBlock(ctx, 8));
  EXPECT_EQ(pendingContribution(), 20);
  // 12 reported and 20 pending leave 968 of 1000, so 969 is refused.
  EXPECT_FALSE(UserCanPin(1000 - 12 - 20 + 1)) << "the unreported sum counts against the offer";
  clock.advance(11s);
  ASSERT_TRUE(waitFor([&] { return contributionReports().size() == 3; }));
  EXPECT_EQ(nlohmann::json::parse(contributionReports()[2].body)["increaseEffectiveContributionSize"], 20);
  ASSERT_TRUE(waitFor([] { return contribute::EffectiveContributedSpace() == 32; }));

  scope.cancel();
  // Joined before the test ends, because the thread uses the local clock and scope.
  increaser.join();
}

TEST_F(Contribution, StorageNodesReportNothing) {
  configure("storage");
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  base::CancelScope scope(ctx);
  std::thread increaser([&] { StartBackgroundContributionIncreaser(scope.ctx); });
  ASSERT_TRUE(reportPinnedBlock(ctx, 5));
  clock.advance(11s);
  // The increase succeeds without a request, and the loop lowers the pending count as after a real
  // report.
  ASSERT_TRUE(waitFor([] { return pendingContribution() == 0; })) << "the batch counts as reported";
  EXPECT_TRUE(contributionReports().empty());
  scope.cancel();
  increaser.join();
}

}  // namespace
}  // namespace tolm::contribution
