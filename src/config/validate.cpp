// Completion with defaults, overrides, and the validation rules of "config.yaml".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "src/config/config.h"
#include "src/config/keys.h"
#include "src/config/log.h"
#include "src/env/env.h"

namespace tolm::config {
namespace {

using detail::configLog;

// Matched without regard to case by validateFields, and printed in this order in its error
// message.
constexpr std::string_view kLogLevelNames[] = {"Debug", "Info", "Warn", "Error", "DPanic", "Panic"};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The casts to uint8_t matter: std::tolower is undefined for negative values other than EOF,
  // which a plain char above 0x7F can give. Texts of different length are unequal.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

// The map is sorted by key, so the text is "[consumer provider storage super user]", whatever the
// order of the initializer.
std::string validClassList() {
  std::string list = "[";
  bool first = true;
  for (const auto& [name, kind] : NodeClassKinds()) {
    if (!first) list += ' ';
    list += name;
    first = false;
  }
  return list + "]";
}

std::string logLevelList() {
  std::string list = "[";
  for (size_t i = 0; i < std::size(kLogLevelNames); ++i) {
    if (i) list += ' ';
    list += kLogLevelNames[i];
  }
  return list + "]";
}

// A key and its node id must be given together or not at all. With neither there is nothing to
// check and the result is ok. With both, the node id is derived again from the key and must equal
// the stored text exactly, so editing one of the two fields by hand makes the configuration fail.
base::Result<void> validateKeyPair(const std::optional<std::string>& key, const std::optional<std::string>& nodeId,
                                   bool controlPlane) {
  std::string_view plane = controlPlane ? "controlplane" : "dataplane";
  if (key && !nodeId) {
    return base::fail(base::sprintf(
        "Invalid configuration fields, '%sprivatekey' was supplied in config but not '%snodeid'. Add the "
        "corresponding '%snodeid' field or generate a new private key and node id pair",
        plane, plane, plane));
  }
  if (nodeId && !key) {
    return base::fail(base::sprintf(
        "Invalid configuration fields, '%snodeid' was supplied in config but not '%sprivatekey'. Add the "
        "corresponding '%sprivatekey' field or generate a new private key and node id pair",
        plane, plane, plane));
  }
  if (!key) return base::ok();
  // Filled by the derivation on failure, and read only then to choose between the two messages.
  KeyStep failedAt = KeyStep::Load;
  auto derived = controlPlane ? controlPlaneNodeIdOf(*key, failedAt) : dataPlaneNodeIdOf(*key, failedAt);
  if (!derived) {
    if (failedAt == KeyStep::Load) {
      return base::fail(base::sprintf("Invalid configuration, unable to load key from '%sprivatekey' field", plane));
    }
    return base::fail(base::sprintf("Invalid configuration, unable to generate node id from '%sprivatekey' field", plane));
  }
  if (*derived != *nodeId) {
    return base::fail(base::sprintf(
        "Invalid configuration, %s private key and nodeid mismatch (generated ID using private key from config is "
        "different), use valid values for the '%sprivatekey' and '%snodeid' or regenerate the key and node id",
        plane, plane, plane));
  }
  return base::ok();
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& NodeClassKinds() {
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"consumer", "User"}, {"user", "User"}, {"provider", "User"}, {"storage", "Tolm"}, {"super", "Tolm"}};
  return kinds;
}

bool isTolmNodeClass(std::string_view nodeClass) {
  return std::ranges::find(TolmNodeClasses, nodeClass) != std::end(TolmNodeClasses);
}

// A record without a class counts as not being a Tolm node, so validateFields probes its ports and
// no token is asked for.
bool isTolmNodeClass(const AgentConfigStruct& config) { return config.Class && isTolmNodeClass(*config.Class); }

bool isIPv4Address(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IN6_IS_ADDR_V4MAPPED(&v6);
  return false;
}

// Tests a port by really listening on it for a moment. Port 0 names no particular port, so it
// counts as available without a probe. The socket is closed before returning, so a true result
// does not reserve the port.
bool checkPortAvailable(int64_t port) {
  if (port == 0) return true;
  // Must come before the narrowing to uint16_t below, which would turn 65537 into 1 and probe the
  // wrong port.
  if (port < 0 || port > 65535) {
    configLog().debugf("Can't listen on port %q: %s", port, "invalid port");
    return false;
  }
  // All interfaces: the dual-stack wildcard where IPv6 exists, else the IPv4 wildcard.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  int one = 1;
  if (fd >= 0) {
    int zero = 0;
    // With IPV6_V6ONLY off, the one IPv6 socket covers IPv4 too, so a port held by an IPv4
    // listener is also found busy.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT, as after a
    // quick restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(uint16_t(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    // Reached only when no IPv6 socket could be created. A failed IPv6 bind is not tried again
    // over IPv4, since it already means that the port cannot be used.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(uint16_t(port));
      rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  if (fd >= 0 && rc == 0) rc = listen(fd, 1);
  if (fd < 0 || rc != 0) {
    // The error text is built before close(), which may overwrite errno.
    std::string err = base::sprintf("listen tcp :%d: %s", port, env::errnoText(errno));
    if (fd >= 0) close(fd);
    configLog().debugf("Can't listen on port %q: %s", port, err);
    return false;
  }
  if (close(fd) != 0) {
    configLog().debugf("Couldn't stop listening on port %q: %s", port, env::errnoText(errno));
    return false;
  }
  configLog().debugf("TCP Port %q is available", port);
  return true;
}

// Fills only what is unset, so values from the file or from overrides applied earlier are kept.
// The two ports are the exception: a stored 0 also counts as missing and becomes the default port.
// The record is changed in place, so when key generation fails the fields set before that point
// keep their new values.
base::Result<void> applyDefaultValuesToMissingFields(AgentConfigStruct& c, std::string_view tolmPath) {
  if (!c.Class) c.Class = std::string(kDefaultClass);
  if (!c.ControlPlaneListenAddress) c.ControlPlaneListenAddress = std::string(kDefaultListenAddress);
  if (!c.ControlPlaneListenTcpPort1 || *c.ControlPlaneListenTcpPort1 == 0) {
    c.ControlPlaneListenTcpPort1 = kDefaultControlPlanePort;
  }
  // A pair is generated only when both halves are absent. If just one is present it is left alone,
  // because a new partner would not match it, and validateKeyPair then reports the missing half.
  if (!c.ControlPlanePrivateKey && !c.ControlPlaneNodeId) {
    auto pair = generateControlPlanePrivKeyAndNodeId();
    if (!pair) return std::unexpected(pair.error());
    c.ControlPlanePrivateKey = pair->privateKey;
    c.ControlPlaneNodeId = pair->nodeId;
  }
  if (!c.DataPlaneListenAddress) c.DataPlaneListenAddress = std::string(kDefaultListenAddress);
  if (!c.DataPlaneListenTcpPort1 || *c.DataPlaneListenTcpPort1 == 0) c.DataPlaneListenTcpPort1 = kDefaultDataPlanePort;
  if (!c.DataPlanePrivateKey && !c.DataPlaneNodeId) {
    auto pair = generateDataPlanePrivKeyAndNodeId();
    if (!pair) return std::unexpected(pair.error());
    c.DataPlanePrivateKey = pair->privateKey;
    c.DataPlaneNodeId = pair->nodeId;
  }
  if (!c.PeerSelectionTimeout) c.PeerSelectionTimeout = kDefaultPeerSelectionTimeout;
  if (!c.LogLevel) c.LogLevel = std::string(kDefaultLogLevel);
  if (!c.LogRotationSize) c.LogRotationSize = kDefaultLogRotationSize;
  if (!c.LogRotationDays) c.LogRotationDays = kDefaultLogRotationDays;
  if (!c.DataLocation) c.DataLocation = std::string(tolmPath);
  if (!c.ForceLimitedConnectivity) c.ForceLimitedConnectivity = false;
  if (!c.TolmNetLogLevel) c.TolmNetLogLevel = std::string(kDefaultTolmNetLogLevel);
  if (!c.EnableDataRepair) c.EnableDataRepair = false;
  // An empty text rather than an unset field, so serializeConfigYaml writes "" and not null.
  if (!c.ProfilingToken) c.ProfilingToken = std::string();
  return base::ok();
}

// Copies each field that is set in the override, so an override port of 0 also replaces the stored
// one. The keys, node ids, limited-connectivity flag, data repair flag, network log level and
// profiling token are not taken from the override; a new overridable field needs its own line
// here.
void applyOverrideConfig(AgentConfigStruct& c, const AgentConfigStruct& o) {
  if (o.Class) c.Class = o.Class;
  if (o.ControlPlaneListenAddress) c.ControlPlaneListenAddress = o.ControlPlaneListenAddress;
  if (o.ControlPlaneListenTcpPort1) c.ControlPlaneListenTcpPort1 = o.ControlPlaneListenTcpPort1;
  if (o.DataPlaneListenAddress) c.DataPlaneListenAddress = o.DataPlaneListenAddress;
  if (o.DataPlaneListenTcpPort1) c.DataPlaneListenTcpPort1 = o.DataPlaneListenTcpPort1;
  if (o.PeerSelectionTimeout) c.PeerSelectionTimeout = o.PeerSelectionTimeout;
  if (o.LogLevel) c.LogLevel = o.LogLevel;
  if (o.LogRotationSize) c.LogRotationSize = o.LogRotationSize;
  if (o.LogRotationDays) c.LogRotationDays = o.LogRotationDays;
  if (o.DataLocation) c.DataLocation = o.DataLocation;
}

// Checks the fields in a fixed order and returns the first error. Unset fields pass, so it can run
// on a partly filled record. It is not read-only: a busy port is replaced by 0, and that change
// remains even if a later check fails.
base::Result<void> validateFields(AgentConfigStruct& c) {
  if (c.Class && !NodeClassKinds().contains(*c.Class)) {
    return base::fail(base::sprintf("Invalid configuration value ('%s') for field 'class', must be one of %s", *c.Class,
                                    validClassList()));
  }

  if (c.ControlPlaneListenAddress && !isIPv4Address(*c.ControlPlaneListenAddress)) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%s') for field controlplanelistenaddress supplied (Must be a valid IPv4 address)",
        *c.ControlPlaneListenAddress));
  }
  if (c.ControlPlaneListenTcpPort1 && (*c.ControlPlaneListenTcpPort1 < 0 || *c.ControlPlaneListenTcpPort1 > 65535)) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%d') for field controlplanelistenTcpport1 supplied (Port must be in range "
        "[0-65535])",
        *c.ControlPlaneListenTcpPort1));
  }
  if (auto r = validateKeyPair(c.ControlPlanePrivateKey, c.ControlPlaneNodeId, true); !r) return r;

  if (c.DataPlaneListenAddress && !isIPv4Address(*c.DataPlaneListenAddress)) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%s') for field dataplanelistenaddress supplied (Must be a valid IPv4 address)",
        *c.DataPlaneListenAddress));
  }
  if (c.DataPlaneListenTcpPort1 && (*c.DataPlaneListenTcpPort1 < 0 || *c.DataPlaneListenTcpPort1 > 65535)) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%d') for field dataplanelistentcpport1 supplied (Port must be in range "
        "[0-65535])",
        *c.DataPlaneListenTcpPort1));
  }
  // Two planes on the same address and port, say both on 4000, would collide. The port probes
  // below cannot notice this, since each closes its socket before the next one opens. Two zeros
  // are allowed, and addresses are compared as text.
  if (c.ControlPlaneListenAddress && c.DataPlaneListenAddress &&
      *c.ControlPlaneListenAddress == *c.DataPlaneListenAddress && c.ControlPlaneListenTcpPort1 &&
      c.DataPlaneListenTcpPort1 && *c.ControlPlaneListenTcpPort1 == *c.DataPlaneListenTcpPort1 &&
      *c.ControlPlaneListenTcpPort1 != 0) {
    return base::fail(base::sprintf(
        "Invalid configuration values: field controlplanelistentcpport1 and dataplanelistentcpport1 cannot be equal "
        "('%d') when using the same listen addresses ('%s') ",
        *c.ControlPlaneListenTcpPort1, *c.ControlPlaneListenAddress));
  }
  if (auto r = validateKeyPair(c.DataPlanePrivateKey, c.DataPlaneNodeId, false); !r) return r;

  // For classes other than the Tolm ones a busy port is not an error: it is set to 0 and
  // validation goes on. Tolm nodes keep their configured ports unprobed. This comes after the
  // range and equality checks, which need the configured numbers. Running
  // applyDefaultValuesToMissingFields afterwards would turn the 0 back into the default port.
  if (!isTolmNodeClass(c)) {
    if (c.ControlPlaneListenTcpPort1 && !checkPortAvailable(*c.ControlPlaneListenTcpPort1)) {
      c.ControlPlaneListenTcpPort1 = 0;
      configLog().debugf("Port ControlPlaneListenTcpPort1 is assigned the newport %d, since default port is not available",
                         0);
    }
    if (c.DataPlaneListenTcpPort1 && !checkPortAvailable(*c.DataPlaneListenTcpPort1)) {
      c.DataPlaneListenTcpPort1 = 0;
      configLog().debugf("Port DataPlaneListenTcpPort1 is assigned the newport %d, since default port is not available",
                         0);
    }
  }

  if (c.PeerSelectionTimeout && (*c.PeerSelectionTimeout < 1 || *c.PeerSelectionTimeout > 604800)) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%d') for field 'peerselectiontimeout' supplied (Must be in range [1-604800])",
        *c.PeerSelectionTimeout));
  }
  if (c.LogLevel && std::ranges::none_of(kLogLevelNames, [&](auto n) { return equalsIgnoreCase(*c.LogLevel, n); })) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%s') for field 'loglevel' supplied (must be of one %s, case insensitive)",
        *c.LogLevel, logLevelList()));
  }
  if (c.LogRotationSize && (*c.LogRotationSize < 1 || *c.LogRotationSize > 1000000)) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%d') for field 'logrotationsize' supplied (Must be in range [1-1000000])",
        *c.LogRotationSize));
  }
  if (c.LogRotationDays && (*c.LogRotationDays < 1 || *c.LogRotationDays > 36525)) {
    return base::fail(base::sprintf(
        "Invalid configuration value ('%d') for field 'logrotationdays' supplied (Must be in range [1-36525])",
        *c.LogRotationDays));
  }
  if (c.DataLocation) {
    struct stat st {};
    // Only a path that does not exist is rejected here. Other stat errors, such as EACCES, do not
    // fail the validation.
    if (::stat(c.DataLocation->c_str(), &st) != 0 && errno == ENOENT) {
      std::string err = base::sprintf("stat %s: %s", *c.DataLocation, env::errnoText(ENOENT));
      return base::fail(
          base::sprintf("Path specified for Datalocation: '%s' does not exist: '%s'", *c.DataLocation, err));
    }
  }
  return base::ok();
}

// Other classes pass whatever the token is. The class can be dereferenced in the message because
// isTolmNodeClass is true only when it is set.
base::Result<void> validateTolmNodeClassIfNecessary(const AgentConfigStruct& c, std::string_view token) {
  if (!isTolmNodeClass(c)) return base::ok();
  if (env::credentialMatches(token, env::expectedNodeClassToken())) return base::ok();
  return base::fail(
      base::sprintf("Invalid or missing token supplied (--token | -t) for this class of node (%s)", *c.Class));
}

// The key pairs are stored before the defaults are applied, so that step finds both pairs complete
// and does not generate them again. The data location becomes `tolmPath`, so that directory must
// already exist or validateFields fails. The returned ports can be 0 if validation found them
// busy.
base::Result<AgentConfigStruct> generateDefaultConfiguration(std::string_view tolmPath) {
  auto cp = generateControlPlanePrivKeyAndNodeId();
  if (!cp) return std::unexpected(cp.error());
  auto dp = generateDataPlanePrivKeyAndNodeId();
  if (!dp) return std::unexpected(dp.error());
  AgentConfigStruct c;
  c.ControlPlanePrivateKey = cp->privateKey;
  c.ControlPlaneNodeId = cp->nodeId;
  c.DataPlanePrivateKey = dp->privateKey;
  c.DataPlaneNodeId = dp->nodeId;
  if (auto r = applyDefaultValuesToMissingFields(c, tolmPath); !r) return std::unexpected(r.error());
  if (auto r = validateFields(c); !r) return std::unexpected(r.error());
  return c;
}

bool IsDebugLogLevel(const AgentConfigStruct& config) {
  return config.LogLevel && equalsIgnoreCase(*config.LogLevel, "debug");
}

}  // namespace tolm::config
