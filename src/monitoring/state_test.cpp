/*
 * Checks the derivation of the storage status, its pausing and the masking of user ids. The
 * statuses are globals shared by the tests, so those that touch them reset them before and after.
 */
#include "src/monitoring/state.h"

#include <gtest/gtest.h>

namespace tolm::monitoring {
namespace {

TEST(StorageStatus, DerivedFromComponents) {
  struct Case {
    std::string_view mutableLayer, controlPlane, dataPlane, speedtest;
    bool forced;
    std::string_view want;
  };
  // The first two rows show that two idle planes win over everything else; the last two show that
  // without a READY mutable layer the result stays STARTING, even with all others READY.
  const Case cases[] = {
      {READY, IDLE, IDLE, READY, false, IDLE},
      {STARTING, IDLE, IDLE, IDLE, false, IDLE},
      {READY, READY, READY, STARTING, false, READY_LIMITED},
      {READY, READY, READY, READY, true, READY_LIMITED},
      {READY, READY, READY, READY, false, READY},
      {READY, STARTING, IDLE, IDLE, false, READY_LIMITED},
      {INIT, STARTING, IDLE, IDLE, false, STARTING},
      {STARTING, READY, READY, READY, false, STARTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mutableLayer) + " " + std::string(c.controlPlane) + " " + std::string(c.dataPlane) +
                 " " + std::string(c.speedtest) + (c.forced ? " forced" : ""));
    resetForTesting();
    installStatusInputs({[&] { return c.forced; }, [] { return std::string("auth0|0123456789"); }});
    MutableLayerStatus.set(c.mutableLayer);
    ControlPlaneStatus.set(c.controlPlane);
    DataPlaneStatus.set(c.dataPlane);
    SpeedtestStatus.set(c.speedtest);
    UpdateStorageStatus();
    EXPECT_EQ(GetStorageStatus(), c.want);
  }
  // Also removes the installed callback, which refers to the local table of cases.
  resetForTesting();
}

TEST(StorageStatus, PausedDerivationKeepsTheStatus) {
  resetForTesting();
  SetStorageStatus(STARTING);
  SelfMonitoringPaused = true;
  MutableLayerStatus.set(READY);
  ControlPlaneStatus.set(READY);
  DataPlaneStatus.set(READY);
  SpeedtestStatus.set(READY);
  UpdateStorageStatus();
  EXPECT_EQ(GetStorageStatus(), STARTING);
  // Clearing the flag does not recompute anything; the status changes with the next update.
  SelfMonitoringPaused = false;
  UpdateStorageStatus();
  EXPECT_EQ(GetStorageStatus(), READY);
  resetForTesting();
}

TEST(StorageStatus, AnonymizeString) {
  EXPECT_EQ(anonymizeString(""), "");
  EXPECT_EQ(anonymizeString("abcdef"), "abcdef");
  EXPECT_EQ(anonymizeString("abcdefg"), "abc*efg");
  // 16 bytes: 3 kept, 10 stars, 3 kept.
  EXPECT_EQ(anonymizeString("auth0|0123456789"), "aut**********789");
}

}  // namespace
}  // namespace tolm::monitoring
