// NAT port mapping on the local gateway: NAT-PMP first, then UPnP IGD. A mapping makes a listen
// port reachable from outside at the gateway's public address; mappings are asked for with a
// lease and renewed by calling addMapping again before it ends.
//
// The switch: a manager made with `enabled = false` (or while TOLM_NAT_PORT_MAPPING is "off")
// never sends a packet: no gateway discovery, no mapping; every request fails with ErrDisabled.
// Tests and local networks of agents always turn it off, since discovery traffic leaves loopback.
//
// Thread-safety: one lock serialises the gateway calls; any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/multiaddr.h"

namespace p2p::natmap {

inline const base::Error ErrDisabled = base::Error::sentinel("NAT port mapping is turned off");
inline const base::Error ErrNoGateway = base::Error::sentinel("no NAT gateway found");

struct Options {
  bool enabled = true;
  std::chrono::seconds lease{3600};
  std::string description = "libp2p";
  std::chrono::milliseconds discoveryTimeout{2000};
};

// `opts` with `enabled` cleared when TOLM_NAT_PORT_MAPPING is "off" (or "false", "0").
Options fromEnvironment(Options opts);

struct Mapping {
  std::string protocol;  // "tcp" or "udp"
  uint16_t internalPort = 0, externalPort = 0;
  std::string externalIp;  // may be empty when the gateway does not tell
  std::string method;      // "natpmp" or "upnp"
  bool operator==(const Mapping&) const = default;
};

// The public address of a mapping ("/ip4/<ip>/<protocol>/<port>"), nullopt without a public IP.
std::optional<mf::Multiaddr> externalAddr(const Mapping& m);

class NatManager {
 public:
  explicit NatManager(Options opts);
  ~NatManager();
  NatManager(const NatManager&) = delete;
  NatManager& operator=(const NatManager&) = delete;

  bool enabled() const { return opts_.enabled; }
  // Maps `port` of this host for `protocol` ("tcp" or "udp") to the same external port, or
  // whichever the gateway gives.
  base::Result<Mapping> addMapping(const std::string& protocol, uint16_t port);
  // Removes every mapping made here (best effort).
  void removeAll();
  std::vector<Mapping> mappings();

 private:
  base::Result<Mapping> viaNatPmp(const std::string& protocol, uint16_t port);   // REQUIRES(mu_)
  base::Result<Mapping> viaUpnp(const std::string& protocol, uint16_t port);     // REQUIRES(mu_)

  Options opts_;
  std::mutex mu_;
  std::vector<Mapping> mappings_;  // GUARDED_BY(mu_)
  struct Upnp;
  std::unique_ptr<Upnp> upnp_;     // GUARDED_BY(mu_): the gateway found, once discovered
  bool upnpTried_ = false;         // GUARDED_BY(mu_)
};

}  // namespace p2p::natmap
