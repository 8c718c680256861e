// The actions of the `version` and `config` commands. Each prints to standard output and either
// returns (exit status 0) or ends the process: status 1 for a missing or invalid configuration
// file where `config validate` checks it, status 2 (abort, the error on standard error) for
// other failures.
#pragma once

#include <string>

namespace tolm::cmd {

void printVersion();
void configShow();
void configValidate();
// A host that is neither an IP address nor a domain name is refused on standard output with
// status 1, before anything is printed.
void configShowCpMaddrs(const std::string& host);
void configShowDpMaddrs(const std::string& host);
void configClear();
void configInit(const std::string& nodeClass, const std::string& dataLocation, const std::string& logLevel);
void configGenSwarmKey();

}  // namespace tolm::cmd
