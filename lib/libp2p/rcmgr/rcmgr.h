// The resource manager: every connection, stream and reserved buffer of a host is accounted in a
// set of scopes, and refused when any scope it belongs to would go over its limit.
//
// Scopes and their names: "system" (everything), "transient" (connections before their peer is
// known, streams before their protocol is known), "peer:<id>", "protocol:<id>",
// "protocol:<id>.peer:<peer>", "service:<name>", "service:<name>.peer:<peer>", "address:<key>"
// (the streams from one source address, keyed by mf::sourceAddressKey), one scope per
// connection ("conn-<n>") and per stream ("stream-<n>"), and spans ("<owner>.span-<n>", memory
// kept for the duration of one task). A connection counts in its own scope, in "transient" until
// setPeer and then in its peer's, and in "system"; a stream in its own scope, its peer's,
// "transient" until setProtocol and then its protocol's (and its service's after setService),
// and "system". Peer, protocol and service scopes exist while something counts in them: they are
// created on first use ("create_scope") and destroyed once empty ("destroy_scope").
//
// Thread-safety: the manager and every scope handle may be used from any thread; one lock guards
// the whole accounting. Handles release what they hold when done() is called or they are destroyed;
// they may outlive the manager object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/libp2p/rcmgr/limits.h"
#include "lib/libp2p/rcmgr/trace.h"
#include "lib/multiformats/peer_id.h"

namespace p2p::rcmgr {

// Same values as the host's direction.
enum class Direction { Inbound = 1, Outbound = 2 };

inline const base::Error ErrResourceLimitExceeded = base::Error::sentinel("resource limit exceeded");
inline const base::Error ErrResourceScopeClosed = base::Error::sentinel("resource scope closed");

// Memory reservation priorities: a reservation of priority p succeeds while the scope's memory
// stays within limit * (p + 1) / 256.
inline constexpr uint8_t kPriorityLow = 101;
inline constexpr uint8_t kPriorityMedium = 152;
inline constexpr uint8_t kPriorityHigh = 203;
inline constexpr uint8_t kPriorityAlways = 255;

struct ScopeStat {
  int64_t numStreamsInbound = 0, numStreamsOutbound = 0;
  int64_t numConnsInbound = 0, numConnsOutbound = 0;
  int64_t numFD = 0;
  int64_t memory = 0;
  bool operator==(const ScopeStat&) const = default;
};

struct ManagerStat {
  ScopeStat system, transient;
  std::map<std::string, ScopeStat> services, protocols;
  std::map<mf::PeerId, ScopeStat> peers;
};

struct ScopeView {
  std::string name;
  ScopeStat stat;
  BaseLimit limit;
};

struct ManagerState;
struct Scope;

// Memory held for one task; released when done.
class ResourceSpan {
 public:
  ResourceSpan(std::shared_ptr<ManagerState> m, Scope* s) : m_(std::move(m)), s_(s) {}
  ~ResourceSpan();
  ResourceSpan(const ResourceSpan&) = delete;
  ResourceSpan& operator=(const ResourceSpan&) = delete;

  base::Result<void> reserveMemory(int64_t size, uint8_t priority = kPriorityAlways);
  void releaseMemory(int64_t size);
  std::unique_ptr<ResourceSpan> beginSpan();
  ScopeStat stat() const;
  std::string name() const;
  void done();

 protected:
  std::shared_ptr<ManagerState> m_;
  Scope* s_;  // owned by the manager state; valid until done()
};

class ConnScope : public ResourceSpan {
 public:
  using ResourceSpan::ResourceSpan;
  // Moves the connection from "transient" to the peer's scope. Fails (leaving the connection in
  // "transient") when the peer's scope is full; the caller then closes the connection.
  base::Result<void> setPeer(const mf::PeerId& peer);
  std::optional<mf::PeerId> peer() const;
};

class StreamScope : public ResourceSpan {
 public:
  using ResourceSpan::ResourceSpan;
  // Moves the stream from "transient" into the protocol's scopes (and the protocol-peer scope).
  base::Result<void> setProtocol(const std::string& protocol);
  // Adds the stream to a service's scopes; at most once.
  base::Result<void> setService(const std::string& service);
  std::optional<std::string> protocol() const;
};

// Identities cost nothing, so what strangers may hold is bounded by source address and in all:
// inbound streams from one address at most kInboundStreamsPerAddress, and in all at most
// kInboundStreamsInAll (lower limits already set are kept). One address may be a whole network
// behind one NAT, or every agent of a test network on loopback: the per-address figure leaves
// room for many peers at their busiest.
inline constexpr int64_t kInboundStreamsPerAddress = 1024;
inline constexpr int64_t kInboundStreamsInAll = 8192;
void boundInboundStreamsByAddress(LimitConfig& limits);

class ResourceManager {
 public:
  struct Options {
    LimitConfig limits = infiniteLimits();
    std::vector<std::shared_ptr<TraceReporter>> reporters;
  };
  explicit ResourceManager(Options opts);
  ~ResourceManager();

  // A new connection, counted in "transient" and "system"; `usefd` counts a file descriptor.
  base::Result<std::unique_ptr<ConnScope>> openConnection(Direction dir, bool usefd);
  // A new stream to `peer`, counted in the peer's scope, "transient" and "system"; and, with an
  // `address` key (not empty), in that address's scope for as long as it lives.
  base::Result<std::unique_ptr<StreamScope>> openStream(const mf::PeerId& peer, Direction dir);
  base::Result<std::unique_ptr<StreamScope>> openStream(const mf::PeerId& peer, Direction dir,
                                                        const std::string& address);

  // Usage of the system, transient, service, protocol and peer scopes that exist now.
  ManagerStat stat() const;
  ScopeView viewSystem() const;
  ScopeView viewTransient() const;
  // The usage (zero when the scope does not exist now) and the limit of a named scope.
  ScopeView viewService(const std::string& service) const;
  ScopeView viewProtocol(const std::string& protocol) const;
  ScopeView viewPeer(const mf::PeerId& peer) const;
  ScopeView viewAddress(const std::string& address) const;
  // The limit of a scope named "system", "transient", "svc:<service>", "proto:<protocol>" or
  // "peer:<base58 peer id>", whether or not the scope exists now; any other name, or a peer id
  // that does not decode, is an error.
  base::Result<BaseLimit> scopeLimit(std::string_view name) const;
  const LimitConfig& limits() const;

 private:
  std::shared_ptr<ManagerState> m_;
};

}  // namespace p2p::rcmgr
