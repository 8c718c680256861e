/*
 * Counts the turns out per peer in held_ and makes open() wait while a peer's count is at the
 * limit. A turn taken by open() goes into a TurnHolder, which the returned TurnStream owns. Giving
 * it back lowers the count and wakes the waiting calls, each of which checks its own peer again.
 */
#include "lib/p2prpc/turns.h"

#include <atomic>

namespace p2prpc {

// Holds one turn of a peer until given back (once).
class TurnHolder {
 public:
  TurnHolder(std::shared_ptr<TurnTakingOpener> owner, mf::PeerId peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
  ~TurnHolder() { give(); }
  void give() {
    std::lock_guard lock(mu_);
    // The null check makes repeated calls harmless: reads, reset() and the destructor may all get
    // here, yet the count drops once. The shared owner keeps the opener alive while a turn is out.
    if (owner_) owner_->give(peer_);
    owner_.reset();
  }

 private:
  std::mutex mu_;  // give() may come from reset() on another thread
  std::shared_ptr<TurnTakingOpener> owner_;
  const mf::PeerId peer_;
};

namespace {

class TurnStream final : public ByteStream {
 public:
  TurnStream(std::unique_ptr<ByteStream> s, std::unique_ptr<TurnHolder> turn) : s_(std::move(s)), turn_(std::move(turn)) {}
  Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto n = s_->read(ctx, buf);
    if (!n && !answered_) return std::unexpected(cut(ctx, n.error()));
    // The answer began, or the stream ended: the call no longer counts among the new ones.
    answered_ = true;
    turn_->give();
    return n;
  }
  Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) override {
    auto w = s_->write(ctx, data);
    if (!w && !answered_) return std::unexpected(cut(ctx, w.error()));
    return w;
  }
  Result<void> closeWrite(const base::Context& ctx) override { return s_->closeWrite(ctx); }
  void reset() override {
    s_->reset();
    turn_->give();
  }
  mf::PeerId remotePeer() const override { return s_->remotePeer(); }
  std::string remoteAddress() const override { return s_->remoteAddress(); }

 private:
  Error cut(const base::Context& ctx, const Error& e) {
    turn_->give();
    return ctx.done() ? e : Error::withCause(e.text(), ErrCallCut);
  }

  std::unique_ptr<ByteStream> s_;
  std::unique_ptr<TurnHolder> turn_;
  std::atomic<bool> answered_{false};  // set by the reading thread, read by the writing one
};

}  // namespace

std::shared_ptr<TurnTakingOpener> TurnTakingOpener::make(std::shared_ptr<StreamOpener> inner, size_t perPeer) {
  return std::shared_ptr<TurnTakingOpener>(new TurnTakingOpener(std::move(inner), perPeer > 0 ? perPeer : 1));
}

bool TurnTakingOpener::take(const base::Context& ctx, const mf::PeerId& peer) {
  // Registered before mu_ is locked, because the callback locks it too. Locking there keeps the
  // notification from falling between a waiter's check of ctx.done() and its sleep, where it would
  // be lost.
  auto wake = ctx.onDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.done() || held_[peer] < perPeer_; });
  // Looked up after the wait, since give() may have erased the entry in the meantime.
  size_t& mine = held_[peer];
  if (mine >= perPeer_) return false;  // the context ended first (perPeer_ is at least 1, so the entry is held)
  mine++;
  return true;
}

void TurnTakingOpener::give(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  if (--held_[peer] == 0) held_.erase(peer);
  // Waiters for different peers share cv_, so waking just one could pick a call whose peer is
  // still full and leave the free turn unused.
  cv_.notify_all();
}

size_t TurnTakingOpener::held(const mf::PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  return it == held_.end() ? 0 : it->second;
}

Result<std::unique_ptr<ByteStream>> TurnTakingOpener::open(const base::Context& ctx, const mf::PeerId& peer,
                                                           const std::string& protocol, bool allowLimited) {
  if (!take(ctx, peer)) return std::unexpected(ErrNoTurn);
  // Made before the inner open, so that its destructor returns the turn if that open fails.
  auto turn = std::make_unique<TurnHolder>(shared_from_this(), peer);
  auto s = inner_->open(ctx, peer, protocol, allowLimited);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<ByteStream>(std::make_unique<TurnStream>(std::move(*s), std::move(turn)));
}

}  // namespace p2prpc
