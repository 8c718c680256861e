// Where the node-class token and the profiling credential come from besides their flags, so that
// an operator need not put them on the command line, which every local user can read
// (/proc/<pid>/cmdline): a file that only the agent's user may read (`--token-file`,
// `--pprof-file`), or the agent's environment (TOLM_TOKEN, TOLM_PPROF), which other users cannot
// read either. The flag itself still works and wins, then the file, then the environment.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tolm::cmd {

inline constexpr const char* kTokenVariable = "TOLM_TOKEN";
inline constexpr const char* kPprofVariable = "TOLM_PPROF";

// The secret held by the file at `path`, without the line break and white space at its end. The
// file must be a regular file of the running user that neither its group nor others may read or
// write (mode 0600 or 0400); anything else is refused with an error that says what to change.
base::Result<std::string> readSecretFile(const std::string& path);

// The offered secret: `flag` when given, else the file's (`file` when given), else the
// environment variable's. The variable is removed from the environment once read, so that no
// program the agent starts inherits it.
base::Result<std::string> offeredSecret(const std::string& flag, const std::string& file, const char* variable);

}  // namespace tolm::cmd
