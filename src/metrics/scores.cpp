/*
 * Computes the contribution score from the installed sources and the file system, and passes the
 * other two on to their sources or to fixed fallbacks. Each call copies the sources under the lock
 * and runs them after releasing it, so a slow source does not hold up an installation.
 */
#include "src/metrics/scores.h"

#include <sys/statvfs.h>

#include <mutex>

namespace tolm::metrics {
namespace {

std::mutex mu_;
ScoreSources sources_;  // guarded by mu_

ScoreSources sources() {
  std::lock_guard lock(mu_);
  return sources_;
}

}  // namespace

void installScoreSources(ScoreSources s) {
  std::lock_guard lock(mu_);
  sources_ = std::move(s);
}

std::pair<float, float> CalculateContributionScore() {
  const ScoreSources s = sources();
  const uint64_t claimed = s.claimedContributedSpace ? s.claimedContributedSpace() : 0;
  const std::string location = s.dataLocation ? s.dataLocation() : "";
  // A failing query counts as no space available.
  struct statvfs st {};
  double available = 0;
  if (!location.empty() && ::statvfs(location.c_str(), &st) == 0) {
    available = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
  }
  // Tested before the space, so no offer scores 0 even when the query failed.
  if (claimed == 0) return {0.0f, 0.0f};
  // An offer with no free space left offers all there is.
  if (available <= 0) return {100.0f, 100.0f};
  const float percent = static_cast<float>(static_cast<double>(claimed) / available * 100.0);
  // 30 percent gives 30 / 0.75 = 40, and both branches meet at 100 for 75 percent.
  const float score = percent >= 75.0f ? 100.0f : percent / 0.75f;
  return {percent, score};
}

Score CalculatePeformanceScore() {
  const ScoreSources s = sources();
  if (s.performance) return s.performance();
  return Score{-1.0f, base::Error("LatestTolmAgentSpeedTestResult is not initialized")};
}

Score CaculateGreenScore(const base::Context& ctx) {
  const ScoreSources s = sources();
  if (s.green) return s.green(ctx);
  return Score{12.0f, base::Error("LatestTolmAgentSpeedTestResult is not initialized")};
}

}  // namespace tolm::metrics
