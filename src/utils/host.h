// Host CPU and memory figures, for diagnostic log lines. Read from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::utils {

struct CpuUsage {
  std::string modelName;
  std::string vendorId;
  int32_t cores = 0;
  double mhz = 0;
  double percent = 0;  // busy percentage of all CPUs over the interval, 2 decimals
};

// Blocks for `interval` (through base::clock()) measuring the busy share of all CPUs; with
// `withDescription` also the first CPU's description. Failures are logged through
// "agent:utils" and returned; a host without CPUs gives "no cpu?".
base::Result<CpuUsage> RetrieveCpuUsage(std::chrono::nanoseconds interval, bool withDescription);

struct MemUsage {
  double totalGiB = 0;
  double availableGiB = 0;
  double usedGiB = 0;
  double usedPercent = 0;
  double freeGiB = 0;
};

// Memory of the host in GiB (bytes / 2^30). A failure is logged at Error and returned.
base::Result<MemUsage> RetrieveMemUsage();

// Starts a background measurement (CPU over 1 second, host memory, this process's allocation
// figures) that logs two Debug lines under `label` with the context's trace id, and returns at
// once: true when it started. One runs at a time: while one runs, and while the "agent:utils"
// logger is above Debug, a call starts nothing. The measurement stops early, without logging,
// when the process shuts down.
bool DisplayCpuAndMemUsage(const base::Context& ctx, std::string_view label);

}  // namespace tolm::utils
