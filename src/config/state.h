// The process-wide configuration records and the agent's home directory.
//
// `AgentConfig` and `TolmAgentConfig` are filled by the start-up before any background activity
// runs; afterwards the settings routes may change the data location. Readers get a copy taken
// under a shared lock, writers replace or edit under the exclusive lock, so no reader sees a torn
// record. Every function is thread-safe.
#pragma once

#include <functional>
#include <string>

#include "lib/base/error.h"
#include "src/config/config.h"

namespace tolm::config {

AgentConfigStruct AgentConfig();
void setAgentConfig(AgentConfigStruct config);
// Edits the live record under its lock.
void updateAgentConfig(const std::function<void(AgentConfigStruct&)>& edit);

TolmAgentConfigStruct TolmAgentConfig();
void setTolmAgentConfig(TolmAgentConfigStruct config);

// The agent's home directory: the TOLM_HOME setting when given, else the user's home directory
// ($HOME) followed by "/.tolm". Empty until `SetTolmPathVariable` succeeded.
std::string TolmPath();

// Sets `TolmPath`; fails when the home directory cannot be determined.
base::Result<void> SetTolmPathVariable();

// True when the live record's log level reads, ignoring letter case, as "debug".
bool IsDebugLogLevel();

// Empties both records and `TolmPath`. For tests.
void resetStateForTesting();

}  // namespace tolm::config
