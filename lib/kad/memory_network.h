// An in-memory network of DHTs for tests and benchmarks: requests go straight to the target
// node's handleRequest, through the wire encoding, without sockets. `connect` plays the part of
// the host's identify: two connected nodes learn each other when they serve. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "lib/kad/dht.h"

namespace kad {

class MemoryHub : public std::enable_shared_from_this<MemoryHub> {
 public:
  // The Network of node `self`; register its Dht with attach() once made.
  std::shared_ptr<Network> network(const mf::PeerId& self, std::vector<mf::Multiaddr> addrs);
  void attach(const std::shared_ptr<Dht>& dht);
  // Marks the two nodes connected; each learns the other when the other serves.
  void connect(const mf::PeerId& a, const mf::PeerId& b);
  // Makes `p` unreachable (requests to it fail) or reachable again.
  void setDown(const mf::PeerId& p, bool down);
  size_t requests() const;

 private:
  friend class MemoryNetwork;
  struct Node {
    std::weak_ptr<Dht> dht;
    std::vector<mf::Multiaddr> addrs;
    bool serving = false;
    bool down = false;
  };
  mutable std::mutex mu_;
  std::map<mf::PeerId, Node> nodes_;                                  // guarded by mu_
  std::set<std::pair<mf::PeerId, mf::PeerId>> links_;                 // guarded by mu_
  std::map<mf::PeerId, std::map<mf::PeerId, std::vector<mf::Multiaddr>>> peerStores_;  // guarded by mu_
  size_t requests_ = 0;                                               // guarded by mu_
};

// A random peer id (sha2-256 form) for tests.
mf::PeerId randomPeerId();

}  // namespace kad
