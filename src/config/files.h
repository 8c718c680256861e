// Reading and writing the configuration files under `TolmPath`, and the entry points that the
// command line and the start-up call.
//
// Functions returning a Result report failures to the caller. The entry points named like
// `LoadValidateFillSave` end the process on failure instead: with exit status 2 and the error on
// the standard error stream ("abort"), or with status 1 where the command line says so. They run
// on the start-up thread before any background activity, and write the process-wide records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/config/config.h"

namespace tolm::config {

inline constexpr std::string_view kConfigFileName = "config.yaml";
inline constexpr std::string_view kTolmConfigFileName = "tolmconfig.yaml";

// `SetTolmPathVariable`, then creates `TolmPath` (mode 0750, with parents). Aborts on failure.
void validateTolmPath();
base::Result<void> ensureTolmPath();

// Reads and parses "config.yaml" at `path` into `into`; fields missing from the file stay.
base::Result<void> loadConfigFile(const std::string& path, AgentConfigStruct& into);

// Writes the record as YAML to `path`, replacing the file as a whole (a reader never sees a
// half-written file). The file is left with mode 0600 even when it existed with a wider mode.
base::Result<void> WriteConfigFile(const std::string& path, const AgentConfigStruct& config);

// The start-up load: read (or start empty), apply overrides when `save` is on, complete, validate,
// write back, apply overrides for this run when `save` is off, check the node-class token, delete
// stale content-repository files. Leaves the result in `AgentConfig`. A listen port that is busy is
// 0 in `AgentConfig` for this run; the file keeps the configured port.
base::Result<void> loadValidateFillSave(std::string_view token, const std::optional<AgentConfigStruct>& overrides,
                                        bool save);
[[noreturn]] void abortOnFailure(const base::Error& error);
void LoadValidateFillSave(std::string_view token, const std::optional<AgentConfigStruct>& overrides, bool save);

// The check of `config validate`: the file as stored, without completion, overrides or token
// check. Ends the process with status 1 when the file is missing or breaks a rule; aborts when it
// cannot be read or parsed. Leaves the file's record, as stored, in `AgentConfig`.
void ValidateConfigFile();

// `config init`: new keys, defaults, overrides, validation, file written over any existing one.
base::Result<void> generateNewConfigurationAndSaveIt(const AgentConfigStruct& overrides);
void GenerateNewConfigurationAndSaveIt(const AgentConfigStruct& overrides);

// Reads "tolmconfig.yaml" into `TolmAgentConfig`. Aborts when it is missing, unreadable or invalid.
base::Result<void> loadTolmConfigFile();
void LoadTolmConfigFile();

// Removes `path`; a missing file is no error; any other failure logs and aborts.
void deleteFileIfExistAndPanicOnFailure(const std::string& path);

// Removes "config.yaml" (a missing file is an error).
base::Result<void> Clear();

// The whole text of "config.yaml" under `TolmPath`. `path` is set to the file's path, also on failure.
base::Result<std::string> GetConfigAsString(std::string& path);

}  // namespace tolm::config
