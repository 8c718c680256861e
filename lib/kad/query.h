// The iterative Kademlia lookup: starting from the closest peers we know, ask up to `alpha` peers
// at a time for peers closer to the target, and stop once the `k` closest peers heard of have
// all answered or failed (or the caller's stop condition holds). Runs on one strand; the per-peer
// query runs there too, so a caller may collect results in plain variables.
#pragma once

#include <functional>
#include <vector>

#include "lib/kad/blocking.h"
#include "lib/kad/key.h"
#include "lib/kad/message.h"

namespace kad {

inline const Error ErrNoPeers = Error::sentinel("failed to find any peer in table");

struct LookupParams {
  KadId target{};
  std::vector<mf::PeerId> seeds;
  mf::PeerId self;
  size_t k = 20;
  size_t alpha = 3;
};

// Asks one peer; returns the closer peers it named, or fails (the peer then counts as failed).
using PeerQuery = std::function<Task<Result<std::vector<PeerInfo>>>(mf::PeerId)>;

// Returns the up to `k` closest peers that answered, closest first. Fails with ErrNoPeers when
// there is nobody to ask, and when cancelled.
Task<Result<std::vector<mf::PeerId>>> lookup(asio::any_io_executor strand, LookupParams params, PeerQuery query,
                                             std::function<bool()> stop = {});

// Runs `fn` for every item at once on `strand` and waits until all have finished.
Task<void> forEachParallel(asio::any_io_executor strand, std::vector<mf::PeerId> peers,
                           std::function<Task<void>(mf::PeerId)> fn);

}  // namespace kad
