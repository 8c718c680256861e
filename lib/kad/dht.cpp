/*
 * Answers peers' Kademlia requests from the local stores and routing table, and runs the iterative
 * lookups that find peers, records and providers or place them on other nodes. The blocking calls
 * wrap a coroutine in keepAlive and run it on the strand; a lookup is seeded from the routing
 * table and given a query that sends one message per peer through ask. ask feeds the outcome back:
 * failing peers leave the table, answering ones are offered to it, so ordinary traffic keeps it
 * current. Inbound requests run on the caller's thread instead, and the flags and counters shared
 * between threads are atomics. A refresh loop begun by start() repeats until close(), with its
 * timer doubling as the wake-up for an early round.
 */
#include "lib/kad/dht.h"

#include <set>

#include "lib/base/random.h"
#include "lib/kad/query.h"
#include "lib/multiformats/multihash.h"

namespace kad {
namespace {

inline const Error ErrRequestTimeout = Error::sentinel("dht request timed out");
constexpr size_t kMaxRecordKey = 1024;
constexpr size_t kMaxProviderKey = 128;
// Bounds a refresh to eleven bucket lookups (0 to 10) and also the cost of randomPeerWithCpl,
// whose expected number of tries doubles with each further bit.
constexpr int kMaxRefreshCpl = 10;

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps `owner` alive for as long as `t` runs.
template <typename T>
Task<T> keepAlive([[maybe_unused]] std::shared_ptr<Dht> owner, Task<T> t) {
  // `owner` sits in this coroutine's frame until `t` ends. The member coroutines passed in hold
  // only a raw `this` until they take a shared pointer of their own, and some never do.
  co_return co_await std::move(t);
}

}  // namespace

// Draws random ids until one fits. With evenly spread positions a try succeeds with chance 1 in
// 2^(cpl+1): about 2 tries for cpl 0, about 2048 for cpl 10. A cpl that no position can share with
// `self` would never return.
mf::PeerId randomPeerWithCpl(const mf::PeerId& self, int cpl) {
  KadId selfPos = kadId(self);
  while (true) {
    auto digest = base::randomBytes(32);
    // The random bytes serve as the digest itself; nothing is hashed to get them, so the id is
    // good only as a lookup target.
    auto mh = mf::Multihash::fromDigest(0x12, digest);
    auto id = mf::PeerId::fromMultihash(*mh);
    if (!id) continue;
    if (commonPrefixLen(kadId(*id), selfPos) == cpl) return *id;
  }
}

// The constructor is private, which rules out make_shared, and a Dht must be owned by a shared_ptr
// because start() and the lookups call shared_from_this().
std::shared_ptr<Dht> Dht::create(mf::PeerId self, Options opts, std::shared_ptr<Network> net, asio::any_io_executor ex) {
  return std::shared_ptr<Dht>(new Dht(std::move(self), std::move(opts), std::move(net), std::move(ex)));
}

// Members are built in the order of their declaration, so self_, opts_ and net_ are ready before
// rt_ uses them. The filter may capture a bare `this` because rt_ is a member and dies with the
// Dht. Nothing is started here: shared_from_this() does not work until create() has wrapped the
// object.
Dht::Dht(mf::PeerId self, Options opts, std::shared_ptr<Network> net, asio::any_io_executor ex)
    : self_(std::move(self)),
      opts_(std::move(opts)),
      net_(std::move(net)),
      strand_(asio::make_strand(ex)),
      rt_(self_, opts_.bucketSize,
          opts_.peerFilter ? RoutingTable::Filter([this](const mf::PeerId& p) { return opts_.peerFilter(net_->peerAddrs(p)); })
                           : RoutingTable::Filter{}),
      records_(opts_.recordLimits),
      providers_(opts_.providerLimits),
      refreshTimer_(std::make_shared<asio::steady_timer>(strand_)),
      loopCancel_(std::make_shared<asio::cancellation_signal>()) {}

Dht::~Dht() = default;

// Settles the mode from the last reported reachability, then spawns the loop. The loop holds a
// shared pointer to the Dht, so dropping the outside references does not end it; close() does.
void Dht::start() {
  applyMode(reachability_.load());
  auto self = shared_from_this();
  asio::co_spawn(strand_, keepAlive(self, refreshLoop()),
                 asio::bind_cancellation_slot(loopCancel_->slot(), [self](std::exception_ptr) {}));
}

void Dht::close() {
  // The exchange lets one caller through, so repeated or concurrent closes do nothing more. The
  // flag is set before the loop is woken, so the loop sees it and leaves.
  if (closed_.exchange(true)) return;
  net_->setServing(false);
  operating_ = static_cast<int>(OperatingMode::Unknown);
  auto timer = refreshTimer_;
  auto sig = loopCancel_;
  // Neither the timer nor the signal may be touched from several threads at once, hence the post.
  // The handler owns both through shared pointers and does not need the Dht to be alive still.
  asio::post(strand_, [timer, sig] {
    sig->emit(asio::cancellation_type::terminal);
    timer->cancel();
  });
}

void Dht::setReachability(int reachability) {
  reachability_ = reachability;
  if (!closed_) applyMode(reachability);
}

// Reachability matters only to the two automatic modes, and they differ on the unknown value: with
// r = 0, Auto stays a client while AutoServer serves.
void Dht::applyMode(int r) {
  bool serve = false;
  switch (opts_.mode) {
    case ModeOpt::Client: serve = false; break;
    case ModeOpt::Server: serve = true; break;
    case ModeOpt::Auto: serve = r == 1; break;
    case ModeOpt::AutoServer: serve = r != 2; break;
  }
  int want = static_cast<int>(serve ? OperatingMode::Server : OperatingMode::Client);
  // The network is told only of changes. operating_ starts as Unknown, which equals neither wanted
  // value, so the first call gets through even for a client.
  if (operating_.exchange(want) != want) net_->setServing(serve);
}

// Counts first and checks the previous value, so two threads cannot both take the last place. With
// a bound of 256, the 257th caller reads 256, takes its count back and is refused. Each true must
// be matched by one endInbound(), and a false by none, or the unsigned counter would drift or wrap
// below zero.
bool Dht::tryBeginInbound() {
  if (inbound_.fetch_add(1) >= opts_.maxInboundRequests) {
    inbound_.fetch_sub(1);
    return false;
  }
  return true;
}

void Dht::endInbound() { inbound_.fetch_sub(1); }

void Dht::peerDiscovered(const mf::PeerId& peer) {
  if (closed_) return;
  // The first peer of an empty table starts a refresh at once, as a node that has just joined
  // through its bootstrap peers would otherwise learn nobody else until the next period.
  const bool wasEmpty = rt_.size() == 0;
  // tryAdd comes first in the condition so that the peer is offered whether or not the table was
  // empty; a peer it turns down triggers nothing.
  if (rt_.tryAdd(peer) && wasEmpty) triggerRefresh();
}

// Cancelling the timer ends refreshLoop's wait early. While a round is already running nothing
// waits on the timer, so no further round is queued.
void Dht::triggerRefresh() {
  auto timer = refreshTimer_;
  asio::post(strand_, [timer] { timer->cancel(); });
}

PeerInfo Dht::infoOf(const mf::PeerId& p) {
  PeerInfo info;
  info.id = p;
  info.addrs = p == self_ ? net_->selfAddrs() : net_->peerAddrs(p);
  // Caps what a single peer can add to a reply; the addresses beyond the limit are dropped from
  // the end.
  if (info.addrs.size() > kMaxAddrsPerPeer) info.addrs.resize(kMaxAddrsPerPeer);
  info.connection = p != self_ && net_->connected(p) ? ConnectionType::Connected : ConnectionType::NotConnected;
  return info;
}

std::vector<PeerInfo> Dht::closerPeersFor(const Bytes& key, const mf::PeerId& requester) {
  std::vector<PeerInfo> out;
  // A FIND_NODE for a peer we are connected to names that peer first.
  if (auto target = mf::PeerId::fromBytes(key); target && *target != requester && *target != self_ &&
                                                net_->connected(*target)) {
    auto info = infoOf(*target);
    if (!info.addrs.empty()) out.push_back(std::move(info));
  }
  // One more than needed is fetched, since the requester may be among them. With a bucket size of
  // 20, 21 are fetched; if both the requester and the peer already placed first are in there, the
  // 19 left and that first one still make 20. Peers without a known address are skipped, so the
  // answer can be shorter.
  for (const auto& p : rt_.nearest(kadId(key), opts_.bucketSize + 1)) {
    if (p == requester || (!out.empty() && out.front().id == p)) continue;
    if (out.size() >= opts_.bucketSize) break;
    auto info = infoOf(p);
    if (!info.addrs.empty()) out.push_back(std::move(info));
  }
  return out;
}

// Works from the stores, the routing table and the peer store alone and starts no lookup. The
// reply echoes the request's type, key and cluster level, and each case adds its own part.
Result<std::optional<Message>> Dht::handleRequest(const mf::PeerId& from, const Message& req) {
  if (closed_) return std::unexpected(ErrDhtClosed);
  Message resp;
  resp.type = req.type;
  resp.key = req.key;
  resp.clusterLevelRaw = req.clusterLevelRaw;
  switch (req.type) {
    case MessageType::Ping:
      return std::optional<Message>(std::move(resp));
    case MessageType::FindNode:
      resp.closerPeers = closerPeersFor(req.key, from);
      return std::optional<Message>(std::move(resp));
    case MessageType::GetValue: {
      if (req.key.empty() || req.key.size() > kMaxRecordKey) return std::unexpected(Error::withCause("bad record key", ErrRefused));
      if (auto rec = records_.get(req.key)) resp.record = std::move(*rec);
      resp.closerPeers = closerPeersFor(req.key, from);
      return std::optional<Message>(std::move(resp));
    }
    case MessageType::PutValue: {
      // The key is stated twice, in the message and in its record, and the two must agree:
      // validation and storage below go by the message's key.
      if (!req.record || req.record->key != req.key || req.key.empty() || req.key.size() > kMaxRecordKey) {
        return std::unexpected(Error::withCause("bad record", ErrRefused));
      }
      std::string key(req.key.begin(), req.key.end());
      if (auto v = opts_.validator->Validate(key, req.record->value); !v) {
        return std::unexpected(v.error().wrap("refused record"));
      }
      if (auto old = records_.get(req.key)) {
        // The new value goes first, so index 0 means that it wins. Any other index means the
        // stored one is better, and it stays in place.
        auto i = opts_.validator->Select(key, {req.record->value, old->value});
        if (!i) return std::unexpected(i.error());
        if (*i != 0) return std::unexpected(ErrOlderValue);
      }
      if (auto s = records_.put(req.key, req.record->value); !s) return std::unexpected(s.error());
      resp.record = req.record;
      return std::optional<Message>(std::move(resp));
    }
    case MessageType::AddProvider: {
      if (req.key.size() > kMaxProviderKey || !mf::Multihash::fromBytes(req.key)) {
        return std::unexpected(Error::withCause("bad provider key", ErrRefused));
      }
      for (const auto& p : req.providerPeers) {
        if (p.id != from) continue;  // a peer may only announce itself
        if (!p.addrs.empty()) net_->addPeerAddrs(p.id, p.addrs);
        // Addresses sent with the announcement are stored as they came; without them the entry
        // takes what the peer store knows at this moment.
        PeerInfo entry{p.id, p.addrs.empty() ? net_->peerAddrs(p.id) : p.addrs, ConnectionType::NotConnected};
        if (auto s = providers_.add(req.key, entry); !s) return std::unexpected(s.error());
      }
      return std::optional<Message>{};
    }
    case MessageType::GetProviders: {
      if (req.key.size() > kMaxProviderKey || !mf::Multihash::fromBytes(req.key)) {
        return std::unexpected(Error::withCause("bad provider key", ErrRefused));
      }
      for (auto& p : providers_.get(req.key)) {
        // An entry stored without addresses gets the ones known now, so the reply reflects what
        // was learned since the announcement.
        if (p.addrs.empty()) p.addrs = p.id == self_ ? net_->selfAddrs() : net_->peerAddrs(p.id);
        if (resp.providerPeers.size() >= kMaxPeersPerMessage) break;
        resp.providerPeers.push_back(std::move(p));
      }
      resp.closerPeers = closerPeersFor(req.key, from);
      return std::optional<Message>(std::move(resp));
    }
  }
  // Reached by type values that match no case above, as every case returns.
  return std::unexpected(Error::withCause("unknown request", ErrRefused));
}

// Races the request against a timer; the `||` operator cancels whichever is still running. A
// request that ends with an error Result still counts as finished, so index 0 covers both reply
// and failure, and index 1 means that time ran out.
Task<Result<Message>> Dht::ask(mf::PeerId peer, Message req) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(strand_, opts_.requestTimeout);
  auto started = std::chrono::steady_clock::now();
  auto call = net_->request(peer, std::move(req));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(call) || std::move(expiry));
  if (r.index() == 1) {
    // A peer that timed out or failed leaves the routing table, so later lookups are not seeded
    // with it. It can return through peerDiscovered.
    rt_.remove(peer);
    co_return std::unexpected(ErrRequestTimeout);
  }
  auto res = std::move(std::get<0>(r));
  if (!res) {
    rt_.remove(peer);
    co_return std::unexpected(res.error());
  }
  // Only answered requests are measured; a timeout would otherwise enter the average as if it were
  // a round trip.
  net_->recordLatency(peer, std::chrono::steady_clock::now() - started);
  peerDiscovered(peer);
  co_return res;
}

namespace {
// Learns the addresses of the peers a reply names, so they can be dialled.
std::vector<PeerInfo> takeCloser(Network& net, std::vector<PeerInfo> peers) {
  for (const auto& p : peers) {
    if (!p.addrs.empty()) net.addPeerAddrs(p.id, p.addrs);
  }
  return peers;
}
}  // namespace

// Takes `key` by value, like the other coroutines here take their arguments, because it is still
// read after suspensions, when a caller's reference could be gone.
Task<Result<std::vector<mf::PeerId>>> Dht::getClosestPeersAsync(Bytes key) {
  auto self = shared_from_this();
  LookupParams lp{kadId(key), rt_.nearest(kadId(key), opts_.bucketSize), self_, opts_.bucketSize, opts_.alpha};
  // With no peer in the table the lookup starts from the bootstrap peers. Their addresses go to
  // the peer store first, since requests name a peer by id alone. The other lookups have no such
  // fallback and rely on a refresh to fill the table.
  if (lp.seeds.empty()) {
    for (const auto& bp : opts_.bootstrapPeers) {
      net_->addPeerAddrs(bp.id, bp.addrs);
      lp.seeds.push_back(bp.id);
    }
  }
  // The captures live in the closure and not in the coroutine's frame, so the closure must outlive
  // the queries it starts; it is moved into lookup for that reason.
  PeerQuery query = [self, key](mf::PeerId peer) -> Task<Result<std::vector<PeerInfo>>> {
    Message m;
    m.type = MessageType::FindNode;
    m.key = key;
    auto r = co_await self->ask(peer, std::move(m));
    if (!r) co_return std::unexpected(r.error());
    co_return takeCloser(*self->net_, std::move(r->closerPeers));
  };
  auto result = co_await lookup(strand_, std::move(lp), std::move(query));
  co_return result;
}

Task<Result<PeerInfo>> Dht::findPeerAsync(mf::PeerId target) {
  if (net_->connected(target)) co_return infoOf(target);
  auto self = shared_from_this();
  // Shared by the queries and the stop condition. All of them run on the strand, so no lock is
  // needed.
  auto found = std::make_shared<std::optional<PeerInfo>>();
  Bytes key = target.bytes();
  LookupParams lp{kadId(key), rt_.nearest(kadId(key), opts_.bucketSize), self_, opts_.bucketSize, opts_.alpha};
  PeerQuery query = [self, key, target, found](mf::PeerId peer) -> Task<Result<std::vector<PeerInfo>>> {
    Message m;
    m.type = MessageType::FindNode;
    m.key = key;
    auto r = co_await self->ask(peer, std::move(m));
    if (!r) co_return std::unexpected(r.error());
    for (const auto& p : r->closerPeers) {
      if (p.id == target && !p.addrs.empty() && !*found) *found = p;
    }
    // The target answered in person, which proves it reachable, so it counts as found even when no
    // reply listed its addresses.
    if (peer == target && !*found) *found = self->infoOf(target);
    co_return takeCloser(*self->net_, std::move(r->closerPeers));
  };
  std::function<bool()> stop = [found] { return found->has_value(); };
  auto r = co_await lookup(strand_, std::move(lp), std::move(query), std::move(stop));
  // A hit outranks the lookup's own error. Without one, a failed lookup reports its error and one
  // that ran to its end reports not found.
  if (*found) co_return **found;
  if (!r) co_return std::unexpected(r.error());
  co_return std::unexpected(ErrNotFound);
}

Task<Result<void>> Dht::putValueAsync(std::string key, Bytes value) {
  if (auto v = opts_.validator->Validate(key, value); !v) co_return std::unexpected(v.error());
  Bytes kb = toBytes(key);
  if (auto old = records_.get(kb)) {
    auto i = opts_.validator->Select(key, {value, old->value});
    if (!i) co_return std::unexpected(i.error());
    if (*i != 0) co_return std::unexpected(ErrOlderValue);
  }
  // Stored locally before the network is asked, so this node keeps the record even if the steps
  // below fail.
  if (auto s = records_.put(kb, value); !s) co_return std::unexpected(s.error());
  auto closest = co_await getClosestPeersAsync(kb);
  if (!closest) co_return std::unexpected(closest.error());
  Message m;
  m.type = MessageType::PutValue;
  m.key = kb;
  m.record = Record{kb, value, formatRfc3339(base::clock().now())};
  auto self = shared_from_this();
  auto stored = std::make_shared<size_t>(0);
  auto lastError = std::make_shared<std::optional<Error>>();
  std::function<Task<void>(mf::PeerId)> each = [self, m, stored, lastError](mf::PeerId peer) -> Task<void> {
    auto r = co_await self->ask(peer, m);
    if (r) {
      (*stored)++;
    } else {
      *lastError = r.error();
    }
  };
  co_await forEachParallel(strand_, *closest, std::move(each));
  // One peer that stored the record is enough: with 20 asked and 19 failing, the put succeeds. If
  // all fail, the most recent error is the cause given. An empty peer list also succeeds, with the
  // local copy alone.
  if (!closest->empty() && *stored == 0) {
    co_return std::unexpected(Error::withCause("no peer stored the record", lastError->value_or(ErrRefused)));
  }
  co_return base::ok();
}

Task<Result<Bytes>> Dht::getValueAsync(std::string key) {
  if (auto ns = recordNamespace(key); !ns) co_return std::unexpected(ns.error());
  Bytes kb = toBytes(key);
  auto values = std::make_shared<std::vector<Bytes>>();
  // The local record is validated again before it counts, and then it counts toward the quorum
  // like a peer's answer.
  if (auto rec = records_.get(kb); rec && opts_.validator->Validate(key, rec->value)) values->push_back(rec->value);
  auto self = shared_from_this();
  LookupParams lp{kadId(kb), rt_.nearest(kadId(kb), opts_.bucketSize), self_, opts_.bucketSize, opts_.alpha};
  // At least 1, because with a quorum of 0 the stop condition would hold before any value was
  // there.
  size_t quorum = std::max<size_t>(opts_.valueQuorum, 1);
  PeerQuery query = [self, key, kb, values](mf::PeerId peer) -> Task<Result<std::vector<PeerInfo>>> {
    Message m;
    m.type = MessageType::GetValue;
    m.key = kb;
    auto r = co_await self->ask(peer, std::move(m));
    if (!r) co_return std::unexpected(r.error());
    // A record may leave its key out, but may not name another one. An unusable record is ignored
    // without failing the peer, whose closer peers still move the lookup on.
    if (r->record && (r->record->key.empty() || r->record->key == kb) &&
        self->opts_.validator->Validate(key, r->record->value)) {
      values->push_back(r->record->value);
    }
    co_return takeCloser(*self->net_, std::move(r->closerPeers));
  };
  std::function<bool()> stop = [values, quorum] { return values->size() >= quorum; };
  auto r = co_await lookup(strand_, std::move(lp), std::move(query), std::move(stop));
  if (values->empty()) {
    // Having nobody to ask is reported as not found, not as a failed lookup.
    if (!r && !r.error().is(ErrNoPeers)) co_return std::unexpected(r.error());
    co_return std::unexpected(ErrNotFound);
  }
  // The quorum only ends the search; the validator then picks among all values gathered, and its
  // answer is an index into that list.
  auto best = opts_.validator->Select(key, *values);
  if (!best) co_return std::unexpected(best.error());
  co_return (*values)[*best];
}

Task<Result<void>> Dht::provideAsync(mf::Cid cid, bool announce) {
  // Keyed by the multihash and not the whole CID, so CIDs that differ only in version or codec
  // share their providers.
  Bytes key = cid.hash().bytes();
  if (auto s = providers_.add(key, PeerInfo{self_, net_->selfAddrs(), ConnectionType::NotConnected}); !s) {
    co_return std::unexpected(s.error());
  }
  if (!announce) co_return base::ok();
  auto closest = co_await getClosestPeersAsync(key);
  if (!closest) co_return std::unexpected(closest.error());
  Message m;
  m.type = MessageType::AddProvider;
  m.key = key;
  m.providerPeers.push_back(PeerInfo{self_, net_->selfAddrs(), ConnectionType::Connected});
  auto self = shared_from_this();
  std::function<Task<void>(mf::PeerId)> each = [self, m](mf::PeerId peer) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(self->strand_, self->opts_.requestTimeout);
    auto call = self->net_->send(peer, m);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The outcome is dropped: announcing is best effort, and the call succeeds even if no peer
    // could be reached. The timer keeps one silent peer from holding up the whole round. As no
    // reply is due, ask and its routing-table updates are not involved.
    co_await (std::move(call) || std::move(expiry));
  };
  co_await forEachParallel(strand_, *closest, std::move(each));
  co_return base::ok();
}

Task<Result<void>> Dht::findProvidersAsync(mf::Cid cid, size_t limit, ProviderSink sink) {
  Bytes key = cid.hash().bytes();
  struct Found {
    std::set<mf::PeerId> seen;
    size_t count = 0;
    bool stopped = false;
  };
  auto found = std::make_shared<Found>();
  // Every provider, local or remote, passes through here. With limit 2 and the arrivals A, A, B,
  // the second A is dropped by `seen`, and B reaches the sink before the count of 2 stops the
  // search. A limit of 0 means no limit. The check of `stopped` holds back results from queries
  // still under way after the end.
  auto emit = [found, sink, limit](PeerInfo p) {
    if (found->stopped) return;
    if (!found->seen.insert(p.id).second) return;
    found->count++;
    if (!sink(std::move(p)) || (limit && found->count >= limit)) found->stopped = true;
  };
  for (auto& p : providers_.get(key)) {
    if (p.addrs.empty()) p.addrs = p.id == self_ ? net_->selfAddrs() : net_->peerAddrs(p.id);
    emit(std::move(p));
  }
  // Local providers alone can satisfy the limit, and then no peer is asked.
  if (found->stopped) co_return base::ok();
  auto self = shared_from_this();
  LookupParams lp{kadId(key), rt_.nearest(kadId(key), opts_.bucketSize), self_, opts_.bucketSize, opts_.alpha};
  PeerQuery query = [self, key, emit](mf::PeerId peer) -> Task<Result<std::vector<PeerInfo>>> {
    Message m;
    m.type = MessageType::GetProviders;
    m.key = key;
    auto r = co_await self->ask(peer, std::move(m));
    if (!r) co_return std::unexpected(r.error());
    for (auto& p : r->providerPeers) {
      if (p.addrs.empty()) {
        p.addrs = self->net_->peerAddrs(p.id);
      } else if (p.id != self->self_) {
        self->net_->addPeerAddrs(p.id, p.addrs);
      }
      emit(std::move(p));
    }
    co_return takeCloser(*self->net_, std::move(r->closerPeers));
  };
  std::function<bool()> stop = [found] { return found->stopped; };
  auto r = co_await lookup(strand_, std::move(lp), std::move(query), std::move(stop));
  // An error surfaces only if no provider was delivered; finding none in a lookup that ran to its
  // end is a success.
  if (!r && found->count == 0) co_return std::unexpected(r.error());
  co_return base::ok();
}

Task<Result<void>> Dht::refreshAsync() {
  auto first = co_await getClosestPeersAsync(self_.bytes());
  if (!first) co_return std::unexpected(first.error());
  // Read after the self lookup, so that peers learned there count. A longest shared prefix of 4
  // gives five lookups, for 0 to 4; one of 14 is cut to 10 and gives eleven. A failed bucket
  // lookup is passed over and the next one runs.
  int maxCpl = std::min(rt_.maxCommonPrefix(), kMaxRefreshCpl);
  for (int cpl = 0; cpl <= maxCpl && !closed_; cpl++) {
    co_await getClosestPeersAsync(randomPeerWithCpl(self_, cpl).bytes());
  }
  providers_.sweep();
  co_return base::ok();
}

Task<void> Dht::refreshLoop() {
  while (!closed_) {
    // The result is dropped on purpose of the loop's design: a failed round simply waits for the
    // next period or trigger.
    co_await refreshAsync();
    // close() may have cancelled the timer while the refresh ran and nothing was waiting on it, so
    // the flag is checked again before a new wait is set up.
    if (closed_) break;
    refreshTimer_->expires_after(opts_.refreshPeriod);
    // as_tuple turns a cancelled wait into an ordinary return instead of an exception, which is
    // how triggerRefresh() brings the next round forward.
    co_await refreshTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Result<void> Dht::PutValue(const base::Context& ctx, const std::string& key, const Bytes& value) {
  // The coroutine copies its arguments into its frame when called here but first runs on the
  // strand; keepAlive holds the Dht until it ends. The other blocking calls follow the same
  // pattern.
  return runBlocking(ctx, strand_, keepAlive(shared_from_this(), putValueAsync(key, value)));
}

Result<Bytes> Dht::GetValue(const base::Context& ctx, const std::string& key) {
  return runBlocking(ctx, strand_, keepAlive(shared_from_this(), getValueAsync(key)));
}

Result<void> Dht::Provide(const base::Context& ctx, const mf::Cid& cid, bool announce) {
  return runBlocking(ctx, strand_, keepAlive(shared_from_this(), provideAsync(cid, announce)));
}

Result<PeerInfo> Dht::FindPeer(const base::Context& ctx, const mf::PeerId& peer) {
  return runBlocking(ctx, strand_, keepAlive(shared_from_this(), findPeerAsync(peer)));
}

Result<std::vector<mf::PeerId>> Dht::GetClosestPeers(const base::Context& ctx, const Bytes& key) {
  return runBlocking(ctx, strand_, keepAlive(shared_from_this(), getClosestPeersAsync(key)));
}

Result<void> Dht::Bootstrap(const base::Context& ctx) {
  // Runs a round of its own beside refreshLoop and leaves the loop's timer alone.
  return runBlocking(ctx, strand_, keepAlive(shared_from_this(), refreshAsync()));
}

std::function<void()> Dht::startFindProviders(const mf::Cid& cid, size_t limit, ProviderSink sink,
                                              std::function<void()> done) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto finished = std::make_shared<bool>(false);  // touched on the strand only
  auto strand = strand_;
  // The completion handler owns the signal, so the slot stays valid for as long as the search
  // runs, even if the caller throws the returned function away.
  asio::co_spawn(strand_, keepAlive(shared_from_this(), findProvidersAsync(cid, limit, std::move(sink))),
                 asio::bind_cancellation_slot(sig->slot(), [sig, finished, done](std::exception_ptr, Result<void>) {
                   *finished = true;
                   done();
                 }));
  // Holds the signal, strand and flag but not the Dht, so keeping this function does not keep the
  // Dht alive. The emit is posted because the signal belongs to the strand, and it is skipped once
  // the search has ended.
  return [sig, strand, finished] {
    asio::post(strand, [sig, finished] {
      if (!*finished) sig->emit(asio::cancellation_type::terminal);
    });
  };
}

std::shared_ptr<ProviderStream> Dht::FindProvidersAsync(const base::Context& ctx, const mf::Cid& cid, size_t limit) {
  auto out = std::make_shared<ProviderStream>();
  // A Context that is already done yields a finished, empty stream, and no search is started.
  if (ctx.done()) {
    out->finish();
    return out;
  }
  // Shared with the completion callback, so the registration outlasts this call and is let go when
  // the search ends.
  auto reg = std::make_shared<base::DoneRegistration>();
  auto cancel = startFindProviders(
      cid, limit,
      [out](PeerInfo p) {
        out->push(std::move(p));
        return true;
      },
      [out, reg] { out->finish(); });
  // The same function serves the stream and the Context, so either can end the search. It holds no
  // reference to `out`, so storing it there makes no ownership cycle.
  out->setCancel(cancel);
  *reg = ctx.onDone(cancel);
  return out;
}

}  // namespace kad
