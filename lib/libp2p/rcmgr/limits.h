// Limits of the resource manager: one BaseLimit per scope (connections and streams by direction,
// file descriptors, memory), the full per-scope configuration, the defaults scaled to the machine,
// the all-unlimited configuration, and the partial override document read from and written to
// "libp2p-resource-limit-overrides.json" (JSON: per scope an object of figures, each a number,
// "unlimited", "blockAll" or "default"; an absent figure keeps the default).
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace p2p::rcmgr {

inline constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kBlockAll = 0;

inline constexpr std::string_view kOverrideFileName = "libp2p-resource-limit-overrides.json";

// The limit of one scope. "streams" and "conns" bound the sum of both directions.
struct BaseLimit {
  int64_t streams = 0, streamsInbound = 0, streamsOutbound = 0;
  int64_t conns = 0, connsInbound = 0, connsOutbound = 0;
  int64_t fd = 0;
  int64_t memory = 0;

  static BaseLimit unlimited();
  bool operator==(const BaseLimit&) const = default;
};

// Growth of a BaseLimit per GiB of memory given to the manager beyond 128 MiB; fd grows by a fraction of the
// file descriptors given to it.
struct BaseLimitIncrease {
  int64_t streams = 0, streamsInbound = 0, streamsOutbound = 0;
  int64_t conns = 0, connsInbound = 0, connsOutbound = 0;
  int64_t memory = 0;
  double fdFraction = 0;
};

// The limits of every scope kind. Named entries (a service, a protocol, a peer by its base58 id)
// override the matching default.
struct LimitConfig {
  BaseLimit system, transient;
  BaseLimit serviceDefault, servicePeerDefault;
  std::map<std::string, BaseLimit> service, servicePeer;
  BaseLimit protocolDefault, protocolPeerDefault;
  std::map<std::string, BaseLimit> protocol, protocolPeer;
  BaseLimit peerDefault;
  std::map<std::string, BaseLimit> peer;
  BaseLimit conn, stream;
  // Every source address's streams (see ResourceManager::openStream); unlimited unless set.
  BaseLimit address = BaseLimit::unlimited();

  const BaseLimit& serviceLimit(const std::string& svc) const;
  const BaseLimit& servicePeerLimit(const std::string& svc) const;
  const BaseLimit& protocolLimit(const std::string& proto) const;
  const BaseLimit& protocolPeerLimit(const std::string& proto) const;
  const BaseLimit& peerLimit(const std::string& peer) const;
  bool operator==(const LimitConfig&) const = default;
};

// Every figure of every scope unlimited.
LimitConfig infiniteLimits();

struct ScaledLimit {
  BaseLimit base;
  BaseLimitIncrease increase;
};

// Defaults that grow with the memory and file descriptors given to the manager.
struct ScalingLimitConfig {
  ScaledLimit system, transient, serviceDefault, servicePeerDefault, protocolDefault, protocolPeerDefault,
      peerDefault, conn, stream;
  std::map<std::string, ScaledLimit> service, servicePeer, protocol, protocolPeer;

  // The concrete limits for `memory` bytes and `numFD` descriptors: each figure is its base plus
  // its increase per GiB above 128 MiB; fd is the larger of the base and the fraction.
  LimitConfig scale(int64_t memory, int64_t numFD) const;
  // scale() with an eighth of the machine's memory (at least 128 MiB) and half of the process's
  // descriptor limit.
  LimitConfig autoScale() const;
};

// The host's default limits.
ScalingLimitConfig defaultLimits();

// Adds the default limits of the host's built-in services and their protocols (identify, ping,
// autonat, relay hop and stop, hole punching).
void addDefaultServiceLimits(ScalingLimitConfig& cfg);

// One figure of an override: absent means "default".
struct LimitValue {
  enum class Kind { Default, Unlimited, BlockAll, Value };
  Kind kind = Kind::Default;
  int64_t value = 0;

  static LimitValue of(int64_t v) { return {Kind::Value, v}; }
  static LimitValue unlimited() { return {Kind::Unlimited, 0}; }
  static LimitValue blockAll() { return {Kind::BlockAll, 0}; }
  int64_t resolve(int64_t fallback) const;
  bool operator==(const LimitValue&) const = default;
};

struct ResourceLimits {
  LimitValue streams, streamsInbound, streamsOutbound, conns, connsInbound, connsOutbound, fd, memory;

  static ResourceLimits allUnlimited();
  BaseLimit build(const BaseLimit& defaults) const;
  bool isDefault() const;
  bool operator==(const ResourceLimits&) const = default;
};

// The override document: only the scopes and figures that differ from the defaults.
struct PartialLimitConfig {
  std::optional<ResourceLimits> system, transient, serviceDefault, servicePeerDefault, protocolDefault,
      protocolPeerDefault, peerDefault, conn, stream;
  std::map<std::string, ResourceLimits> service, servicePeer, protocol, protocolPeer, peer;

  // Every scope with every figure unlimited: the default scopes and every named service and
  // protocol scope (and their per-peer forms) that the built-in defaults limit.
  static PartialLimitConfig allUnlimited();
  // The defaults with the overrides applied. Named overrides start from their default scope.
  LimitConfig build(const LimitConfig& defaults) const;
  bool operator==(const PartialLimitConfig&) const = default;
};

// JSON text of the document; default figures and scopes are left out.
std::string encodeOverrides(const PartialLimitConfig& cfg);
// Reads a document. Unknown keys are ignored; a figure that is not a non-negative integer,
// "unlimited", "blockAll" or "default" is an error naming the scope and the figure.
base::Result<PartialLimitConfig> parseOverrides(std::string_view json);
// Reads "libp2p-resource-limit-overrides.json" in `dir`; a missing file is an empty document.
base::Result<PartialLimitConfig> readOverrideFile(const std::filesystem::path& dir);

}  // namespace p2p::rcmgr
