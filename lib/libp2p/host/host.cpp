/*
 * Holds the host's shared tables under mu_ and runs its threads. create() builds the io_contexts,
 * binds the listeners and only then starts the threads: io_ carries the accept loops, and
 * connectionContext() spreads connections over single-threaded contexts. Events are emitted and
 * connections closed after mu_ is released. A Stream's blocking calls run as coroutines on its
 * session's executor and are refused once the host has closed. close() takes everything down in an
 * order that its later steps rely on.
 */
#include "lib/libp2p/host/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "lib/asio/run_on.h"
#include "lib/libp2p/core/blocking.h"
#include "lib/libp2p/core/crypto_pool.h"
#include "lib/libp2p/core/timeout.h"
#include "lib/libp2p/multistream/multistream.h"
#include "lib/libp2p/noise/noise.h"
#include "lib/libp2p/transport/tcp.h"
#include "lib/libp2p/host/scopes.h"
#include "lib/multiformats/net/endpoint.h"

// The host's streams and connections, its creation, listeners and addresses, its table of
// connections and of protocol handlers, and its close. Connections are upgraded in upgrade.cpp
// and dialled in dial.cpp.
namespace p2p {

using detail::limitError;

// ---- Stream ----

Stream::Stream(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> conn, std::string protocol,
               std::shared_ptr<rcmgr::StreamScope> scope)
    : s_(std::move(s)), conn_(std::move(conn)), protocol_(std::move(protocol)), scope_(std::move(scope)) {}

Stream::~Stream() {
  // A stream dropped while open is reset, so the peer does not wait on it; one whose write side
  // was closed ends gently, so the peer still reads all we wrote.
  if (!*conn_->hostClosed) asio::post(s_->executor(), [s = s_] { s->release(); });
}

const mf::PeerId& Stream::remotePeer() const { return conn_->remotePeer; }

Task<bool> firstBytes(Stream& s, std::chrono::steady_clock::duration within) {
  // A read into an empty buffer waits for bytes without taking any.
  uint8_t none = 0;
  auto r = co_await withTimeout(s.readSome(std::span<uint8_t>(&none, 0)), within, "first bytes");
  // Any failure, the timeout included, resets the stream, so a caller that gets false can simply
  // return.
  if (!r) {
    s.reset();
    co_return false;
  }
  co_return true;
}

Result<size_t> Stream::read(const base::Context& ctx, std::span<uint8_t> buf) {
  // Once the host has closed, its io_contexts no longer run and the coroutine would not finish, so
  // the call fails at once. The other blocking calls below do the same.
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), s_->readSome(buf));
}

Result<void> Stream::readFull(const base::Context& ctx, std::span<uint8_t> buf) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  // The qualified name picks the free function; unqualified, it would find this member.
  return runBlocking(ctx, s_->executor(), p2p::readFull(*s_, buf));
}

Result<void> Stream::write(const base::Context& ctx, std::span<const uint8_t> data) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), s_->write(data));
}

Result<void> Stream::writeParts(const base::Context& ctx, std::span<const std::span<const uint8_t>> parts) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), s_->writeParts(parts));
}

Result<void> Stream::closeWrite(const base::Context& ctx) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), s_->closeWrite());
}

void Stream::reset() {
  if (*conn_->hostClosed) return;
  asio::post(s_->executor(), [s = s_] { s->reset(); });
}

void Connection::close() {
  if (*hostClosed) return;
  // Captures the session rather than the Connection, so the posted close stays valid if the
  // Connection is dropped first.
  asio::post(strand, [s = session] { s->close(); });
}

// ---- Host ----

Host::Host(HostOptions opts) : opts_(std::move(opts)), id_(opts_.identity->peerId()) {
  // Defaults are filled in here so that the rest of the host can use both pointers without null
  // checks.
  if (!opts_.gater) opts_.gater = std::make_shared<ConnectionGater>();
  if (!opts_.resourceManager) opts_.resourceManager = std::make_shared<rcmgr::ResourceManager>(rcmgr::ResourceManager::Options{});
}

Host::~Host() { close(); }

Result<std::shared_ptr<Host>> Host::create(HostOptions opts) {
  // The constructor takes the peer id from the identity, so a key must exist before the Host is
  // built.
  if (!opts.identity) {
    auto k = crypto::PrivateKey::generateEd25519();
    if (!k) return std::unexpected(k.error());
    opts.identity = std::move(*k);
  }
  std::shared_ptr<Host> h(new Host(std::move(opts)));
  // The work guards keep run() from returning while a context has nothing to do; close() releases
  // them.
  h->work_.emplace(h->io_.get_executor());
  int n = std::max(1, h->opts_.threads);
  for (int i = 0; i < n; i++) {
    // Each connection context is run by a single thread. With threads = 4 the host has eight: four
    // sharing io_ and one for each of four connection contexts.
    h->connIo_.push_back(std::make_unique<IoContext>(1));
    h->connWork_.emplace_back(h->connIo_.back()->get_executor());
  }
  // Accept loops spawned here stay queued until the threads start. If an address cannot be bound,
  // no thread is running yet and dropping `h` cleans up.
  if (auto r = h->listen(); !r) return std::unexpected(r.error());
  for (int i = 0; i < n; i++) h->threads_.emplace_back([io = &h->io_] { io->run(); });
  for (auto& io : h->connIo_) h->threads_.emplace_back([io = io.get()] { io->run(); });
  return h;
}

asio::io_context& Host::connectionContext() {
  // Deals connections out in turn: with three contexts, 0, 1, 2, 0 and so on. Relaxed ordering is
  // enough since the counter guards no other data.
  return *connIo_[nextConnIo_.fetch_add(1, std::memory_order_relaxed) % connIo_.size()];
}

std::vector<Host::IoContext*> Host::contexts() {
  std::vector<IoContext*> all{&io_};
  for (auto& io : connIo_) all.push_back(io.get());
  return all;
}

Result<void> Host::listen() {
  for (auto& a : opts_.listenAddrs) {
    auto ep = mf::net::toTcpEndpoint(a);
    if (!ep) return std::unexpected(ep.error().wrap("listen address " + a.toString()));
    auto strand = asio::make_strand(io_);
    auto acc = listenTcp(strand, *ep);
    if (!acc) return std::unexpected(acc.error());
    auto shared = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acc));
    {
      std::lock_guard l(mu_);
      acceptors_.push_back(shared);
      // Asks the socket for its address instead of copying the requested one, because port 0 lets
      // the system choose and the real port is what others must dial.
      boundAddrs_.push_back(mf::net::fromEndpoint(shared->local_endpoint()));
    }
    asio::co_spawn(strand, acceptLoop(shared), asio::detached);
  }
  return base::ok();
}

std::vector<mf::Multiaddr> Host::listenAddrs() const {
  std::lock_guard l(mu_);
  return boundAddrs_;
}

// Replaces a listening address whose IP is all zeros with the IPs of the interfaces that are up,
// same family and same port. Listening on port 4001 of every IPv4 interface, on a machine with
// loopback and one network card, gives two addresses with port 4001. Other addresses come back
// unchanged, as does the original if the interfaces cannot be listed.
std::vector<mf::Multiaddr> expandUnspecified(const mf::Multiaddr& a) {
  auto ip = mf::leadingIp(a);
  bool unspecified = ip && std::all_of(ip->bytes.begin(), ip->bytes.begin() + long(ip->size()), [](uint8_t b) { return b == 0; });
  if (!unspecified) return {a};
  auto tcp = mf::tcpAddressOf(a);
  if (!tcp) return {a};
  std::vector<mf::Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {a};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    mf::IpAddress addr;
    if (i->ifa_addr->sa_family == AF_INET && !ip->v6) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      std::memcpy(addr.bytes.data(), &sin->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip->v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // A link-local address means something only together with an interface, which the address
      // built below does not carry.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      addr.v6 = true;
      std::memcpy(addr.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    auto m = mf::multiaddrOf(addr, tcp->port);
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  freeifaddrs(list);
  return out;
}

std::vector<mf::Multiaddr> Host::addrs() const {
  std::vector<mf::Multiaddr> out;
  for (auto& a : listenAddrs()) {
    for (auto& e : expandUnspecified(a)) out.push_back(e);
  }
  // The factory has the last word: it receives the expanded list, and what it returns replaces
  // that list entirely.
  if (opts_.addrsFactory) return opts_.addrsFactory(std::move(out));
  return out;
}

Result<void> Host::addConnection(const std::shared_ptr<Connection>& c) {
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(ErrHostClosed);
    size_t total = 0;
    // Counting and inserting happen under one lock, so connections arriving together cannot slip
    // past the limits.
    for (auto& [p, v] : conns_) total += v.size();
    if (total >= opts_.maxConnections) return std::unexpected(limitError("too many connections (" + std::to_string(total) + ")"));
    auto& v = conns_[c->remotePeer];
    if (v.size() >= opts_.maxConnectionsPerPeer) {
      return std::unexpected(limitError("too many connections to peer " + c->remotePeer.toBase58()));
    }
    c->id = nextConnId_++;
    // Must be read before push_back, as it decides whether the peer has just become connected.
    first = v.empty();
    v.push_back(c);
  }
  // Sent after mu_ is released, so the bus's locks are not taken inside it. A second connection to
  // the same peer sends no event.
  if (first) bus_.emit(EvtPeerConnectednessChanged{c->remotePeer, Connectedness::Connected});
  return base::ok();
}

void Host::removeConnection(const std::shared_ptr<Connection>& c) {
  bool last = false;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(c->remotePeer);
    if (it == conns_.end()) return;
    auto& v = it->second;
    auto before = v.size();
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    // A connection that is not in the table, for instance one already removed, changes nothing and
    // sends no second NotConnected.
    if (v.size() == before) return;
    if (v.empty()) {
      conns_.erase(it);
      last = true;
    }
  }
  if (last) bus_.emit(EvtPeerConnectednessChanged{c->remotePeer, Connectedness::NotConnected});
}

// Trimming starts above highWater and goes down to lowWater, so it does not run again for each new
// connection. With marks of 100 and 80, 101 connections lead to 21 closes and 100 to none.
// Protected peers and connections within the grace period count towards the total but are not
// closed, so it may stop above lowWater.
void Host::trimConnections() {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard l(mu_);
    size_t total = 0;
    for (auto& [p, v] : conns_) total += v.size();
    if (total <= opts_.connManager.highWater) return;
    auto now = std::chrono::system_clock::now();
    std::vector<std::shared_ptr<Connection>> candidates;
    for (auto& [p, v] : conns_) {
      if (protected_.count(p)) continue;
      for (auto& c : v) {
        if (now - c->opened >= opts_.connManager.gracePeriod) candidates.push_back(c);
      }
    }
    // Oldest first, so the longest-open connections are the ones given up.
    std::sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a->opened < b->opened; });
    for (auto& c : candidates) {
      if (total <= opts_.connManager.lowWater) break;
      victims.push_back(c);
      total--;
    }
  }
  // close() only posts to the connection's strand, so the table does not shrink within this call.
  for (auto& c : victims) c->close();
}

void Host::protect(const mf::PeerId& peer, const std::string& tag) {
  std::lock_guard l(mu_);
  protected_[peer].insert(tag);
}

// Returns whether the peer is still protected by another tag. With tags "x" and "y" set, removing
// "x" returns true and then removing "y" returns false.
bool Host::unprotect(const mf::PeerId& peer, const std::string& tag) {
  std::lock_guard l(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

std::optional<StreamHandler> Host::handlerFor(const std::string& protocol) const {
  std::lock_guard l(mu_);
  auto it = handlers_.find(protocol);
  if (it == handlers_.end()) return std::nullopt;
  // Returns a copy, so the handler can be called without mu_ and stays usable if it is replaced
  // meanwhile.
  return it->second;
}

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::lock_guard l(mu_);
    // Registering a protocol again replaces its handler, and the event still lists it as added.
    handlers_[protocol] = std::move(handler);
  }
  bus_.emit(EvtLocalProtocolsUpdated{{protocol}, {}});
}

void Host::removeStreamHandler(const std::string& protocol) {
  {
    std::lock_guard l(mu_);
    if (!handlers_.erase(protocol)) return;
  }
  bus_.emit(EvtLocalProtocolsUpdated{{}, {protocol}});
}

std::vector<std::string> Host::protocols() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto& [p, _] : handlers_) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<Connection>> Host::connections() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  for (auto& [p, v] : conns_) out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::vector<std::shared_ptr<Connection>> Host::connsToPeer(const mf::PeerId& peer) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(peer);
  // Callers get a copy they can walk without the lock. It may hold relayed connections and ones
  // whose session has closed, so callers that care must check.
  return it == conns_.end() ? std::vector<std::shared_ptr<Connection>>{} : it->second;
}

Connectedness Host::connectedness(const mf::PeerId& peer) const {
  // A relayed connection counts as connected here.
  return connsToPeer(peer).empty() ? Connectedness::NotConnected : Connectedness::Connected;
}

void Host::closePeer(const mf::PeerId& peer) {
  for (auto& c : connsToPeer(peer)) c->close();
}

void Host::onConnected(std::function<void(std::shared_ptr<Connection>)> fn) {
  std::lock_guard l(mu_);
  // No handle for unregistering is returned, so a callback must cope with being called after its
  // owner is gone.
  onConnected_.push_back(std::move(fn));
}

// Joins the host's threads, so it must not be called from one of them. Only the first call does
// the work; a concurrent second one returns at once, possibly before the first has finished.
void Host::close() {
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    acceptors.swap(acceptors_);
    // The connections are copied, not taken out, so they can still be found and removed while they
    // shut down.
    for (auto& [p, v] : conns_) conns.insert(conns.end(), v.begin(), v.end());
  }
  for (auto& a : acceptors) {
    // An acceptor may not be used from two threads at once, so it is closed on the strand its
    // accept loop runs on.
    asio::post(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  for (auto& c : conns) c->close();
  bus_.close();
  // Without the guards each run() returns when its context runs out of work, which is what the
  // wait below watches for to end early.
  work_.reset();
  connWork_.clear();
  // Give the connections a moment to send their GoAway, then stop.
  auto all = contexts();
  auto stopped = [&] { return std::all_of(all.begin(), all.end(), [](IoContext* io) { return io->stopped(); }); };
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  closedFlag_->store(true);
  for (auto* io : all) io->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A connection's cipher work still running on the crypto pool resumes its coroutine through
  // its io_context: let it hand that over before the io_contexts are shut down and go.
  CryptoPool::shared().quiesce();
  // Sessions that did not get to close in time end here (nothing else runs on their strands any
  // more), releasing their streams; the host has no connections from now on.
  std::map<mf::PeerId, std::vector<std::shared_ptr<Connection>>> dropped;
  {
    std::lock_guard l(mu_);
    // Swapped out so that the sessions are aborted and the connections destroyed without holding
    // mu_, which their clean-up might need.
    dropped.swap(conns_);
  }
  for (auto& [p, v] : dropped) {
    for (auto& c : v) {
      c->session->abort();
      c->scope->done();
    }
  }
  // Both containers hold references to the same connections, so both are emptied before the
  // io_contexts shut down.
  conns.clear();
  dropped.clear();
  // Destroy what is still queued or waiting in the io_context (suspended coroutines and their
  // frames) now rather than with the host: those frames may hold the last references to the
  // objects that hold the host.
  for (auto* io : all) io->shutdown();
}

}  // namespace p2p
