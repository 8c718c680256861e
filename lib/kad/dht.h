// The Kademlia DHT of one protocol id ("<prefix>/kad/1.0.0") over an abstract Network: the host
// adapter (lib/kad/host) carries the messages over libp2p streams, tests carry them in memory.
//
// A Dht answers peers' requests (FIND_NODE, GET_VALUE, PUT_VALUE, ADD_PROVIDER, GET_PROVIDERS,
// PING) while it operates as a server, and looks up records, providers and peers with iterative
// queries (K = bucketSize closest, alpha requests at a time) in every mode. Its mode is configured
// as client, server, automatic (server while the host is publicly reachable) or automatic-server
// (server unless known private); `setReachability` feeds it the host's reachability.
//
// Threading: its coroutines run on one strand of the given executor; `handleRequest` and the
// peer notifications may be called from any thread; the blocking calls are for threads that do
// not run the executor. Start with `start()`, stop with `close()`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lib/kad/blocking.h"
#include "lib/kad/routing.h"
#include "lib/kad/routing_table.h"
#include "lib/kad/stores.h"
#include "lib/kad/validator.h"

namespace kad {

inline const Error ErrDhtClosed = Error::sentinel("dht closed");
inline const Error ErrRefused = Error::sentinel("dht request refused");

// Configured mode; the numbers are what the agent reports.
enum class ModeOpt : int { Auto = 0, Client = 1, Server = 2, AutoServer = 3 };
// Operating mode: Unknown while not settled.
enum class OperatingMode : int { Unknown = 0, Server = 1, Client = 2 };

inline constexpr std::string_view kProtocolSuffix = "/kad/1.0.0";

// What the DHT needs of the host.
class Network {
 public:
  virtual ~Network() = default;
  // Sends `req` on a new stream of the DHT's protocol and reads the one reply.
  virtual Task<Result<Message>> request(mf::PeerId peer, Message req) = 0;
  // Sends `msg` without waiting for a reply.
  virtual Task<Result<void>> send(mf::PeerId peer, Message msg) = 0;
  // The peer store's addresses of `peer`, and adding to them.
  virtual std::vector<mf::Multiaddr> peerAddrs(const mf::PeerId& peer) = 0;
  virtual void addPeerAddrs(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs) = 0;
  // Our own announced addresses.
  virtual std::vector<mf::Multiaddr> selfAddrs() = 0;
  virtual bool connected(const mf::PeerId& peer) = 0;
  // A measured round trip, folded into the peer store's latency average.
  virtual void recordLatency(const mf::PeerId& peer, std::chrono::nanoseconds rtt) = 0;
  // Starts (true) or stops answering our protocol: server or client operation.
  virtual void setServing(bool serving) = 0;
};

struct Options {
  std::string protocolPrefix = "/ipfs";
  ModeOpt mode = ModeOpt::Auto;
  size_t bucketSize = 20;
  size_t alpha = 3;
  std::chrono::milliseconds refreshPeriod = std::chrono::minutes(10);
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // A GetValue stops asking once it holds this many values.
  size_t valueQuorum = 16;
  size_t maxMessageSize = 4 << 20;
  size_t maxInboundRequests = 256;  // concurrent, over all peers
  std::shared_ptr<NamespacedValidator> validator = std::make_shared<NamespacedValidator>();
  RecordStoreLimits recordLimits;
  ProviderStoreLimits providerLimits;
  // Routing-table admission by the peer's addresses (the dual DHT's address classes); empty: all.
  std::function<bool(const std::vector<mf::Multiaddr>&)> peerFilter;
  // Asked when the routing table is empty at a refresh.
  std::vector<PeerInfo> bootstrapPeers;

  std::string protocolId() const { return protocolPrefix + std::string(kProtocolSuffix); }
};

class Dht final : public Routing, public std::enable_shared_from_this<Dht> {
 public:
  static std::shared_ptr<Dht> create(mf::PeerId self, Options opts, std::shared_ptr<Network> net,
                                     asio::any_io_executor ex);
  ~Dht() override;

  // Applies the configured mode and starts the refresh loop (first round at once).
  void start();
  // Stops the refresh loop and answering; running lookups end at their next step.
  void close();

  const mf::PeerId& self() const { return self_; }
  const Options& options() const { return opts_; }
  std::string protocolId() const { return opts_.protocolId(); }
  RoutingTable& routingTable() { return rt_; }
  RecordStore& records() { return records_; }
  ProviderStore& providers() { return providers_; }
  asio::any_io_executor executor() const { return strand_; }

  ModeOpt configuredMode() const { return opts_.mode; }
  OperatingMode operatingMode() const { return static_cast<OperatingMode>(operating_.load()); }
  // 0 unknown, 1 public, 2 private: switches an automatic DHT between client and server.
  void setReachability(int reachability);

  // Answers one inbound request. An error means: close the stream without a reply; nothing
  // means: no reply is due (ADD_PROVIDER). Thread-safe; never blocks on the network.
  Result<std::optional<Message>> handleRequest(const mf::PeerId& from, const Message& req);
  // Bounds concurrent inbound requests: false when the bound is reached (refuse the stream).
  bool tryBeginInbound();
  void endInbound();
  // A peer that serves our protocol was identified or answered us: a routing-table candidate.
  // The first peer of an empty routing table triggers a refresh.
  void peerDiscovered(const mf::PeerId& peer);
  // Asks for a routing-table refresh now, without waiting for it.
  void triggerRefresh();

  // Coroutine face (on executor()).
  Task<Result<std::vector<mf::PeerId>>> getClosestPeersAsync(Bytes key);
  Task<Result<PeerInfo>> findPeerAsync(mf::PeerId peer);
  Task<Result<void>> putValueAsync(std::string key, Bytes value);
  Task<Result<Bytes>> getValueAsync(std::string key);
  Task<Result<void>> provideAsync(mf::Cid cid, bool announce);
  // Hands each provider found once to `sink`, which returns false when it wants no more.
  using ProviderSink = std::function<bool(PeerInfo)>;
  Task<Result<void>> findProvidersAsync(mf::Cid cid, size_t limit, ProviderSink sink);
  // Starts findProvidersAsync on the strand; `done` runs when it ends. The returned function
  // cancels it (from any thread).
  std::function<void()> startFindProviders(const mf::Cid& cid, size_t limit, ProviderSink sink,
                                           std::function<void()> done);
  Task<Result<void>> refreshAsync();

  // Blocking face.
  Result<void> PutValue(const base::Context& ctx, const std::string& key, const Bytes& value) override;
  Result<Bytes> GetValue(const base::Context& ctx, const std::string& key) override;
  Result<void> Provide(const base::Context& ctx, const mf::Cid& cid, bool announce = true) override;
  std::shared_ptr<ProviderStream> FindProvidersAsync(const base::Context& ctx, const mf::Cid& cid,
                                                     size_t limit) override;
  Result<PeerInfo> FindPeer(const base::Context& ctx, const mf::PeerId& peer) override;
  Result<std::vector<mf::PeerId>> GetClosestPeers(const base::Context& ctx, const Bytes& key);
  // One refresh round (self lookup and bucket lookups), waiting for it.
  Result<void> Bootstrap(const base::Context& ctx);

 private:
  Dht(mf::PeerId self, Options opts, std::shared_ptr<Network> net, asio::any_io_executor ex);
  // One request with the timeout, round-trip time and routing-table bookkeeping.
  Task<Result<Message>> ask(mf::PeerId peer, Message req);
  std::vector<PeerInfo> closerPeersFor(const Bytes& key, const mf::PeerId& requester);
  PeerInfo infoOf(const mf::PeerId& p);
  void applyMode(int reachability);
  Task<void> refreshLoop();

  const mf::PeerId self_;
  const Options opts_;
  const std::shared_ptr<Network> net_;
  const asio::any_io_executor strand_;
  RoutingTable rt_;
  RecordStore records_;
  ProviderStore providers_;
  std::atomic<int> operating_{0};
  std::atomic<int> reachability_{0};
  std::atomic<size_t> inbound_{0};
  std::atomic<bool> closed_{false};
  std::shared_ptr<asio::steady_timer> refreshTimer_;      // used on strand_
  std::shared_ptr<asio::cancellation_signal> loopCancel_;  // used on strand_
};

// The random key of FIND_NODE refresh lookups: a peer id whose position shares exactly `cpl`
// leading bits with `self`'s.
mf::PeerId randomPeerWithCpl(const mf::PeerId& self, int cpl);

}  // namespace kad
