// Ending the process from the command line and the start-up. Both flush standard output first,
// so that what a command printed before failing is not lost, and end the process at once without
// running destructors (background activities may still be running).
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace tolm::env {

// An unrecoverable failure: writes "panic: <text>" and a line break to the standard error stream
// and ends the process with exit status 2.
[[noreturn]] void abortWith(std::string_view text);
[[noreturn]] void abortWith(const base::Error& error);

// Ends the process with `status` after flushing standard output and standard error.
[[noreturn]] void exitProcess(int status);

}  // namespace tolm::env
