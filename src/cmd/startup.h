// Start-up and shutdown of the agent process: the daemon (`startDaemonForeground`) and
// contribution mode (`startAgentContribute`). Both run the common sequence, which loads the
// configuration, reads the machine id and sets up logging, then hand over to the later
// subsystems through `StartupHooks`, wait for SIGINT or SIGTERM and run `onExit`.
//
// The hooks are how the subsystems above this one take part in the start-up without this folder
// linking them: each is installed once before `Execute` runs (by main or a test) and called on
// the start-up thread. A hook left empty does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/config/config.h"

namespace tolm::cmd {

struct StartupHooks {
  // Common sequence after the logging set-up (platform health, analytics, storage status, local
  // stores, speed test, working directories).
  std::function<void()> initSubsystems;
  // Storage and super nodes, before "tolmconfig.yaml" is read (the storage status becomes
  // "STARTING"), and once it is read (both planes and the reporters start).
  std::function<void()> tolmNodeStarting;
  std::function<void()> startTolmNode;
  // User, consumer and provider nodes: reports, task loop, reporters.
  std::function<void()> startUserNode;
  // Daemon only, after "Agent started in": the data-accounting check.
  std::function<void()> afterDaemonStart;
  // Contribution mode: sign-in, swarm start and device registration (each aborts on failure).
  std::function<void(uint64_t gigabytes)> startContribution;
  // The two planes, installed by the planes' own subsystems: each runs its plane's start and
  // returns; the caller chooses the thread. Unset: the plane does not start.
  std::function<void(const std::vector<std::string>& bootstrap, const std::string& swarmKey)> startContentNode;
  std::function<void(const std::vector<std::string>& bootstrap, bool asBootstrapNode)> startControlPlane;
  // Opens the local API's listeners; the stop signal is awaited after it returns.
  std::function<void()> openListeners;
  // Shutdown of the two planes: true when the plane was running and stopped, false when it never
  // started, an error when its stop failed.
  std::function<base::Result<bool>()> shutDownContentNode;
  std::function<base::Result<bool>()> shutDownControlPlane;
  // Starts the profiling server in the background when an offered credential matches.
  std::function<void()> serveProfiling;
};

void installStartupHooks(StartupHooks hooks);
const StartupHooks& startupHooks();

// The daemon: never returns; ends the process with status 0 after a stop signal.
[[noreturn]] void startDaemonForeground(const std::string& token,
                                        const std::optional<config::AgentConfigStruct>& overrides, bool save);

// Contribution mode with the offered gigabytes (at least 5): never returns.
[[noreturn]] void startAgentContribute(uint64_t gigabytes);

// Configuration, machine id and logging; then `initSubsystems` and the class's branch.
void initPackagesSequential(const std::string& token, const std::optional<config::AgentConfigStruct>& overrides,
                            bool save, bool consoleAtInfo);

// Checks an offered profiling credential (constant time, against the TOLM_PROFILING_TOKEN
// setting): empty does nothing, a wrong one is logged, a matching one runs `serveProfiling`, which
// starts its server in the background and returns.
void startProfiling(const std::string& offer);

// Opens the listeners, takes over SIGINT and SIGTERM, waits for one and runs `onExit`.
[[noreturn]] void initApiServer();

// Prints the clean-up lines, shuts both planes down, flushes the logs and ends the process with
// status 0. A plane is reported shut down only when it was running and its stop succeeded.
// Further stop signals are ignored.
[[noreturn]] void onExit();

}  // namespace tolm::cmd
