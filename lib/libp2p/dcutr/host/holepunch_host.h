// Hole punching on the libp2p host ("/libp2p/dcutr"). On every inbound relayed connection the
// service runs the initiator's procedure over it; on relayed connections that we dialled it
// answers the peer's. Both sides dial from their listening port (Host::dialFromListenPort), the
// initiator as the security handshake's client and the other as its server, so that the two
// dials cross the NATs at the same moment and form one direct connection. Once it exists, the
// host prefers it for new streams and the initiator closes the relayed connection after
// Options::relayGrace.
//
// Our addresses in CONNECT are the host's own public addresses and, for each public address that
// the relay reports seeing us at (identify over our connection to it), that IP with each of our
// listening ports of its family: a NAT that keeps source ports maps our punch there.
//
// Each procedure runs on a thread owned by this object; close() (or the destructor) cancels them
// and joins the threads. The handler stays registered but refuses new streams afterwards.
#pragma once

#include <memory>

#include "lib/base/workers.h"
#include "lib/libp2p/dcutr/dcutr.h"
#include "lib/libp2p/host/host.h"

namespace p2p::dcutr {

class HolePunchHost {
 public:
  struct Options {
    int maxAttempts = 3;
    std::chrono::milliseconds dialWait{5000};     // how long a round waits for its dials
    std::chrono::milliseconds relayGrace{10000};  // before the relayed connection is closed
    AddrFilter filter;                            // null: punchableAddrs
  };
  HolePunchHost(std::shared_ptr<Host> host, Options opts);
  ~HolePunchHost();
  void close();

  // Runs the initiator's procedure over the relayed connection `relayed` and returns the direct
  // connection to its peer.
  base::Result<std::shared_ptr<Connection>> holePunch(const base::Context& ctx, std::shared_ptr<Connection> relayed);
  // The addresses we announce in CONNECT over `relayed`, before filtering.
  std::vector<mf::Multiaddr> punchAddrs(const base::Context& ctx, const Connection& relayed);

 private:
  PunchEnvironment environment(const std::shared_ptr<Connection>& relayed);
  bool dialAll(const base::Context& ctx, const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs, bool asClient);
  std::shared_ptr<Connection> directConn(const mf::PeerId& peer) const;

  std::shared_ptr<Host> host_;
  Options opts_;
  // Jobs of handlers that may outlive this object: none starts once it is closed.
  std::shared_ptr<base::Workers> workers_ = std::make_shared<base::Workers>();
};

}  // namespace p2p::dcutr
