// Runs a host command such as `df` or `lspci` without a shell and collects its output.
//
// The program is found on PATH; the arguments reach it as given (no shell sees them). Standard
// output (and, when asked, standard error on the same pipe) is collected up to `maxOutput`
// bytes; a command that writes more is killed and reported. Standard input is /dev/null.
// Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace hoststats {

struct CommandOptions {
  bool mergeStderr = false;        // standard error joins standard output
  size_t maxOutput = 1024 * 1024;  // bytes kept at most
};

// The output of a command that ran and exited with status 0. A command that cannot be started
// ("exec: \"df\": executable file not found in $PATH"), that exits with another status ("exit
// status 1"), that is ended by a signal, that writes more than `maxOutput` bytes or that is still
// running when `ctx` is done (it is then killed) is an error.
base::Result<std::string> runCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                                     const CommandOptions& options = {});

}  // namespace hoststats
