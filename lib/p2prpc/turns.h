// The calls of one client to one peer taking turns: a server admits only a few calls of a peer
// whose argument has not arrived yet (AdmissionLimits::newPerPeer) and resets the others at once,
// so a client that runs many operations side by side keeps at most that many such calls open to
// each peer and lets the rest wait for a turn.
//
// TurnTakingOpener wraps another opener: open() first waits (until its context ends) for one of
// the peer's `perPeer` turns, and the stream it returns holds that turn until the answer's first
// bytes arrive (the server has read the whole argument by then), the stream is reset, or it is
// dropped. A call that does not get a turn before its context ends fails with ErrNoTurn. A read
// or write of the stream that fails before the answer began, its context not done, fails with
// ErrCallCut as its cause (the peer refused or lost the call; another may pass).
// Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "lib/p2prpc/stream.h"

namespace p2prpc {

inline const Error ErrNoTurn = Error::sentinel("rpc: no turn to call the peer before the deadline");
inline const Error ErrCallCut = Error::sentinel("rpc: the call's stream failed before its answer");

class TurnTakingOpener final : public StreamOpener, public std::enable_shared_from_this<TurnTakingOpener> {
 public:
  static std::shared_ptr<TurnTakingOpener> make(std::shared_ptr<StreamOpener> inner, size_t perPeer);
  Result<std::unique_ptr<ByteStream>> open(const base::Context& ctx, const mf::PeerId& peer, const std::string& protocol,
                                           bool allowLimited) override;
  // Turns held now by calls to `peer`.
  size_t held(const mf::PeerId& peer) const;

 private:
  TurnTakingOpener(std::shared_ptr<StreamOpener> inner, size_t perPeer) : inner_(std::move(inner)), perPeer_(perPeer) {}
  friend class TurnHolder;
  bool take(const base::Context& ctx, const mf::PeerId& peer);
  void give(const mf::PeerId& peer);

  std::shared_ptr<StreamOpener> inner_;
  const size_t perPeer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<mf::PeerId, size_t> held_;  // guarded by mu_
};

}  // namespace p2prpc
