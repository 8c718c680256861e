// The agent's configuration files: "config.yaml" (`AgentConfigStruct`), read, completed with
// defaults, validated and written back at every start, and "tolmconfig.yaml"
// (`TolmAgentConfigStruct`), the super-node lists and swarm key that storage and super nodes read.
// Also the node classes, the node-class token check and the agent's home directory `TolmPath`.
//
// The functions here work on the records they are given and return errors; the process-wide
// records and the aborting entry points of the command line and start-up are in state.h and
// files.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolm::config {

// Every field is optional: absent, or holding a value. The YAML key is the field name in lower case.
struct AgentConfigStruct {
  std::optional<std::string> Class;
  std::optional<std::string> ControlPlaneListenAddress;
  std::optional<int64_t> ControlPlaneListenTcpPort1;
  std::optional<std::string> ControlPlanePrivateKey;
  std::optional<std::string> ControlPlaneNodeId;
  std::optional<std::string> DataPlaneListenAddress;
  std::optional<int64_t> DataPlaneListenTcpPort1;
  std::optional<std::string> DataPlanePrivateKey;
  std::optional<std::string> DataPlaneNodeId;
  std::optional<int64_t> PeerSelectionTimeout;
  std::optional<std::string> LogLevel;
  std::optional<int64_t> LogRotationSize;
  std::optional<int64_t> LogRotationDays;
  std::optional<std::string> DataLocation;
  std::optional<bool> ForceLimitedConnectivity;
  std::optional<bool> EnableDataRepair;
  std::optional<std::string> TolmNetLogLevel;
  std::optional<std::string> ProfilingToken;

  bool operator==(const AgentConfigStruct&) const = default;
};

// "tolmconfig.yaml": read only, never written by the agent.
struct TolmAgentConfigStruct {
  std::vector<std::string> ControlPlaneSuperNodes;
  std::vector<std::string> DataPlaneSuperNodes;
  std::string DataPlaneSwarmKey;

  bool operator==(const TolmAgentConfigStruct&) const = default;
};

// The YAML keys of "config.yaml", in the order in which the file is written.
inline constexpr std::string_view kConfigKeys[] = {
    "class",
    "controlplanelistenaddress",
    "controlplanelistentcpport1",
    "controlplaneprivatekey",
    "controlplanenodeid",
    "dataplanelistenaddress",
    "dataplanelistentcpport1",
    "dataplaneprivatekey",
    "dataplanenodeid",
    "peerselectiontimeout",
    "loglevel",
    "logrotationsize",
    "logrotationdays",
    "datalocation",
    "forcelimitedconnectivity",
    "enabledatarepair",
    "tolmnetloglevel",
    "profilingtoken",
};

// Keys whose values `config show` never prints.
inline constexpr std::string_view kSecretConfigKeys[] = {"controlplaneprivatekey", "dataplaneprivatekey",
                                                         "profilingtoken"};

// Defaults of the fields that completion fills.
inline constexpr std::string_view kDefaultClass = "user";
inline constexpr std::string_view kDefaultListenAddress = "0.0.0.0";
inline constexpr int64_t kDefaultControlPlanePort = 4443;
inline constexpr int64_t kDefaultDataPlanePort = 4001;
inline constexpr int64_t kDefaultPeerSelectionTimeout = 2;
inline constexpr std::string_view kDefaultLogLevel = "INFO";
inline constexpr int64_t kDefaultLogRotationSize = 20;
inline constexpr int64_t kDefaultLogRotationDays = 1;
inline constexpr std::string_view kDefaultTolmNetLogLevel = "INFO";

// --- Node classes ---

// Each valid class and its kind: "consumer", "user", "provider" -> "User"; "storage", "super" -> "Tolm".
const std::map<std::string, std::string, std::less<>>& NodeClassKinds();
// The classes run by the network operator.
inline constexpr std::string_view TolmNodeClasses[] = {"storage", "super"};
// Every class, in the order consumer, user, provider, storage, super.
inline constexpr std::string_view AllNodeClasses[] = {"consumer", "user", "provider", "storage", "super"};

bool isTolmNodeClass(std::string_view nodeClass);
// True when the record's class is present and one of `TolmNodeClasses`.
bool isTolmNodeClass(const AgentConfigStruct& config);

// --- YAML ---

// Parses the text of "config.yaml". Unknown keys are ignored; keys are matched exactly. Fields
// missing from the text (or null) are left as they are in `into`. Fails on YAML that is not a
// mapping, whose values do not have the field's type, or whose texts are not UTF-8 (the file is
// written back, and such a text could not be written as it was read).
base::Result<void> parseConfigYaml(std::string_view text, AgentConfigStruct& into);
// The YAML text of the record: all 18 keys in table order, absent fields as null.
std::string serializeConfigYaml(const AgentConfigStruct& config);

base::Result<TolmAgentConfigStruct> parseTolmConfigYaml(std::string_view text);

// The file's text with the values of the secret keys replaced by `kSecretMask`. Everything else
// is kept as written.
inline constexpr std::string_view kSecretMask = "\"********\"";
std::string maskSecrets(std::string_view fileText);

// --- Completion, overrides, validation ---

// Fills every absent field with its default, in table order; key pairs are generated only for a
// plane that has neither key nor node id. `tolmPath` is the default data location. Fails only
// when key generation fails.
base::Result<void> applyDefaultValuesToMissingFields(AgentConfigStruct& config, std::string_view tolmPath);

// Copies the present fields among Class, both listen addresses and ports, PeerSelectionTimeout,
// LogLevel, LogRotationSize, LogRotationDays and DataLocation.
void applyOverrideConfig(AgentConfigStruct& config, const AgentConfigStruct& overrides);

// Checks the rules in order and returns the first broken one. Absent fields are not checked.
// For classes other than storage and super, a listen port that cannot be opened is set to 0.
base::Result<void> validateFields(AgentConfigStruct& config);

// For storage and super nodes, `token` must equal the expected node-class token (the
// TOLM_NODE_CLASS_TOKEN setting); other classes ignore it.
base::Result<void> validateTolmNodeClassIfNecessary(const AgentConfigStruct& config, std::string_view token);

// Opens and closes a TCP listener on all interfaces at `port`. Port 0 always passes.
bool checkPortAvailable(int64_t port);

// True for the dotted IPv4 form and the IPv4-mapped IPv6 form.
bool isIPv4Address(std::string_view text);

// The default record of `config init`: new key pairs for both planes, the table's defaults, data
// location `tolmPath`; validated.
base::Result<AgentConfigStruct> generateDefaultConfiguration(std::string_view tolmPath);

// True when the log level reads, ignoring letter case, as "debug".
bool IsDebugLogLevel(const AgentConfigStruct& config);

}  // namespace tolm::config
