// The agent's logging set-up, run once at start-up after the configuration is loaded: the
// rotated file "<home>/logs/agent.log" and the console become every logger's outputs, the
// agent's and the networking libraries' loggers get their levels, and standard error moves into
// "<home>/logs/agent-panics.log" so that abort reports are kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolm::misc {

// The configuration values the set-up reads (the config module passes them in).
struct LogConfig {
  std::filesystem::path tolmPath;      // the agent's home directory
  std::string loglevel = "info";       // validated level name, any letter case
  std::string tolmnetloglevel = "error";  // level of the networking libraries' loggers
  uint64_t logrotationsize = 100;      // megabytes
  int logrotationdays = 30;
  // For tests: rotate at this many bytes instead; the console stream instead of standard output.
  uint64_t rotationBytesForTesting = 0;
  std::FILE* console = nullptr;
};

// The loggers of the networking libraries whose level follows `tolmnetloglevel`, in order.
extern const std::string_view kNetworkLoggerNames[32];

// Makes `fd` the process's standard error (descriptor 2); FATAL through "agent:cmd" on failure.
void redirectStderr(int fd);

// Sets up logging as described above. `consoleAtInfo`: the console shows INFO and above (the
// daemon) instead of ERROR and above (contribution mode). `redirect` receives the opened panics
// log; by default it is redirectStderr. Failures to open the panics log are FATAL.
void initLog(bool consoleAtInfo, const LogConfig& config, const std::function<void(int fd)>& redirect = {});

}  // namespace tolm::misc
