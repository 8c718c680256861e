// The libp2p host: listens and dials over TCP (IPv4 and IPv6), upgrades every connection
// (private network when a swarm key is set, multistream-select, Noise, yamux), routes the peer's
// streams to the handlers registered by protocol, and opens streams to peers by protocol.
//
// Threading: the host runs one io_context on a small pool of threads for its own work, and its
// connections on `threads` io_contexts of one thread each, taken in turn: every connection has its
// own strand, and its streams' coroutines and handlers run there, always on the same thread. The
// `...Async` calls and the Stream's coroutine calls must be awaited from a coroutine (any executor
// for the host's calls, the stream's strand for the stream's). The blocking calls (connect,
// newStream, Stream::read ...) take a base::Context and are for the agent's own threads, never the
// host's.
//
// Limits: pending outbound dials (HostOptions::maxPendingDials), pending inbound upgrades,
// connections in all and per peer, streams per connection (yamux), the time a handshake or a
// protocol negotiation may take. Exceeding one gives ErrLimit or drops the connection.
//
// Resources: every connection and stream is accounted in the host's resource manager. A
// connection opens its scope in "transient" when it is accepted or before it is dialled (with a
// file descriptor unless another transport carries it) and moves to its peer's scope once the
// security handshake names the peer; a stream opens its scope in its peer's scope and
// "transient", and moves to its protocol's scope once the protocol is negotiated. A refused
// scope closes the connection or resets the stream (a dial or newStream then fails with
// rcmgr::ErrResourceLimitExceeded); the manager's trace reporters see the "block_..." event.
// Scopes are released when the stream or connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/libp2p/core/conn.h"
#include "lib/libp2p/crypto/keys.h"
#include "lib/libp2p/host/events.h"
#include "lib/libp2p/host/peerstore.h"
#include "lib/libp2p/pnet/pnet.h"
#include "lib/libp2p/rcmgr/rcmgr.h"
#include "lib/libp2p/yamux/yamux.h"
#include "lib/multiformats/ipnet.h"
#include "lib/multiformats/multiaddr.h"

namespace p2p {

class Connection;

inline const Error ErrNoAddresses = Error::sentinel("no addresses");
inline const Error ErrGated = Error::sentinel("gater disallows connection to peer");
inline const Error ErrHostClosed = Error::sentinel("host closed");

// Decides which connections may be made. Every method may be called from any of the host's
// threads at once. The default allows everything.
class ConnectionGater {
 public:
  virtual ~ConnectionGater() = default;
  virtual bool interceptPeerDial(const mf::PeerId&) { return true; }
  virtual bool interceptAddrDial(const mf::PeerId&, const mf::Multiaddr&) { return true; }
  virtual bool interceptAccept(const mf::Multiaddr& /*local*/, const mf::Multiaddr& /*remote*/) { return true; }
  virtual bool interceptSecured(Direction, const mf::PeerId&, const mf::Multiaddr& /*local*/, const mf::Multiaddr& /*remote*/) {
    return true;
  }
  virtual bool interceptUpgraded(const Connection&) { return true; }
};

// A gater over address filters: dials to and connections from blocked addresses are refused.
class FiltersGater final : public ConnectionGater {
 public:
  explicit FiltersGater(std::shared_ptr<const mf::Filters> filters) : filters_(std::move(filters)) {}
  bool interceptAddrDial(const mf::PeerId&, const mf::Multiaddr& a) override { return !filters_->addrBlocked(a); }
  bool interceptAccept(const mf::Multiaddr&, const mf::Multiaddr& remote) override { return !filters_->addrBlocked(remote); }
  bool interceptSecured(Direction, const mf::PeerId&, const mf::Multiaddr&, const mf::Multiaddr& remote) override {
    return !filters_->addrBlocked(remote);
  }

 private:
  std::shared_ptr<const mf::Filters> filters_;
};

// Turns the host's candidate addresses into the ones it announces.
using AddrsFactory = std::function<std::vector<mf::Multiaddr>(std::vector<mf::Multiaddr>)>;

// One stream to a peer, negotiated to one protocol. Drop streams and connections before the host
// itself is destroyed; after Host::close their blocking calls fail with ErrHostClosed.
class Stream : public Conn {
 public:
  Stream(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> conn, std::string protocol,
         std::shared_ptr<rcmgr::StreamScope> scope = nullptr);
  ~Stream() override;

  // Coroutine face (on executor()).
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override { return s_->readSome(buf); }
  Task<Result<void>> write(std::span<const uint8_t> data) override { return s_->write(data); }
  Task<Result<void>> closeWrite() override { return s_->closeWrite(); }
  void close() override { s_->reset(); }
  asio::any_io_executor executor() override { return s_->executor(); }

  // Blocking face. read returns at least one byte (ErrEof at the end); write writes all;
  // closeWrite half-closes; reset may be called from any thread.
  Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf);
  Result<void> readFull(const base::Context& ctx, std::span<uint8_t> buf);
  Result<void> write(const base::Context& ctx, std::span<const uint8_t> data);
  // Writes the parts one after the other, as one write of them joined would.
  Result<void> writeParts(const base::Context& ctx, std::span<const std::span<const uint8_t>> parts);
  Result<void> closeWrite(const base::Context& ctx);
  void reset();

  const std::string& protocol() const { return protocol_; }
  // The stream's id within its connection.
  uint32_t id() const { return s_->id(); }
  const mf::PeerId& remotePeer() const;
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  // The stream's resource scope (null for a stream made without one); services add the stream to
  // their scope with setService. Released once the stream ends.
  const std::shared_ptr<rcmgr::StreamScope>& scope() const { return scope_; }

 private:
  std::shared_ptr<yamux::Stream> s_;
  std::shared_ptr<Connection> conn_;
  std::string protocol_;
  std::shared_ptr<rcmgr::StreamScope> scope_;
};

class Connection {
 public:
  uint64_t id;
  mf::PeerId remotePeer;
  std::optional<crypto::PublicKey> remoteKey;
  mf::Multiaddr localAddr, remoteAddr;
  Direction direction = Direction::Unknown;
  std::chrono::system_clock::time_point opened;
  bool transient = false;
  std::shared_ptr<yamux::Session> session;
  asio::any_io_executor strand;
  std::shared_ptr<const std::atomic<bool>> hostClosed = std::make_shared<const std::atomic<bool>>(false);  // set once the host closes
  std::shared_ptr<rcmgr::ConnScope> scope;  // in the peer's scope; released when the connection ends

  // Closes the connection (from any thread).
  void close();
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<Stream>)>;

// Waits, on the host's own threads, until the peer has sent `s` its first bytes (or ended its
// side after some): a handler that serves its streams on threads of their own starts the thread
// only then, so that streams that are opened and never written hold no thread. False, with the
// stream reset, when `within` passes first or the stream ends without a byte. (On the stream's
// executor, as stream handlers run.)
Task<bool> firstBytes(Stream& s, std::chrono::steady_clock::duration within);

struct ConnManagerOptions {
  size_t lowWater = 160, highWater = 192;
  std::chrono::seconds gracePeriod{20};
};

struct HostOptions {
  std::optional<crypto::PrivateKey> identity;  // none: a new Ed25519 key
  std::vector<mf::Multiaddr> listenAddrs;
  std::optional<Psk> psk;
  std::shared_ptr<ConnectionGater> gater;  // null: allow everything
  // Accounts and limits connections and streams; null: a manager without limits (usage is still
  // counted and its views work).
  std::shared_ptr<rcmgr::ResourceManager> resourceManager;
  AddrsFactory addrsFactory;              // null: announce the candidates as they are
  ConnManagerOptions connManager;
  yamux::Config yamux;
  int threads = 2;
  size_t maxPendingDials = 64;
  size_t maxPendingInbound = 64;
  size_t maxConnections = 1024;
  size_t maxConnectionsPerPeer = 8;
  std::chrono::seconds dialTimeout{15};
  std::chrono::seconds handshakeTimeout{15};
  std::chrono::seconds negotiationTimeout{10};
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Creates the host and starts listening on every listen address.
  static Result<std::shared_ptr<Host>> create(HostOptions opts);
  ~Host();

  const mf::PeerId& id() const { return id_; }
  const crypto::PrivateKey& key() const { return *opts_.identity; }
  // The bound listen addresses (ports filled in; unspecified IPs as given).
  std::vector<mf::Multiaddr> listenAddrs() const;
  // What the host announces: the listen addresses, unspecified IPs expanded to the interfaces'
  // addresses, through the address factory.
  std::vector<mf::Multiaddr> addrs() const;
  PeerStore& peerStore() { return peerStore_; }
  EventBus& eventBus() { return bus_; }
  asio::io_context& ioContext() { return io_; }
  const HostOptions& options() const { return opts_; }
  rcmgr::ResourceManager& resourceManager() { return *opts_.resourceManager; }

  // Connects to `peer` (at `addrs` plus what the peer store knows) unless already connected; a
  // direct connection is preferred to a relayed one.
  Task<Result<std::shared_ptr<Connection>>> connectAsync(mf::PeerId peer, std::vector<mf::Multiaddr> addrs = {});
  // Opens a stream to `peer` (connecting first when needed) for the first of `protocols` it takes.
  Task<Result<std::shared_ptr<Stream>>> newStreamAsync(mf::PeerId peer, std::vector<std::string> protocols);
  // Opens a stream on a given connection.
  Task<Result<std::shared_ptr<Stream>>> newStreamOn(std::shared_ptr<Connection> c, std::vector<std::string> protocols);

  Result<void> connect(const base::Context& ctx, const mf::PeerId& peer, std::vector<mf::Multiaddr> addrs = {});
  Result<std::shared_ptr<Stream>> newStream(const base::Context& ctx, const mf::PeerId& peer, std::vector<std::string> protocols);

  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);
  std::vector<std::string> protocols() const;

  std::vector<std::shared_ptr<Connection>> connections() const;
  std::vector<std::shared_ptr<Connection>> connsToPeer(const mf::PeerId& peer) const;
  Connectedness connectedness(const mf::PeerId& peer) const;
  // Closes every connection to `peer`.
  void closePeer(const mf::PeerId& peer);

  // Connection manager: protected peers are never trimmed.
  void protect(const mf::PeerId& peer, const std::string& tag);
  bool unprotect(const mf::PeerId& peer, const std::string& tag);

  // Secures and multiplexes a connection that another transport made (a relayed circuit) and
  // registers it like a dialled or accepted one; `transient` marks it limited. Run it on `raw`'s
  // executor.
  Task<Result<std::shared_ptr<Connection>>> upgradeConn(std::unique_ptr<Conn> raw, Direction dir, mf::Multiaddr local,
                                                        mf::Multiaddr remote, std::optional<mf::PeerId> expected,
                                                        bool transient);

  // Dials `addr` from our listening port of the same IP family and secures the connection as the
  // handshake's client (`asClient`) or server, whatever the TCP handshake says: the two sides of a
  // hole punch dial each other at the same moment, agreeing on the roles beforehand. The
  // connection is registered like any direct one.
  Task<Result<std::shared_ptr<Connection>>> dialFromListenPort(mf::PeerId peer, mf::Multiaddr addr, bool asClient);
  // Until the returned handle is dropped, a connection our listener accepts from one of `addrs`
  // (IP and TCP port) is secured in the same forced role for `peer`: the peer's dial of a hole
  // punch may reach our listener rather than our own dialling socket.
  std::shared_ptr<void> expectPunch(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs, bool asClient);

  // Runs `fn` on each new connection once it is registered (on the connection's strand).
  void onConnected(std::function<void(std::shared_ptr<Connection>)> fn);

  // Closes listeners and connections, closes the event bus and stops the threads. Afterwards the
  // host lists no connections and holds no resources in its manager.
  void close();

 private:
  explicit Host(HostOptions opts);
  Result<void> listen();
  Task<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acc);
  Task<void> upgradeInbound(std::unique_ptr<Conn> raw, mf::Multiaddr local, mf::Multiaddr remote, Direction dir,
                            std::optional<mf::PeerId> expected, std::shared_ptr<rcmgr::ConnScope> scope);
  Task<Result<std::shared_ptr<Connection>>> dialAddr(mf::PeerId peer, mf::Multiaddr addr);
  Task<Result<std::shared_ptr<Connection>>> dialFrom(mf::PeerId peer, asio::ip::tcp::endpoint local, mf::Multiaddr addr,
                                                     bool asClient);
  Task<Result<std::shared_ptr<Connection>>> upgrade(std::unique_ptr<Conn> raw, Direction dir, mf::Multiaddr local,
                                                    mf::Multiaddr remote, std::optional<mf::PeerId> expected,
                                                    bool transient, std::shared_ptr<rcmgr::ConnScope> scope);
  Task<void> handleInbound(std::shared_ptr<Connection> c, std::shared_ptr<yamux::Stream> s);
  Result<void> addConnection(const std::shared_ptr<Connection>& c);
  void removeConnection(const std::shared_ptr<Connection>& c);
  void trimConnections();
  std::optional<StreamHandler> handlerFor(const std::string& protocol) const;

  // The host's io_context, whose services (and with them every handler still pending) can be shut
  // down before the host's end: a coroutine left suspended at close may own an object that owns the
  // host, and would otherwise keep it alive for good.
  struct IoContext : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  // The next connection's io_context.
  asio::io_context& connectionContext();
  // Every io_context of the host: io_ first, then the connections'.
  std::vector<IoContext*> contexts();

  HostOptions opts_;
  mf::PeerId id_;
  IoContext io_;
  std::optional<WorkGuard> work_;
  // The connections' io_contexts, one thread each: a connection's strand then never moves from one
  // thread to another (on one shared pool nearly every hand-off woke the other thread).
  std::vector<std::unique_ptr<IoContext>> connIo_;
  std::vector<WorkGuard> connWork_;
  std::atomic<size_t> nextConnIo_{0};
  std::vector<std::thread> threads_;
  PeerStore peerStore_;
  EventBus bus_;

  mutable std::mutex mu_;
  std::map<std::string, StreamHandler> handlers_;
  std::map<mf::PeerId, std::vector<std::shared_ptr<Connection>>> conns_;
  std::map<mf::PeerId, std::set<std::string>> protected_;
  std::vector<std::function<void(std::shared_ptr<Connection>)>> onConnected_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<mf::Multiaddr> boundAddrs_;
  struct PunchRole {
    mf::PeerId peer;
    mf::IpPort from;
    bool asClient = false;
  };
  std::map<uint64_t, PunchRole> punchRoles_;
  uint64_t nextPunchId_ = 1;
  size_t pendingDials_ = 0, pendingInbound_ = 0;
  uint64_t nextConnId_ = 1;
  bool closed_ = false;
  std::shared_ptr<std::atomic<bool>> closedFlag_ = std::make_shared<std::atomic<bool>>(false);
};

// Expands an unspecified IP ("0.0.0.0", "::") of a listen address to the interfaces' addresses.
std::vector<mf::Multiaddr> expandUnspecified(const mf::Multiaddr& a);

}  // namespace p2p
