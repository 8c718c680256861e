/*
 * Takes the agent process from configuration load to exit, leaving the subsystem work to installed
 * hooks. Both start functions record the start time, run initPackagesSequential and end in
 * initApiServer, which blocks on a semaphore until a signal handler posts it and then hands over
 * to onExit. These steps share the hook table, so installStartupHooks has to finish before a start
 * function is called.
 */
#include "src/cmd/startup.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "src/config/files.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/env/exit.h"
#include "src/misc/initlog.h"

namespace tolm::cmd {
namespace {

base::Logger& cmdLog() {
  static base::Logger& l = base::logger("agent:cmd");
  return l;
}

std::mutex hooksMutex;
StartupHooks installedHooks;  // GUARDED_BY(hooksMutex); written before the start-up runs

// Counts the stop signals not yet waited for, so one that arrives before sem_wait is kept, not
// lost.
sem_t stopSignal;

// Does nothing but post: sem_post is async-signal-safe, while logging or taking a lock here could
// deadlock.
void onStopSignal(int) { sem_post(&stopSignal); }

void call(const std::function<void()>& hook) {
  if (hook) hook();
}

void printLine(std::string_view line) { std::cout << line << '\n' << std::flush; }

std::chrono::nanoseconds sinceStart() { return std::chrono::system_clock::now() - env::AgentStartTime(); }

}  // namespace

void installStartupHooks(StartupHooks hooks) {
  std::lock_guard lock(hooksMutex);
  installedHooks = std::move(hooks);
}

// The lock covers taking the reference, not the calls made through it, so a hook may itself call
// startupHooks without deadlock. Callers read on after the lock is released, so hooks must not be
// installed during the run.
const StartupHooks& startupHooks() {
  std::lock_guard lock(hooksMutex);
  return installedHooks;
}

void startProfiling(const std::string& offer) {
  if (offer.empty()) return;
  if (!env::credentialMatches(offer, env::expectedProfilingToken())) {
    cmdLog().errorf("Cannot enable profiling wrong credentials");
    return;
  }
  call(startupHooks().serveProfiling);
}

void initPackagesSequential(const std::string& token, const std::optional<config::AgentConfigStruct>& overrides,
                            bool save, bool consoleAtInfo) {
  config::LoadValidateFillSave(token, overrides, save);
  env::InitializeMachineID();

  // A copy taken after the load: the class branch and the profiling token below use it, so later
  // changes to the configuration do not alter them.
  const config::AgentConfigStruct cfg = config::AgentConfig();
  misc::LogConfig logConfig;
  logConfig.tolmPath = config::TolmPath();
  logConfig.loglevel = cfg.LogLevel.value_or(std::string(config::kDefaultLogLevel));
  logConfig.tolmnetloglevel = cfg.TolmNetLogLevel.value_or(std::string(config::kDefaultTolmNetLogLevel));
  logConfig.logrotationsize = uint64_t(cfg.LogRotationSize.value_or(config::kDefaultLogRotationSize));
  logConfig.logrotationdays = int(cfg.LogRotationDays.value_or(config::kDefaultLogRotationDays));
  misc::initLog(consoleAtInfo, logConfig);

  const StartupHooks& hooks = startupHooks();
  call(hooks.initSubsystems);
  if (config::isTolmNodeClass(cfg)) {
    call(hooks.tolmNodeStarting);
    cmdLog().infof(
        "Tolm node detected or env.BYPASS_BOOTCYCLE set to true, retrieving configuration from local file");
    config::LoadTolmConfigFile();
    call(hooks.startTolmNode);
    startProfiling(cfg.ProfilingToken.value_or(""));
  } else {
    call(hooks.startUserNode);
    startProfiling(cfg.ProfilingToken.value_or(""));
  }
}

[[noreturn]] void startDaemonForeground(const std::string& token,
                                        const std::optional<config::AgentConfigStruct>& overrides, bool save) {
  env::setAgentStartTime(std::chrono::system_clock::now());
  initPackagesSequential(token, overrides, save, true);
  cmdLog().infof("Agent started in : %v", sinceStart());
  call(startupHooks().afterDaemonStart);
  initApiServer();
}

[[noreturn]] void startAgentContribute(uint64_t gigabytes) {
  std::cout << base::sprintf("Starting agent in contribution mode with a local device contribution of %d\n",
                             gigabytes)
            << std::flush;
  env::setAgentStartTime(std::chrono::system_clock::now());
  initPackagesSequential("", std::nullopt, false, false);
  std::cout << base::sprintf("Log file contents are accessible in %s\n", config::TolmPath() + "/logs") << std::flush;
  // Taken before the contribution hook so that the hook's work is not counted, and kept so that
  // the log and the console show the same figure.
  const auto startedIn = sinceStart();
  if (const auto& hook = startupHooks().startContribution) hook(gigabytes);
  cmdLog().infof("Agent started in : %v", startedIn);
  std::cout << base::sprintf("Agent started in : %v\n", startedIn) << std::flush;
  initApiServer();
}

[[noreturn]] void initApiServer() {
  // The stop handler goes in before the listeners open: a client that finds the socket serving
  // may send SIGTERM at once and count on the clean-up below, not on the default action.
  sem_init(&stopSignal, 0, 0);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  call(startupHooks().openListeners);
  // The handler can interrupt the wait with EINTR, in which case the next sem_wait takes the count
  // it posted and ends the loop. A signal that came while openListeners was running has already
  // raised the count to 1, so the first wait returns at once.
  while (sem_wait(&stopSignal) != 0 && errno == EINTR) {
  }
  onExit();
}

[[noreturn]] void onExit() {
  // Set before the hooks run, so that a second Ctrl+C neither ends the process nor interrupts a
  // blocking call during the clean-up.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  const StartupHooks& hooks = startupHooks();
  printLine("Executing cleanup function before exiting...");
  auto shutDown = [](const std::function<base::Result<bool>()>& hook, std::string_view name) {
    // An unset hook counts as false and is reported as not running. An error is printed and the
    // function returns normally, so a failed IPFS stop does not keep the P2P network from being
    // shut down.
    base::Result<bool> stopped = hook ? hook() : base::Result<bool>(false);
    if (!stopped) {
      printLine(base::sprintf("%s shut down failed: %v", name, stopped.error()));
    } else if (*stopped) {
      printLine(base::sprintf("%s shut down successfully.", name));
    } else {
      printLine(base::sprintf("%s was not running.", name));
    }
  };
  printLine("Shutting down IPFS service...");
  shutDown(hooks.shutDownContentNode, "IPFS service");
  printLine("Shutting down P2P network...");
  shutDown(hooks.shutDownControlPlane, "P2P network");
  printLine("Cleanup completed. Exiting program.");
  base::flushLogs();
  env::exitProcess(0);
}

}  // namespace tolm::cmd
