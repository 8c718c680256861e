/*
 * Ties the dial-back service and client to a running host, with the long tasks on one worker pool.
 * Incoming streams go through the registered handler to the service, which dials through a second
 * host; outgoing probes, from the loop or called directly, feed their status to the reachability
 * record. Observed addresses arrive over the event bus and go to the NAT detector, and both
 * detectors emit their changes on that same bus.
 */
#include "lib/libp2p/autonat/host/autonat_host.h"

#include <algorithm>

#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/libp2p/host/events.h"
#include "lib/libp2p/relay/host/relay_host.h"

namespace p2p::autonat {
namespace {

base::Logger& log() { return base::logger("autonat"); }

}  // namespace

AutoNATHost::AutoNATHost(std::shared_ptr<Host> host, Options opts)
    : host_(std::move(host)), opts_(std::move(opts)), reach_([this](int r) {
        host_->eventBus().emit(EvtLocalReachabilityChanged{r});
      }, opts_.threshold),
      nat_([this](int transport, int type) { host_->eventBus().emit(EvtNATDeviceTypeChanged{transport, type}); }) {
  watchObservedAddrs();
  if (opts_.client) workers_->spawn([this](const base::Context& ctx) { clientLoop(ctx); });
  if (!opts_.service) return;
  HostOptions dopts;
  dopts.psk = host_->options().psk;
  dopts.threads = 1;
  auto d = Host::create(std::move(dopts));
  if (!d) return;  // without a dialer the service is not offered
  dialer_ = *d;
  svc_ = std::make_unique<AutoNATService>(
      opts_.serviceOptions,
      [this](const base::Context& ctx, const mf::PeerId& peer,
             const std::vector<mf::Multiaddr>& addrs) -> base::Result<mf::Multiaddr> {
        // Only the addresses asked for are tried.
        dialer_->peerStore().remove(peer);
        if (auto c = dialer_->connect(ctx, peer, addrs); !c) return std::unexpected(c.error());
        // The address reached is read from the connection itself, which may already have closed
        // again after connect succeeded.
        auto conns = dialer_->connsToPeer(peer);
        if (conns.empty()) return base::fail("dial-back connection closed at once");
        auto addr = conns.front()->remoteAddr;
        // Leaves no connection behind that a later request of this peer could find instead of a
        // new dial.
        dialer_->closePeer(peer);
        dialer_->peerStore().remove(peer);
        return addr;
      });
  // The handler shares ownership of the workers because it can be called after this object is
  // gone; it uses `this` only inside the spawned job.
  host_->setStreamHandler(std::string(kProtocol), [this, workers = workers_](std::shared_ptr<Stream> s) -> Task<void> {
    // The request must begin soon; until it does the stream holds no thread.
    if (!co_await firstBytes(*s, std::chrono::seconds(60))) co_return;
    workers->spawn([this, s](const base::Context& ctx) {
      relay::HostStream hs(s);
      // The request, the dial back and the answer; a peer that sends nothing is dropped.
      base::CancelScope exchange(ctx, std::chrono::seconds(60));
      svc_->handle(exchange.ctx, hs, s->remotePeer(), s->connection()->remoteAddr);
    });
    co_return;
  });
}

// Each identify exchange tells where the peer sees us: the NAT device type follows from how
// those observations agree across observers.
void AutoNATHost::watchObservedAddrs() {
  auto sub = host_->eventBus().subscribe({eventKind<EvtPeerIdentificationCompleted>()});
  if (!sub) return;
  workers_->spawn([this, sub = *sub](const base::Context& ctx) {
    while (auto e = sub->next(ctx)) {
      const auto* done = std::get_if<EvtPeerIdentificationCompleted>(&*e);
      if (done && done->observedAddr) nat_.record(done->observerAddr, *done->observedAddr);
    }
    sub->close();
  });
}

AutoNATHost::~AutoNATHost() { close(); }

void AutoNATHost::close() {
  if (!workers_->cancel()) return;
  // Running jobs may still use dialer_, so they are joined before it is closed.
  workers_->join();
  if (dialer_) dialer_->close();
}


base::Result<ProbeResult> AutoNATHost::probe(const base::Context& ctx, const mf::PeerId& server) {
  auto s = host_->newStream(ctx, server, {std::string(kProtocol)});
  if (!s) return std::unexpected(s.error());
  relay::HostStream hs(*s);
  auto r = autonat::probe(ctx, hs, host_->id(), host_->addrs());
  hs.reset();
  // A failed stream or read says nothing about reachability and is not recorded. Passing the
  // server's id makes its repeated answers count once in a run.
  if (r) reach_.record(server, r->status);
  return r;
}

size_t AutoNATHost::probeRound(const base::Context& ctx) {
  std::vector<mf::PeerId> candidates;
  for (auto& c : host_->connections()) {
    if (c->transient || c->remotePeer == host_->id()) continue;
    // A peer with several connections is asked once per round.
    if (std::find(candidates.begin(), candidates.end(), c->remotePeer) != candidates.end()) continue;
    if (!host_->peerStore().supportsProtocol(c->remotePeer, kProtocol)) continue;
    candidates.push_back(c->remotePeer);
  }
  // Shuffles from the back, swapping each place with a random one at or before it, so that the cap
  // below does not favour the same peers in each round.
  for (size_t i = candidates.size(); i > 1; i--) std::swap(candidates[i - 1], candidates[base::randomBelow(i)]);
  size_t answered = 0;
  // The cap counts peers asked, not answers, so failed requests use it up too.
  for (size_t i = 0; i < candidates.size() && i < opts_.clientOptions.peersPerRound; i++) {
    if (ctx.done()) break;
    base::CancelScope req(ctx, opts_.clientOptions.requestTimeout);
    auto r = probe(req.ctx, candidates[i]);
    if (r) {
      answered++;
      log().debugf("dial-back answer of %s: %d %s", candidates[i].toString(), static_cast<int>(r->status), r->statusText);
    } else {
      log().debugf("dial-back request to %s failed: %s", candidates[i].toString(), r.error().text());
    }
  }
  return answered;
}

void AutoNATHost::clientLoop(const base::Context& ctx) {
  const auto& o = opts_.clientOptions;
  if (!base::clock().sleepFor(ctx, o.bootDelay)) return;
  for (;;) {
    probeRound(ctx);
    // Read again after each round: by default 90 seconds while the status is 0, and 15 minutes
    // once it is public or private. A run too short to decide is kept, so a new peer in the next
    // round can complete it.
    auto wait = reach_.current() == 0 ? o.retryInterval : o.refreshInterval;
    if (!base::clock().sleepFor(ctx, wait)) return;
  }
}

}  // namespace p2p::autonat
