/*
 * Walks towards a target by asking a few peers at a time for closer ones, without locks, because
 * everything must run on the one strand. lookup() starts each query as its own coroutine, which
 * queues its result and sends a wakeup; lookup() alone turns results into state changes and new
 * candidates. forEachParallel() uses the same kind of channel just to count completions.
 */
#include "lib/kad/query.h"

#include <algorithm>
#include <deque>
#include <map>

#include <boost/asio/experimental/channel.hpp>

namespace kad {
namespace {

using Wakeup = asio::experimental::channel<void(boost::system::error_code)>;

enum class PeerState { Heard, Waiting, Answered, Failed };

struct Candidate {
  mf::PeerId id;
  KadId dist;
  PeerState state = PeerState::Heard;
};

// Shared with the query coroutines, since a cancelled one can finish after lookup() has returned;
// it then writes here and not to lookup()'s locals.
struct LookupState {
  explicit LookupState(asio::any_io_executor ex, size_t cap) : wake(ex, cap) {}
  Wakeup wake;
  std::deque<std::pair<mf::PeerId, Result<std::vector<PeerInfo>>>> done;
  std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> running;
  uint64_t nextId = 0;
};

}  // namespace

Task<Result<std::vector<mf::PeerId>>> lookup(asio::any_io_executor strand, LookupParams p, PeerQuery query,
                                             std::function<bool()> stop) {
  std::vector<Candidate> cands;  // kept sorted by distance
  // Skipping known ids keeps a peer's state when it is named again, so it is asked once. The
  // launch loop and the result both rely on the sorted order.
  auto addCandidate = [&](const mf::PeerId& id) {
    if (id == p.self || id.empty()) return;
    for (const auto& c : cands) {
      if (c.id == id) return;
    }
    KadId d = xorDistance(kadId(id), p.target);
    auto it = std::lower_bound(cands.begin(), cands.end(), d, [](const Candidate& c, const KadId& x) { return c.dist < x; });
    cands.insert(it, Candidate{id, d, PeerState::Heard});
  };
  for (const auto& s : p.seeds) addCandidate(s);
  if (cands.empty()) co_return std::unexpected(ErrNoPeers);

  auto st = std::make_shared<LookupState>(strand, std::max<size_t>(p.alpha, 1));
  size_t inflight = 0;
  auto cancelAll = [&] {
    for (auto& [id, sig] : st->running) sig->emit(asio::cancellation_type::terminal);
    st->running.clear();
  };

  while (true) {
    if (stop && stop()) break;
    // Launch queries among the k closest peers not known to have failed.
    size_t seen = 0;
    // Failed peers take none of the k places. With k=3, alpha=2 and A Failed, B Answered, C
    // Waiting, D and E Heard, D is the third seen and is launched, while E is not reached.
    for (auto& c : cands) {
      if (seen >= p.k || inflight >= p.alpha) break;
      if (c.state == PeerState::Failed) continue;
      seen++;
      if (c.state != PeerState::Heard) continue;
      c.state = PeerState::Waiting;
      inflight++;
      uint64_t id = st->nextId++;
      auto sig = std::make_shared<asio::cancellation_signal>();
      st->running[id] = sig;
      mf::PeerId peer = c.id;
      auto one = [st, query, peer]() -> Task<void> {
        auto r = co_await query(peer);
        st->done.emplace_back(peer, std::move(r));
        st->wake.try_send(boost::system::error_code{});
      };
      // The handler holds sig so that the signal outlives cancelAll() clearing `running`; erasing
      // an id already gone does nothing.
      asio::co_spawn(
          strand, std::move(one),
          asio::bind_cancellation_slot(sig->slot(), [st, id, sig](std::exception_ptr) { st->running.erase(id); }));
    }
    if (inflight == 0) break;
    // One wakeup may cover several results, so the whole queue is drained below. A left-over
    // wakeup finds it empty and just repeats the launch pass.
    auto [ec] = co_await st->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      cancelAll();
      co_return std::unexpected(ErrAborted);
    }
    while (!st->done.empty()) {
      auto [peer, r] = std::move(st->done.front());
      st->done.pop_front();
      inflight--;
      for (auto& c : cands) {
        if (c.id != peer) continue;
        c.state = r ? PeerState::Answered : PeerState::Failed;
        break;
      }
      // The state is set before this because an insertion may move the elements of cands.
      if (r) {
        for (const auto& info : *r) addCandidate(info.id);
      }
    }
  }
  cancelAll();
  std::vector<mf::PeerId> out;
  for (const auto& c : cands) {
    if (out.size() >= p.k) break;
    if (c.state == PeerState::Answered) out.push_back(c.id);
  }
  co_return out;
}

Task<void> forEachParallel(asio::any_io_executor strand, std::vector<mf::PeerId> peers,
                           std::function<Task<void>(mf::PeerId)> fn) {
  if (peers.empty()) co_return;
  // Room for one wakeup per peer, so completions are not lost while nobody is receiving.
  auto wake = std::make_shared<Wakeup>(strand, peers.size());
  for (const auto& peer : peers) {
    auto one = [fn, peer]() -> Task<void> { co_await fn(peer); };
    asio::co_spawn(strand, std::move(one), [wake](std::exception_ptr) { wake->try_send(boost::system::error_code{}); });
  }
  for (size_t i = 0; i < peers.size(); i++) {
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace kad
