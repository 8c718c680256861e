// Run parameters of the agent process: its version, the start time, the host's machine id, the
// always-on feature switches, and the deployment settings read from `TOLM_...` environment
// variables. Values set once during start-up and read afterwards; every accessor is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::env {

// The agent's version text, printed by `tolm-agent version`.
inline constexpr std::string_view AgentVersion = "1.19.2";

// DAG objects are written as protobuf messages while this is on (it always is).
inline constexpr bool UseProtobufDags = true;

// The time the start-up began; zero before it is set.
std::chrono::system_clock::time_point AgentStartTime();
void setAgentStartTime(std::chrono::system_clock::time_point t);

// The host's machine id, empty until `InitializeMachineID` ran.
std::string MachineID();
void setMachineIDForTesting(std::string id);

// Reads the machine id from "/var/lib/dbus/machine-id", else "/etc/machine-id" (trimmed). When
// neither can be read, writes a FATAL line to standard output and ends the process with status 1.
void InitializeMachineID();

// --- Deployment settings (environment variables; see the README's settings table) ---

// The value of the setting `name`, or `fallback` when it is unset or empty.
std::string setting(const char* name, std::string_view fallback = "");
// A TCP port setting: `fallback` when unset, empty, or not a number from 0 to 65535.
uint16_t portSetting(const char* name, uint16_t fallback);

// TOLM_NODE_CLASS_TOKEN: the node-class token that storage and super nodes must be given.
// Empty when unset, in which case no token is accepted.
std::string expectedNodeClassToken();

// TOLM_PROFILING_TOKEN: the credential that enables the profiling server. Empty when unset.
std::string expectedProfilingToken();

// TOLM_IDENTITY_PROVIDER_HOST as a base URL without a trailing "/": "https://<host>", or the
// setting as given when it names its own scheme ("http://127.0.0.1:8900" for a provider on the
// test machine). The same base followed by "/" is the issuer that bearer tokens must name.
std::string identityProviderUrl();

// TOLM_HOME: the agent's home directory; when unset or empty it is "$HOME/.tolm".
std::string tolmHomeSetting();

// True when `offered` equals `expected` and both are exactly 64 characters long. The characters
// are compared in constant time, so the comparison tells nothing about how much of a guess matched.
bool credentialMatches(std::string_view offered, std::string_view expected);

// The system's text of an errno value in lower case, as error texts spell it
// ("no such file or directory").
std::string errnoText(int err);

}  // namespace tolm::env
