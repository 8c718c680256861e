/*
 * Carries out the `version` and `config` commands once the command line has been checked, printing
 * results on standard output. The address commands validate the configuration file first, then
 * read the loaded configuration and hand one plane's fields to a shared printer. Failures either
 * abort with the error or exit with status 1, so a function that returns has succeeded.
 */
#include "src/cmd/commands.h"

#include <iostream>

#include "lib/base/format.h"
#include "src/config/addresses.h"
#include "src/config/files.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/env/exit.h"

namespace tolm::cmd {
namespace {

// Flushes at once, so a message is out before an abort or exit that follows it.
void print(std::string_view text) { std::cout << text << std::flush; }

struct PlaneFields {
  std::optional<std::string> address;
  std::optional<int64_t> port;
  std::optional<std::string> key;
  std::optional<std::string> nodeId;
};

// Checks the fields in the order listed and names the first one missing, with the plane as prefix:
// "controlplane" and "nodeid" give 'controlplanenodeid'.
void printPlaneMaddr(const std::string& host, std::string_view plane, const PlaneFields& f) {
  const char* names[] = {"listenaddress", "listentcpport1", "privatekey", "nodeid"};
  // The listen address and the key are required but do not appear in the printed address, which
  // uses `host`, the port and the node id.
  const bool present[] = {f.address.has_value(), f.port.has_value(), f.key.has_value(), f.nodeId.has_value()};
  for (size_t i = 0; i < 4; ++i) {
    if (!present[i]) env::abortWith(base::sprintf("Missing configuration field: '%s%s'", plane, names[i]));
  }
  auto target = config::multiaddrHostOf(host);
  if (!target) {
    print(target.error().text() + "\n");
    env::exitProcess(1);
  }
  print(config::GenerateP2pMultiAddr(target->protocol, target->address, "tcp", *f.port, "", *f.nodeId) + "\n");
}

}  // namespace

void printVersion() { print(std::string(env::AgentVersion) + "\n"); }

void configShow() {
  if (auto r = config::SetTolmPathVariable(); !r) {
    print("Error when setting TolmPath variable\n");
    env::abortWith(r.error());
  }
  std::string path;
  auto text = config::GetConfigAsString(path);
  if (!text) {
    print("Error when attempting to get the configuration as a string\n");
    env::abortWith(text.error());
  }
  print(base::sprintf("Current Tolm configuration stored in %s :\n\n", path));
  // Masking comes last before printing, so private keys show as "********".
  print(config::maskSecrets(*text) + "\n");
}

void configValidate() {
  config::ValidateConfigFile();
  print("Configuration is valid!\n");
}

void configShowCpMaddrs(const std::string& host) {
  // Must run before the configuration is read: a missing or invalid file ends the process here.
  config::ValidateConfigFile();
  auto c = config::AgentConfig();
  printPlaneMaddr(host, "controlplane",
                  {c.ControlPlaneListenAddress, c.ControlPlaneListenTcpPort1, c.ControlPlanePrivateKey,
                   c.ControlPlaneNodeId});
}

void configShowDpMaddrs(const std::string& host) {
  config::ValidateConfigFile();
  auto c = config::AgentConfig();
  printPlaneMaddr(host, "dataplane",
                  {c.DataPlaneListenAddress, c.DataPlaneListenTcpPort1, c.DataPlanePrivateKey, c.DataPlaneNodeId});
}

void configClear() {
  if (auto r = config::Clear(); !r) {
    print("Error when attempting to remove the configuration\n");
    env::abortWith(r.error());
  }
}

void configInit(const std::string& nodeClass, const std::string& dataLocation, const std::string& logLevel) {
  config::AgentConfigStruct overrides;
  if (!nodeClass.empty()) overrides.Class = nodeClass;
  if (!dataLocation.empty()) overrides.DataLocation = dataLocation;
  if (!logLevel.empty()) overrides.LogLevel = logLevel;
  config::GenerateNewConfigurationAndSaveIt(overrides);
  print("Generated and saved a new configuration!\n");
}

void configGenSwarmKey() {
  auto key = config::GenerateLibP2pSwarmKey();
  if (!key) env::abortWith(key.error());
  print(*key + "\n");
}

}  // namespace tolm::cmd
