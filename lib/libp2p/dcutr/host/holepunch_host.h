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

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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
  struct Gate {
    std::mutex mu;
    HolePunchHost* self = nullptr;  // GUARDED_BY(mu); null once closed
  };
  static void spawnVia(const std::shared_ptr<Gate>& gate, std::function<void(const base::Context&)> fn);
  void spawn(std::function<void(const base::Context&)> fn);
  PunchEnvironment environment(const std::shared_ptr<Connection>& relayed);
  bool dialAll(const base::Context& ctx, const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs, bool asClient);
  std::shared_ptr<Connection> directConn(const mf::PeerId& peer) const;

  std::shared_ptr<Host> host_;
  Options opts_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  base::CancelScope scope_{base::Context::background()};
  std::mutex mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> threads_;  // GUARDED_BY(mu_)
  bool closed_ = false;        // GUARDED_BY(mu_)
};

}  // namespace p2p::dcutr
