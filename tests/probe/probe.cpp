/*
 * Turns command lines into a running libp2p host and reports as JSON lines. A Flags object is
 * filled by chained registrations that keep references to the caller's variables; parse() then
 * writes through them, and makeHost() builds the host from the HostFlags they filled. Failures
 * before the host runs are thrown as exceptions, which runMain() turns into one error line, while
 * a failed action of a dial run is gathered in an Outcome, so later actions still run. Stop
 * signals must be blocked before threads start, or waitForStopSignal() may miss them. The output
 * lock is the one piece of global mutable state.
 */
#include "tests/probe/probe.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace probe {

using nlohmann::json;

namespace {
std::mutex outMu;
}  // namespace

void emit(const json& j) {
  std::lock_guard l(outMu);
  // An indent of -1 keeps the object on one line, and newlines inside strings are escaped. The
  // default error handler would throw on invalid UTF-8, which an error text may hold.
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

int runMain(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    emit({{"event", "error"}, {"error", e.what()}});
    return 2;
  }
}

std::string mode(int argc, char** argv, std::string_view program) {
  if (argc < 2) throw std::runtime_error("usage: " + std::string(program) + " listen|dial ...");
  return argv[1];
}

Flags& Flags::text(std::string name, std::string& out) {
  // The lambda holds a reference, so `out` must outlive the Flags object's last parse(). A
  // repeated flag overwrites the earlier value.
  return value(std::move(name), [&out](const std::string& v) { out = v; });
}

Flags& Flags::list(std::string name, std::vector<std::string>& out) {
  return value(std::move(name), [&out](const std::string& v) { out.push_back(v); });
}

Flags& Flags::integer(std::string name, int& out) {
  // std::stoi throws for text such as "abc" or a number too large for int; the exception passes
  // through parse() to its caller.
  return value(std::move(name), [&out](const std::string& v) { out = std::stoi(v); });
}

Flags& Flags::size(std::string name, size_t& out) {
  return value(std::move(name), [&out](const std::string& v) { out = std::stoull(v); });
}

Flags& Flags::flag(std::string name, bool& out) {
  return action(std::move(name), [&out] { out = true; });
}

Flags& Flags::value(std::string name, std::function<void(const std::string&)> f) {
  // One of the two callbacks stays null, here the last; parse() tells from this whether the flag
  // takes the next argument.
  flags_.push_back({std::move(name), std::move(f), nullptr});
  return *this;
}

Flags& Flags::action(std::string name, std::function<void()> f) {
  flags_.push_back({std::move(name), nullptr, std::move(f)});
  return *this;
}

Flags& Flags::target(std::string& out) {
  // An empty `out` means that no target was seen yet, so it must be empty before parse(). It
  // shares `bare_` with targets(): the later call of the two replaces the earlier.
  bare_ = [&out](const std::string& s) {
    if (!out.empty()) return false;
    out = s;
    return true;
  };
  return *this;
}

Flags& Flags::targets(std::vector<std::string>& out) {
  bare_ = [&out](const std::string& s) {
    out.push_back(s);
    return true;
  };
  return *this;
}

void Flags::parse(int argc, char** argv, int first) const {
  for (int i = first; i < argc; i++) {
    std::string s = argv[i];
    const Flag* known = nullptr;
    for (const auto& f : flags_) {
      // No break here: when a name is registered twice, the later registration wins.
      if (f.name == s) known = &f;
    }
    if (known && known->withValue) {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + s);
      // The next argument is taken as it stands, even if it begins with "--", and the increment
      // keeps it from being parsed as an argument itself.
      known->withValue(argv[++i]);
    } else if (known) {
      known->withoutValue();
    } else if (!(!s.starts_with("--") && bare_ && bare_(s))) {
      throw std::runtime_error("unknown argument " + s);
    }
  }
}

void HostFlags::addTo(Flags& flags) {
  flags.text("--swarm-key", swarmKey).list("--listen", listen);
}

p2p::Psk readSwarmKey(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  auto psk = p2p::parseSwarmKey(ss.str());
  if (!psk) throw std::runtime_error(psk.error().text());
  return *psk;
}

namespace {
std::vector<mf::Multiaddr> parseAddrs(const std::vector<std::string>& texts) {
  std::vector<mf::Multiaddr> out;
  for (const auto& t : texts) {
    auto m = mf::Multiaddr::parse(t);
    if (!m) throw std::runtime_error(m.error().text());
    out.push_back(*m);
  }
  return out;
}
}  // namespace

std::shared_ptr<p2p::Host> makeHost(const HostFlags& flags, bool listenByDefault) {
  p2p::HostOptions opts;
  if (!flags.swarmKey.empty()) opts.psk = readSwarmKey(flags.swarmKey);
  std::vector<std::string> listen = flags.listen;
  // Port 0 lets the system choose a free port; readyJson() reports the host's addresses.
  if (listen.empty() && listenByDefault) listen.push_back("/ip4/127.0.0.1/tcp/0");
  opts.listenAddrs = parseAddrs(listen);
  if (!flags.announce.empty()) {
    // The addresses are parsed now, so a bad one throws here and not later inside the host. The
    // factory ignores the listen addresses it is handed.
    opts.addrsFactory = [announce = parseAddrs(flags.announce)](std::vector<mf::Multiaddr>) { return announce; };
  }
  auto host = p2p::Host::create(std::move(opts));
  if (!host) throw std::runtime_error(host.error().text());
  return *host;
}

p2p::identify::Options identifyOptions(std::string_view program) {
  return p2p::identify::Options{"ipfs/0.1.0", "tolm-agent/" + std::string(program)};
}

json addrsJson(const std::vector<mf::Multiaddr>& addrs, const mf::PeerId* id) {
  json out = json::array();
  for (const auto& a : addrs) out.push_back(id ? a.toString() + "/p2p/" + id->toBase58() : a.toString());
  return out;
}

json readyJson(const p2p::Host& host) {
  return {{"event", "ready"}, {"peerId", host.id().toBase58()}, {"multiaddrs", addrsJson(host.addrs(), &host.id())}};
}

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  // New threads inherit the mask of the thread that creates them, hence the call before any other
  // thread exists. An unblocked SIGTERM would end the process by its default action instead of
  // waking sigwait().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

namespace {
p2p::Task<void> echoHandler(std::shared_ptr<p2p::Stream> s) {
  p2p::Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      // Just a clean end of input half-closes the answer; after another read error the handler
      // simply returns.
      if (n.error().is(p2p::ErrEof)) co_await s->closeWrite();
      co_return;
    }
    // Writes the `*n` bytes just read, not the whole buffer, and waits for them before reading
    // again, so a slow reader slows the sender.
    auto w = co_await s->write(std::span(buf).first(*n));
    if (!w) co_return;
  }
}
}  // namespace

void serveEcho(p2p::Host& host) { host.setStreamHandler(std::string(kEchoProtocol), echoHandler); }

void Outcome::fail(std::string_view action, const base::Error& e) {
  emit({{"event", action}, {"ok", false}, {"error", e.text()}});
  ok = false;
}

int Outcome::done() const {
  emit({{"event", "done"}, {"ok", ok}});
  return ok ? 0 : 1;
}

void pingTimes(p2p::ping::Service& pings, const mf::PeerId& peer, int count, Outcome& outcome) {
  for (int i = 0; i < count; i++) {
    // A fresh scope per round gives one ping its own deadline; a timed-out ping uses up none of
    // the next one's time.
    base::CancelScope scope(base::Context::background(), std::chrono::seconds(10));
    auto rtt = pings.ping(scope.ctx, peer);
    if (!rtt) {
      outcome.fail("ping", rtt.error());
      continue;
    }
    // The count is divided as nanoseconds: 2,500,000 becomes 2.5 ms.
    emit({{"event", "ping"}, {"ok", true}, {"rttMs", double(rtt->count()) / 1e6}});
  }
}

}  // namespace probe
