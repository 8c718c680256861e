// The performance and green health scores, computed afresh at every call (the contribution score
// lives with the metrics). The local API serves them through metrics::installScoreSources.
//
// Performance: (CPU tier + memory tier + download tier + upload tier) x 2.5 from the host's
// processors and memory and the latest speed-test result; -1 with the reason when one of them is
// missing. Green: the drive-type score of the disk holding the data location ("HDD" 3, "SSD" 7,
// "NVME" 10) times the country score of the node's public address; with an error it still gives
// a fallback: 12 when the drive is unknown, drive score x 4 when the country is. Every threshold
// is a strict "below". Host figures come from `hostRoot` (a fixture tree in tests), the device
// from `df -- <DataLocation>`.
//
// The scores' slow inputs are kept for kScoreInputsTtl: the drive score of the data location's
// disk (a `df` run and the block-device inventory), by location, the country score of the speed
// test's address (a geo-IP lookup), by address, and the host's processor and memory tiers.
// Their failures are kept too, apart from a computation that ran past kScoreInputTimeout. A
// computation is the input's, not its caller's: a caller that leaves returns at once and the
// computation goes on and is kept, so no number of callers, leaving or not, makes the node run
// `df` or ask the geo-IP service more than once per input and period; callers that come while
// an input is computed wait for that one computation. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/hoststats/hoststats.h"
#include "src/metrics/scores.h"

namespace tolm::health {

// Where /proc and /sys are read from ("/" unless a test points it at a fixture tree).
void setHostRootForTesting(std::string root);

inline constexpr std::chrono::minutes kScoreInputsTtl{10};
// How long one computation of a slow input may take; callers that leave do not end it.
inline constexpr std::chrono::seconds kScoreInputTimeout{30};
// Forgets the kept inputs (tests that change the disk or the address between calls).
void resetScoreInputsForTesting();

int32_t cpuTier(double averageGHz);
int32_t memoryTier(uint64_t totalBytes);
int32_t speedTier(double megabitsPerSecond);
// The country table; a code not in it scores the "Default" 4.
int32_t countryScore(std::string_view code);
inline constexpr int32_t kDefaultCountryScore = 4;
inline constexpr int32_t kHddScore = 3;
inline constexpr int32_t kSsdScore = 7;
inline constexpr int32_t kNvmeScore = 10;

// The first field of the second line of `df` output: the file system's source device.
base::Result<std::string> parseDfOutput(std::string_view output);
// Runs `df -- <path>` (no shell) and parses its output.
base::Result<std::string> getVolumeName(const base::Context& ctx, const std::string& path);
// The source device of the data location; "DataLocation Value is Empty" without one.
base::Result<std::string> getDevicePath(const base::Context& ctx);
// The drive score of the disk whose first partition (in inventory order) named inside `device`.
base::Result<int32_t> driveTypeScore(const std::vector<hoststats::BlockDevice>& disks, std::string_view device);
// The same over this host's inventory; an inventory failure is printed on standard output and
// counts as an empty inventory.
base::Result<int32_t> getDriveTypeScore(std::string_view device);
// The country score of the latest speed test's client address (kept, see above).
base::Result<int32_t> getCountryScore(const base::Context& ctx);
// The drive score of the data location's disk: getDevicePath, then getDriveTypeScore (kept).
base::Result<int32_t> getDataDriveScore(const base::Context& ctx);

metrics::Score CalculatePeformanceScore();
// The lookup of the country ends with `ctx` (and the lookup's own time limit).
metrics::Score CaculateGreenScore(const base::Context& ctx);

}  // namespace tolm::health
