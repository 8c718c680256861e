// The profiling server: started when an offered credential matches, it serves the process's own
// runtime pages under "/debug/pprof/" on 127.0.0.1 only. A second start while one serves fails
// to bind and logs "profiling serve cannot start (maybe duplicate)".
#pragma once

#include <cstdint>

#include "lib/base/error.h"

namespace tolm::cmd {

// Starts the server in the background on 127.0.0.1:`port` (0 picks one) and returns the bound
// port; logs "Starting profiling [OK]" once it listens, or the failure line.
base::Result<uint16_t> startProfilingServer(uint16_t port);

}  // namespace tolm::cmd
