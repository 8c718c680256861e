#include "lib/p2prpc/turns.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "lib/p2prpc/rpc.h"

namespace p2prpc {
namespace {

using namespace std::chrono_literals;

mf::PeerId turnPeer(uint8_t seed) {
  Bytes key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(uint8_t(seed + i));
  return mf::PeerId::fromPublicKey(key);
}

// A peer whose server admits two new calls of a caller and runs "Hold", which waits until the
// test opens the gate; it counts the calls inside the method.
struct GatedPeer {
  explicit GatedPeer(mf::PeerId id) : id(std::move(id)), server([] {
    ServerOptions o;
    o.admission = AdmissionLimits{.total = 64, .perPeer = 64, .perAddress = 64, .reserved = 0, .newTotal = 64,
                                  .newPerPeer = 2, .newPerAddress = 64};
    return o;
  }()) {
    EXPECT_TRUE(server.registerService("S", {{"Hold", [this](const base::Context&, const CallInfo&, std::span<const uint8_t>,
                                                             base::msgpack::Writer& reply) -> Result<void> {
                                                std::unique_lock lock(mu);
                                                most = std::max(most, ++inside);
                                                cv.notify_all();
                                                cv.wait(lock, [&] { return open; });
                                                --inside;
                                                reply.str("done");
                                                return {};
                                              }}}));
  }
  bool waitInside(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return inside == n; });
  }
  void openGate() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  const mf::PeerId id;
  Server server;
  std::mutex mu;
  std::condition_variable cv;
  size_t inside = 0, most = 0;  // guarded by mu
  bool open = false;            // guarded by mu
};

class PipesTo final : public StreamOpener {
 public:
  explicit PipesTo(std::vector<GatedPeer*> peers) : peers_(std::move(peers)) {}
  Result<std::unique_ptr<ByteStream>> open(const base::Context&, const mf::PeerId& peer, const std::string&, bool) override {
    for (GatedPeer* p : peers_) {
      if (p->id != peer) continue;
      auto [mine, theirs] = makePipe(turnPeer(1), peer);
      p->server.serve(std::move(theirs));
      return std::move(mine);
    }
    return base::fail("no such peer");
  }

 private:
  std::vector<GatedPeer*> peers_;
};

Bytes nilArg() { return {0xc0}; }

// Twelve calls at once to a peer that admits two new calls of a caller: they take turns, two at a
// time inside the method, none refused, and all succeed; a call to another peer does not wait
// behind them.
TEST(TurnTakingOpener, CallsToOnePeerTakeTurnsAndNoneIsRefused) {
  GatedPeer busy(turnPeer(10)), other(turnPeer(20));
  auto turns = TurnTakingOpener::make(std::make_shared<PipesTo>(std::vector<GatedPeer*>{&busy, &other}), 2);
  Client client(turns, "/p");
  std::vector<Result<void>> results(12, base::ok());
  {
    std::vector<std::jthread> calls;
    for (size_t i = 0; i < results.size(); i++) {
      calls.emplace_back([&, i] {
        base::CancelScope scope(base::Context::background(), 60s);
        results[i] = client.call(scope.ctx, busy.id, "S", "Hold", nilArg(), nullptr);
      });
    }
    ASSERT_TRUE(busy.waitInside(2));
    EXPECT_EQ(turns->held(busy.id), 2u);
    std::jthread aside([&] {
      base::CancelScope scope(base::Context::background(), 60s);
      EXPECT_TRUE(client.call(scope.ctx, other.id, "S", "Hold", nilArg(), nullptr));
    });
    ASSERT_TRUE(other.waitInside(1)) << "a call to another peer waited for the busy peer's turns";
    other.openGate();
    busy.openGate();
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(busy.most, 2u);
  EXPECT_EQ(busy.server.admissionCounts().refused, 0u);
  EXPECT_EQ(turns->held(busy.id), 0u);
}

// A call that finds no turn before its deadline fails as such and takes none; the turns of calls
// that ended are free for the next ones.
TEST(TurnTakingOpener, ACallWithoutATurnBeforeItsDeadlineFailsAndHoldsNothing) {
  GatedPeer busy(turnPeer(30));
  auto turns = TurnTakingOpener::make(std::make_shared<PipesTo>(std::vector<GatedPeer*>{&busy}), 2);
  Client client(turns, "/p");
  {
    std::vector<std::jthread> holders;
    for (int i = 0; i < 2; i++) {
      holders.emplace_back([&] {
        base::CancelScope scope(base::Context::background(), 60s);
        EXPECT_TRUE(client.call(scope.ctx, busy.id, "S", "Hold", nilArg(), nullptr));
      });
    }
    ASSERT_TRUE(busy.waitInside(2));
    base::CancelScope shortly(base::Context::background(), 200ms);
    auto late = client.call(shortly.ctx, busy.id, "S", "Hold", nilArg(), nullptr);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(ErrNoTurn)) << late.error().text();
    EXPECT_EQ(turns->held(busy.id), 2u);
    busy.openGate();
  }
  EXPECT_EQ(turns->held(busy.id), 0u);
  base::CancelScope scope(base::Context::background(), 60s);
  EXPECT_TRUE(client.call(scope.ctx, busy.id, "S", "Hold", nilArg(), nullptr));
}

}  // namespace
}  // namespace p2prpc
