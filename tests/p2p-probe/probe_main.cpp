// p2p-probe: our libp2p host on the command line, for the interop tests.
//
//   p2p-probe listen --swarm-key FILE [--listen MULTIADDR]...
//   p2p-probe dial MULTIADDR --swarm-key FILE [--ping N] [--echo BYTES] [--streams K] [--reset]
//                 [--hold SECONDS] [--want CID [--want-timeout SECONDS]]
//                 [--dial-from-listen] (dials from the --listen address, e.g. /ip4/127.0.0.2/tcp/0,
//                 so that the peer sees that source address)
//   either mode: [--block TEXT]...
//   dial, against an agent's control plane: [--upload-pin FILE] [--upload-proxy FILE --to PEER]
//                 [--cid CID] [--declare-length N] [--rpc METHOD JSON]
//                 [--storage-request JSON [--collect SECONDS] [--data-swarm-key FILE]]
//                 (see storage_actions.h)
//   AutoNAT: --autonat-service answers dial-back requests (each answer printed as "autonatAnswer");
//   --autonat-probe asks the dialled peer (dial) or every peer whose identify lists AutoNAT
//   (listen) to dial us back ("autonat" lines, reachability changes as "reachability");
//   --announce MULTIADDR (repeatable) announces these addresses instead of the listen addresses.
//
// Prints one JSON object per line: first {"event":"ready","peerId":...,"multiaddrs":[...],
// "listening":[...]} (announced and bound addresses), then
// one line per connection, identify result, ping round trip and echo result. `dial` exits 0 only
// when every action asked for succeeded; `listen` runs until SIGINT/SIGTERM or end of stdin.
// Both sides serve the echo protocol "/tolm/echo/1.0.0" (everything read is written back; the
// end of input half-closes the answer). New actions are one more option and one more function.
//
// Blocks: both sides run bitswap over an in-memory block store. `--block TEXT` stores TEXT as a
// raw block (CIDv1, sha2-256) and prints {"event":"block","cid":...}; `--want CID` fetches the
// block from the dialled peer and prints {"event":"want","ok":...,"cid":...,"size":...,
// "sha256":...,"text":...,"stored":...,"refused":...}, where "stored" says whether the block is
// in our store afterwards and "refused" counts blocks that were dropped on arrival.
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/random.h"
#include "lib/ipfs/bitswap/host/host_network.h"
#include "lib/ipfs/datastore/datastore.h"
#include "lib/libp2p/autonat/host/autonat_host.h"
#include "lib/libp2p/core/blocking.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"
#include "lib/multiformats/multibase.h"
#include "tests/p2p-probe/storage_actions.h"
#include "tests/probe/probe.h"

namespace {

using nlohmann::json;
using namespace p2p;
using probe::emit;

struct Args {
  std::string mode, target;
  probe::HostFlags host;
  std::vector<std::string> blocks;
  std::string want;
  bool autonatService = false, autonatProbe = false;
  int ping = 0, streams = 1, hold = 0, wantTimeout = 20;
  size_t echo = 0;
  bool reset = false;
  bool dialFromListen = false;
  probe::StorageActions storage;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  a.mode = probe::mode(argc, argv, "p2p-probe");
  // "--rpc METHOD JSON" takes two values.
  std::vector<std::string> words(argv, argv + argc);
  for (size_t i = 2; i < words.size(); i++) {
    if (words[i] == "--rpc") {
      if (i + 2 >= words.size()) throw std::runtime_error("--rpc needs METHOD and JSON");
      words[i] = "--rpc-method";
      words.insert(words.begin() + long(i) + 2, "--rpc-arg");
      i += 3;
    }
  }
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  argc = int(args.size());
  argv = args.data();
  probe::Flags f;
  a.host.addTo(f);
  f.integer("--ping", a.ping)
      .size("--echo", a.echo)
      .integer("--streams", a.streams)
      .integer("--hold", a.hold)
      .flag("--reset", a.reset)
      .list("--block", a.blocks)
      .text("--want", a.want)
      .integer("--want-timeout", a.wantTimeout)
      .list("--announce", a.host.announce)
      .flag("--autonat-service", a.autonatService)
      .flag("--autonat-probe", a.autonatProbe)
      .flag("--dial-from-listen", a.dialFromListen);
  a.storage.addTo(f);
  f.target(a.target)
      .parse(argc, argv, 2);
  return a;
}

std::vector<std::string> echoProtocols() { return {std::string(probe::kEchoProtocol)}; }

Task<void> writeAndClose(std::shared_ptr<Stream> st, std::shared_ptr<Bytes> d) {
  auto w = co_await st->write(*d);
  if (w) co_await st->closeWrite();
}

// On the stream's strand: writes `data` while reading the answer back.
Task<Result<void>> echoOn(std::shared_ptr<Stream> stream, std::shared_ptr<Bytes> data) {
  asio::co_spawn(stream->executor(), writeAndClose(stream, data), asio::detached);
  Bytes got;
  got.reserve(data->size());
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await stream->readSome(buf);
    if (!n) {
      if (n.error().is(ErrEof)) break;
      co_return std::unexpected(n.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    if (got.size() > data->size()) break;
  }
  if (got != *data) {
    co_return std::unexpected(Error("echo differs: sent " + std::to_string(data->size()) + " bytes, got " + std::to_string(got.size())));
  }
  co_return base::ok();
}

// Sends `data` on a new echo stream; succeeds when it comes back whole (the answer ends when
// our half-close has reached the peer).
Task<Result<void>> echoOnce(std::shared_ptr<Host> host, mf::PeerId peer, std::shared_ptr<Bytes> data) {
  auto s = co_await host->newStreamAsync(peer, echoProtocols());
  if (!s) co_return std::unexpected(s.error());
  co_return co_await asio::co_spawn((*s)->executor(), echoOn(*s, data), asio::use_awaitable);
}

Task<Result<void>> resetOn(std::shared_ptr<Stream> stream) {
  Bytes hello(1000, 'x');
  if (auto w = co_await stream->write(hello); !w) co_return std::unexpected(w.error());
  Bytes back(1000);
  if (auto r = co_await readFull(*stream, back); !r) co_return std::unexpected(r.error());
  stream->close();
  auto after = co_await stream->write(hello);
  if (after || !after.error().is(ErrReset)) co_return std::unexpected(Error("write after reset did not fail"));
  co_return base::ok();
}

// Opens an echo stream, writes, then resets it: the stream fails on our side from then on and
// the connection stays usable.
Task<Result<void>> resetOnce(std::shared_ptr<Host> host, mf::PeerId peer) {
  auto s = co_await host->newStreamAsync(peer, echoProtocols());
  if (!s) co_return std::unexpected(s.error());
  co_return co_await asio::co_spawn((*s)->executor(), resetOn(*s), asio::use_awaitable);
}

// One probe's result with the reachability it leaves (0 unknown, 1 public, 2 private).
json autonatJson(const mf::PeerId& peer, const Result<autonat::ProbeResult>& r, int reachability) {
  if (!r) {
    return {{"event", "autonat"}, {"peerId", peer.toBase58()}, {"ok", false}, {"error", r.error().text()}, {"reachability", reachability}};
  }
  json j = {{"event", "autonat"}, {"peerId", peer.toBase58()}, {"ok", true}, {"status", static_cast<uint32_t>(r->status)},
            {"statusText", r->statusText}, {"reachability", reachability}};
  if (r->addr) j["addr"] = r->addr->toString();
  return j;
}

json identifyJson(const EvtPeerIdentificationCompleted& i) {
  return {{"event", "identify"}, {"peerId", i.peer.toBase58()}, {"protocols", i.protocols}, {"agentVersion", i.agentVersion},
          {"listenAddrs", probe::addrsJson(i.listenAddrs)}};
}

// Prints the host's events; `onIdentified` is told each peer whose identify completed.
void printEvents(std::shared_ptr<Subscription> sub, std::function<void(const EvtPeerIdentificationCompleted&)> onIdentified) {
  while (auto e = sub->next(base::Context::background())) {
    if (auto* r = std::get_if<EvtLocalReachabilityChanged>(&*e)) {
      emit({{"event", "reachability"}, {"reachability", r->reachability}});
      continue;
    }
    if (auto* c = std::get_if<EvtPeerConnectednessChanged>(&*e)) {
      emit({{"event", c->connectedness == Connectedness::Connected ? "connected" : "disconnected"}, {"peerId", c->peer.toBase58()}});
    } else if (auto* i = std::get_if<EvtPeerIdentificationCompleted>(&*e)) {
      emit(identifyJson(*i));
      if (onIdentified) onIdentified(*i);
    } else if (auto* f = std::get_if<EvtPeerIdentificationFailed>(&*e)) {
      emit({{"event", "identifyFailed"}, {"peerId", f->peer.toBase58()}, {"error", f->reason}});
    }
  }
}

// Bitswap over an in-memory block store, on the probe's host.
struct Blocks {
  std::shared_ptr<ipfs::Blockstore> store = std::make_shared<ipfs::Blockstore>(ipfs::ds::newMapDatastore());
  std::shared_ptr<ipfs::bitswap::HostNetwork> net;
  std::shared_ptr<ipfs::bitswap::Bitswap> engine;

  explicit Blocks(std::shared_ptr<Host> h) : net(ipfs::bitswap::HostNetwork::create(std::move(h))) {
    ipfs::bitswap::Options o;
    o.provide = false;
    engine = std::make_shared<ipfs::bitswap::Bitswap>(net, store, nullptr, o);
    net->attach(engine);
  }
  ~Blocks() { close(); }
  void close() {
    engine->close();
    net->close();
  }

  void serve(const std::vector<std::string>& texts) {
    for (auto& t : texts) {
      auto b = ipfs::Block::raw(std::vector<uint8_t>(t.begin(), t.end()));
      if (auto r = store->put(b); !r) throw std::runtime_error(r.error().text());
      emit({{"event", "block"}, {"cid", b.cid().toString()}, {"size", t.size()}});
    }
  }

  // Fetches `text` (a CID) from the peers; true when it arrived.
  bool want(const std::string& text, int timeoutSeconds) {
    json j = {{"event", "want"}, {"cid", text}};
    auto cid = mf::Cid::parse(text);
    if (!cid) {
      j["ok"] = false;
      j["error"] = cid.error().text();
      emit(j);
      return false;
    }
    base::CancelScope scope(base::Context::background(), std::chrono::seconds(timeoutSeconds));
    auto start = std::chrono::steady_clock::now();
    auto got = engine->GetBlock(scope.ctx, *cid);
    j["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    j["ok"] = got.has_value();
    if (got) {
      auto& d = got->data();
      j["size"] = d.size();
      j["sha256"] = mf::hexEncode(mf::sha256(d));
      j["text"] = std::string(d.begin(), d.end());
    } else {
      j["error"] = got.error().text();
    }
    auto has = store->has(*cid);
    j["stored"] = has && *has;
    j["refused"] = engine->stats().blocksRefused;
    emit(j);
    return got.has_value();
  }
};

int run(const Args& a) {
  auto h = probe::makeHost(a.host, a.mode == "listen");
  auto sub = h->eventBus().subscribe({});
  identify::Service ids(h, probe::identifyOptions("p2p-probe"));
  ping::Service pings(h);
  probe::serveEcho(*h);
  std::optional<Blocks> blocks;
  if (!a.blocks.empty() || !a.want.empty()) blocks.emplace(h);
  std::unique_ptr<autonat::AutoNATHost> nat;
  if (a.autonatService || a.autonatProbe) {
    autonat::AutoNATHost::Options no;
    no.service = a.autonatService;
    no.threshold = 1;  // each probe's answer is reported as the verdict it gives
    no.serviceOptions.onAnswer = [](const mf::PeerId& peer, const autonat::Message::DialResponse& r) {
      json j = {{"event", "autonatAnswer"}, {"peerId", peer.toBase58()},
                {"status", static_cast<uint32_t>(r.status.value_or(autonat::ResponseStatus::InternalError))},
                {"statusText", r.statusText.value_or("")}};
      if (auto addr = mf::Multiaddr::fromBytes(r.addr); addr && !r.addr.empty()) j["addr"] = addr->toString();
      emit(j);
    };
    nat = std::make_unique<autonat::AutoNATHost>(h, std::move(no));
  }
  json ready = probe::readyJson(*h);
  ready["listening"] = probe::addrsJson(h->listenAddrs(), &h->id());
  emit(ready);
  if (blocks) blocks->serve(a.blocks);

  if (a.mode == "listen") {
    // Probes run on their own threads (a probe blocks until the peer has tried to dial us).
    std::mutex probesMu;
    std::vector<std::thread> probes;
    std::function<void(const EvtPeerIdentificationCompleted&)> onIdentified;
    if (a.autonatProbe) {
      onIdentified = [&](const EvtPeerIdentificationCompleted& i) {
        if (std::find(i.protocols.begin(), i.protocols.end(), autonat::kProtocol) == i.protocols.end()) return;
        std::lock_guard l(probesMu);
        probes.emplace_back([&nat, peer = i.peer] {
          base::CancelScope ps(base::Context::background(), std::chrono::seconds(40));
          auto r = nat->probe(ps.ctx, peer);
          emit(autonatJson(peer, r, nat->reachability().current()));
        });
      };
    }
    std::thread printer(printEvents, *sub, onIdentified);
    probe::waitForStopSignal();
    {
      std::lock_guard l(probesMu);
      for (auto& t : probes) t.join();
    }
    if (nat) nat->close();
    if (blocks) blocks->close();
    h->close();
    printer.join();
    return 0;
  }

  auto target = mf::Multiaddr::parse(a.target);
  if (!target) throw std::runtime_error(target.error().text());
  auto split = mf::splitPeerId(*target);
  if (!split.peer) throw std::runtime_error("the address names no peer (/p2p/...)");
  mf::PeerId peer = *split.peer;
  probe::Outcome out;

  base::CancelScope scope(base::Context::background(), std::chrono::seconds(20));
  auto connect = [&]() -> Result<void> {
    if (!a.dialFromListen) return h->connect(scope.ctx, peer, {split.transport});
    auto c = p2p::runBlocking(scope.ctx, asio::make_strand(h->ioContext()), h->dialFromListenPort(peer, split.transport, true));
    if (!c) return std::unexpected(c.error());
    return base::ok();
  };
  if (auto c = connect(); !c) {
    out.fail("connect", c.error());
    out.done();
    if (nat) nat->close();
    if (blocks) blocks->close();
    h->close();
    return 1;
  }
  auto conns = h->connsToPeer(peer);
  emit({{"event", "connected"}, {"peerId", peer.toBase58()}, {"addr", conns.empty() ? "" : conns[0]->remoteAddr.toString()}});
  // Identify of the peer (started by the connection hook).
  for (;;) {
    auto e = (*sub)->next(scope.ctx);
    if (!e) {
      out.fail("identify", Error("no identify result"));
      break;
    }
    if (auto* i = std::get_if<EvtPeerIdentificationCompleted>(&*e); i && i->peer == peer) {
      emit(identifyJson(*i));
      break;
    }
    if (auto* f = std::get_if<EvtPeerIdentificationFailed>(&*e); f && f->peer == peer) {
      out.fail("identify", Error(f->reason));
      break;
    }
  }
  if (a.autonatProbe) {
    base::CancelScope ps(base::Context::background(), std::chrono::seconds(40));
    auto r = nat->probe(ps.ctx, peer);
    emit(autonatJson(peer, r, nat->reachability().current()));
    if (!r) out.ok = false;
  }
  probe::pingTimes(pings, peer, a.ping, out);
  if (a.storage.any()) a.storage.run(h, peer, out);
  if (a.echo > 0) {
    auto data = std::make_shared<Bytes>(base::randomBytes(a.echo));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Result<void>>> all;
    for (int i = 0; i < a.streams; i++) {
      all.push_back(asio::co_spawn(asio::make_strand(h->ioContext()), echoOnce(h, peer, data), asio::use_future));
    }
    int good = 0;
    std::string firstError;
    for (auto& f : all) {
      if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        firstError = "echo timed out";
        continue;
      }
      auto r = f.get();
      if (r) good++;
      else if (firstError.empty()) firstError = r.error().text();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    json j = {{"event", "echo"}, {"ok", good == a.streams}, {"streams", a.streams}, {"bytes", a.echo}, {"seconds", secs}};
    if (good != a.streams) j["error"] = firstError;
    emit(j);
    out.ok = out.ok && good == a.streams;
  }
  if (a.reset) {
    auto f = asio::co_spawn(asio::make_strand(h->ioContext()), resetOnce(h, peer), asio::use_future);
    auto r = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? f.get() : Result<void>(std::unexpected(Error("timed out")));
    if (r) {
      emit({{"event", "reset"}, {"ok", true}});
    } else {
      out.fail("reset", r.error());
    }
  }
  if (a.hold > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(a.hold));
    bool still = h->connectedness(peer) == Connectedness::Connected;
    base::CancelScope pingScope(base::Context::background(), std::chrono::seconds(10));
    auto rtt = pings.ping(pingScope.ctx, peer);
    json j = {{"event", "hold"}, {"ok", still && rtt.has_value()}, {"seconds", a.hold}, {"connected", still}};
    emit(j);
    out.ok = out.ok && still && rtt.has_value();
  }
  if (!a.want.empty()) out.ok = blocks->want(a.want, a.wantTimeout) && out.ok;
  int code = out.done();
  if (nat) nat->close();
  if (blocks) blocks->close();
  h->close();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait in listen mode; block them in every thread.
  probe::blockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  return probe::runMain([&] { return run(parseArgs(argc, argv)); });
}
