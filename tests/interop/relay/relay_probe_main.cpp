// relay-probe: our host with circuit relay v2 on the command line, for the relay interop tests and
// the hole-punching test in network namespaces.
//
//   relay-probe listen --relay-service [--listen MULTIADDR]   serve as a relay
//   relay-probe listen --relay-via RELAY_MULTIADDR            reserve on the relay, wait for peers
//   relay-probe dial CIRCUIT_MULTIADDR [--ping N] [--echo BYTES] [--listen MULTIADDR]
//
// With --holepunch, the host also punches holes ("/libp2p/dcutr"): a listener starts a punch on
// every relayed connection it accepts, and `dial` waits up to --direct-wait SECONDS (default 10)
// for the direct connection and up to 5 s for the relayed one to be closed (after the listener's
// --relay-grace-ms) before its actions, which then run over it. Every connection the
// host gets is printed as {"event":"connection","peerId":...,"addr":...,"limited":...}.
//
// Prints one JSON object per line: first {"event":"ready","peerId":...,"multiaddrs":[...]} (for
// --relay-via, the relayed address "<relay>/p2p-circuit/p2p/<us>", and the bound "listenAddrs"),
// then the results of the actions. Serves ping and "/tolm/echo/1.0.0" on every connection, relayed ones included.
// `listen` runs until SIGINT/SIGTERM; `dial` exits 0 only when every action succeeded.
#include <csignal>
#include <thread>

#include "lib/base/random.h"
#include "lib/libp2p/dcutr/host/holepunch_host.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"
#include "lib/libp2p/relay/host/relay_host.h"
#include "tests/probe/probe.h"

namespace {

using nlohmann::json;
using namespace p2p;
using probe::emit;

struct Args {
  std::string mode, target, relayVia;
  probe::HostFlags host;
  bool relayService = false, holepunch = false;
  int directWait = 10;
  int relayGraceMs = -1;
  int ping = 0;
  size_t echo = 0;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  a.mode = probe::mode(argc, argv, "relay-probe");
  probe::Flags()
      .list("--listen", a.host.listen)
      .flag("--relay-service", a.relayService)
      .flag("--holepunch", a.holepunch)
      .integer("--direct-wait", a.directWait)
      .integer("--relay-grace-ms", a.relayGraceMs)
      .text("--relay-via", a.relayVia)
      .integer("--ping", a.ping)
      .size("--echo", a.echo)
      .target(a.target)
      .parse(argc, argv, 2);
  return a;
}

Result<void> echoOnce(const base::Context& ctx, Host& h, const mf::PeerId& peer, const Bytes& data) {
  auto s = h.newStream(ctx, peer, {std::string(probe::kEchoProtocol)});
  if (!s) return std::unexpected(s.error());
  std::thread writer([&, st = *s] {
    if (st->write(ctx, data)) (void)st->closeWrite(ctx);
  });
  Bytes got, buf(16 * 1024);
  while (true) {
    auto n = (*s)->read(ctx, buf);
    if (!n) {
      if (!n.error().is(ErrEof)) {
        writer.join();
        return std::unexpected(n.error());
      }
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  writer.join();
  if (got != data) return std::unexpected(Error("echo answer differs (" + std::to_string(got.size()) + " bytes)"));
  return {};
}

int run(const Args& a) {
  auto h = probe::makeHost(a.host, a.mode == "listen");
  identify::Service ids(h, probe::identifyOptions("relay-probe"));
  ping::Service pings(h);
  probe::serveEcho(*h);
  relay::RelayHost::Options ro;
  ro.service = a.relayService;
  relay::RelayHost relays(h, ro);
  h->onConnected([](std::shared_ptr<Connection> c) {
    emit({{"event", "connection"}, {"peerId", c->remotePeer.toBase58()}, {"addr", c->remoteAddr.toString()},
          {"limited", c->transient}, {"direction", std::string(directionName(c->direction))}});
  });
  std::optional<dcutr::HolePunchHost> punches;
  if (a.holepunch) {
    dcutr::HolePunchHost::Options po;
    if (a.relayGraceMs >= 0) po.relayGrace = std::chrono::milliseconds(a.relayGraceMs);
    punches.emplace(h, po);
  }
  auto closeAll = [&] {
    if (punches) punches->close();
    relays.close();
    h->close();
  };
  base::CancelScope scope(base::Context::background(), std::chrono::seconds(30));

  if (a.mode == "listen") {
    if (!a.relayVia.empty()) {
      auto relayAddr = mf::Multiaddr::parse(a.relayVia);
      if (!relayAddr) throw std::runtime_error(relayAddr.error().text());
      auto split = mf::splitPeerId(*relayAddr);
      if (!split.peer) throw std::runtime_error("the relay address names no peer (/p2p/...)");
      auto r = relays.reserve(scope.ctx, *split.peer, {split.transport});
      if (!r) {
        emit({{"event", "reserve"}, {"ok", false}, {"error", r.error().text()}});
        return 1;
      }
      // A voucher that came with the reservation has been checked by reserve().
      emit({{"event", "reserve"}, {"ok", true}, {"expire", r->reservation.expire},
            {"voucher", !r->reservation.voucher.empty()}});
      json ready = probe::readyJson(*h);
      ready["multiaddrs"] = json::array({relay::circuitAddr(*relayAddr, h->id()).toString()});
      ready["listenAddrs"] = probe::addrsJson(h->listenAddrs(), &h->id());
      emit(ready);
    } else {
      emit(probe::readyJson(*h));
    }
    probe::waitForStopSignal();
    closeAll();
    return 0;
  }

  auto target = mf::Multiaddr::parse(a.target);
  if (!target) throw std::runtime_error(target.error().text());
  auto ca = relay::parseCircuitAddr(*target);
  if (!ca || !ca->target) throw std::runtime_error("not a relayed address with a target: " + a.target);
  const mf::PeerId peer = *ca->target;
  probe::Outcome out;
  auto conn = relays.dial(scope.ctx, *target);
  if (!conn) {
    out.fail("connect", conn.error());
    out.done();
    closeAll();
    return 1;
  }
  emit({{"event", "connected"}, {"peerId", peer.toBase58()}, {"addr", (*conn)->remoteAddr.toString()},
        {"limited", (*conn)->transient}});
  if (a.holepunch) {
    // The listener starts the punch; new streams prefer the direct connection once it exists.
    std::shared_ptr<Connection> direct;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.directWait);
    while (!direct && std::chrono::steady_clock::now() < until) {
      for (const auto& c : h->connsToPeer(peer)) {
        if (!c->transient) direct = c;
      }
      if (!direct) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!direct) {
      out.fail("direct", Error("no direct connection within " + std::to_string(a.directWait) + " s"));
      out.done();
      closeAll();
      return 1;
    }
    emit({{"event", "direct"}, {"ok", true}, {"addr", direct->remoteAddr.toString()},
          {"direction", std::string(directionName(direct->direction))}});
    // The side that punched closes the relayed connection after its grace period.
    bool relayed = true;
    for (int i = 0; i < 250 && relayed; i++) {
      relayed = false;
      for (const auto& c : h->connsToPeer(peer)) relayed = relayed || c->transient;
      if (relayed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    emit({{"event", "relayed-closed"}, {"ok", !relayed}});
  }
  probe::pingTimes(pings, peer, a.ping, out);
  if (a.echo > 0) {
    auto data = base::randomBytes(a.echo);
    auto r = echoOnce(scope.ctx, *h, peer, data);
    if (r) {
      emit({{"event", "echo"}, {"ok", true}, {"bytes", a.echo}});
    } else {
      out.fail("echo", r.error());
    }
  }
  int code = out.done();
  closeAll();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  probe::blockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  return probe::runMain([&] { return run(parseArgs(argc, argv)); });
}
