// The node's three health scores, computed afresh at every call: contribution (the share of the
// data location's free space that the node offers), performance (processor, memory and the
// measured internet speeds) and green (the data location's drive type times the rating of the
// country of the node's public address). Single-precision values.
//
// The contribution score is computed here. The performance and green scores need the speed test,
// the host and drive inventories and the geo-IP lookup; until their computations are installed,
// they tell what holds without them: performance -1 and green the fallback 12 ("Default" country
// rating times the "HDD" drive rating), each with the reason. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::metrics {

// A score and, when it could not be computed as intended, why (the value is still served).
struct Score {
  float value = 0;
  std::optional<base::Error> error;
};

// (percent, score): percent = offered bytes / bytes available at the data location x 100;
// score = 100 from 75 percent up, else percent / 0.75. Without an offer both are 0; with an offer
// and no available space (or a failing query) both are 100.
std::pair<float, float> CalculateContributionScore();
Score CalculatePeformanceScore();
// The green score's geo-IP lookup ends with `ctx`.
Score CaculateGreenScore(const base::Context& ctx);

struct ScoreSources {
  std::function<uint64_t()> claimedContributedSpace;  // offered bytes; default 0
  std::function<std::string()> dataLocation;         // default ""
  std::function<Score()> performance;
  std::function<Score(const base::Context&)> green;
};
void installScoreSources(ScoreSources sources);

}  // namespace tolm::metrics
