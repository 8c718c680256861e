// Test support for the control plane's storage side: peer ids made from a seed and an in-process
// RPC network in which each peer's calls reach the other peers' servers over in-memory pipes.
// Header only; for tests and benchmarks.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "lib/p2prpc/rpc.h"
#include "lib/p2prpc/stream.h"

namespace tolm::p2p::storage::testsupport {

// An Ed25519-style peer id made from 32 bytes counted up from `seed`.
inline mf::PeerId peerOf(uint8_t seed) {
  std::vector<uint8_t> key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(uint8_t(seed + i));
  return mf::PeerId::fromPublicKey(key);
}

// Servers by peer id; `client(self)` calls them as `self`. A call to a peer without a server fails
// like an unreachable peer. Thread-safe; remove a server before destroying it.
class PipeNetwork : public std::enable_shared_from_this<PipeNetwork> {
 public:
  void add(const mf::PeerId& peer, p2prpc::Server* server) {
    std::lock_guard lock(mu_);
    servers_[peer] = server;
  }
  void remove(const mf::PeerId& peer) {
    std::lock_guard lock(mu_);
    servers_.erase(peer);
  }
  std::shared_ptr<p2prpc::Client> client(const mf::PeerId& self, std::string protocol = "/tolm/storage/control") {
    return std::make_shared<p2prpc::Client>(std::make_shared<Opener>(shared_from_this(), self), std::move(protocol));
  }

 private:
  class Opener final : public p2prpc::StreamOpener {
   public:
    Opener(std::shared_ptr<PipeNetwork> net, mf::PeerId self) : net_(std::move(net)), self_(std::move(self)) {}
    base::Result<std::unique_ptr<p2prpc::ByteStream>> open(const base::Context&, const mf::PeerId& peer,
                                                           const std::string&, bool) override {
      std::lock_guard lock(net_->mu_);
      auto it = net_->servers_.find(peer);
      if (it == net_->servers_.end()) return base::fail("failed to dial: no route to peer " + peer.toBase58());
      auto [mine, theirs] = p2prpc::makePipe(self_, peer);
      it->second->serve(std::move(theirs));
      return std::move(mine);
    }

   private:
    std::shared_ptr<PipeNetwork> net_;
    mf::PeerId self_;
  };

  std::mutex mu_;
  std::map<mf::PeerId, p2prpc::Server*> servers_;  // guarded by mu_
};

}  // namespace tolm::p2p::storage::testsupport
