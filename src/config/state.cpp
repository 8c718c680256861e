/*
 * Keeps two configuration records and a path in file-level variables behind one reader-writer
 * mutex. Getters return copies under the shared lock, and setters take the exclusive lock. The
 * path stays empty until it is worked out from the environment.
 */
#include "src/config/state.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "src/env/env.h"

namespace tolm::config {
namespace {

std::shared_mutex stateMutex;
AgentConfigStruct agentConfig;          // GUARDED_BY(stateMutex)
TolmAgentConfigStruct tolmAgentConfig;  // GUARDED_BY(stateMutex)
std::string tolmPath;                   // GUARDED_BY(stateMutex)

}  // namespace

AgentConfigStruct AgentConfig() {
  std::shared_lock lock(stateMutex);
  return agentConfig;
}

void setAgentConfig(AgentConfigStruct config) {
  std::unique_lock lock(stateMutex);
  agentConfig = std::move(config);
}

void updateAgentConfig(const std::function<void(AgentConfigStruct&)>& edit) {
  // The callback runs while the exclusive lock is held. It must not call the functions of this
  // file that lock, because std::shared_mutex is not recursive.
  std::unique_lock lock(stateMutex);
  edit(agentConfig);
}

TolmAgentConfigStruct TolmAgentConfig() {
  std::shared_lock lock(stateMutex);
  return tolmAgentConfig;
}

void setTolmAgentConfig(TolmAgentConfigStruct config) {
  std::unique_lock lock(stateMutex);
  tolmAgentConfig = std::move(config);
}

std::string TolmPath() {
  std::shared_lock lock(stateMutex);
  return tolmPath;
}

base::Result<void> SetTolmPathVariable() {
  std::string path = env::tolmHomeSetting();
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::fail("$HOME is not defined");
    path = std::string(home) + "/.tolm";
  }
  // Taken only after the environment is read, so a failure leaves the old path in place.
  std::unique_lock lock(stateMutex);
  tolmPath = std::move(path);
  return base::ok();
}

bool IsDebugLogLevel() { return IsDebugLogLevel(AgentConfig()); }

void resetStateForTesting() {
  std::unique_lock lock(stateMutex);
  agentConfig = {};
  tolmAgentConfig = {};
  tolmPath.clear();
}

}  // namespace tolm::config
