// The command line of `tolm-agent`: the command tree, its flags and argument rules.
#pragma once

namespace tolm::cmd {

// Runs the command tree on the process arguments and returns the exit status (the daemon and
// the failing commands end the process themselves). A command-line error prints the framework's
// report and usage on standard error, then the error text on standard output without a line
// break, and gives status 1.
int Execute(int argc, char** argv);

}  // namespace tolm::cmd
