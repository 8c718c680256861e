/*
 * Counts connections, streams, descriptors and memory against the limits of a set of scopes, and
 * refuses a reservation that would push one of them over. Opening a connection or stream creates a
 * scope with edges to the shared scopes it counts in, and a charge goes to the scope and its edges
 * together. Both start out in transient, until setPeer or setProtocol moves them to peer or
 * protocol scopes. Handles share ManagerState with the manager and work under its one mutex.
 * done(), which the destructor also runs, returns what is held and drops shared scopes left
 * unused.
 */
#include "lib/libp2p/rcmgr/rcmgr.h"

#include <algorithm>
#include <mutex>

namespace p2p::rcmgr {

// The kind decides a scope's lifetime: System and Transient last as long as the state, Conn,
// Stream and Span are freed through their handles, and the other kinds are collected once unused.
// Only Conn and Stream pass on a count of their own; a Span holds memory alone.
enum class Kind { System, Transient, Service, ServicePeer, Protocol, ProtocolPeer, Peer, Address, Conn, Stream, Span };

// One node of the accounting: a limit, the current usage, and links to the other scopes that share
// the charge.
struct Scope {
  Kind kind;
  std::string name;
  std::string key;  // the key in the manager's map of its kind
  BaseLimit limit;
  ScopeStat rc;
  // The list is flat. It also names the scopes that an edge itself counts in, so a single pass
  // charges them without climbing.
  std::vector<Scope*> edges;  // scopes this one also counts in
  int refs = 0;               // scopes that count in this one
  // Set once by finish. The object can outlast that, because a span's handle may still point to it
  // after the scope it was begun on has closed.
  bool done = false;
  int64_t nextSpan = 1;
  std::vector<Scope*> spans;  // open spans begun on this scope
  Scope* owner = nullptr;     // for a span: the scope it was begun on
  // Connections and streams.
  Direction dir = Direction::Inbound;
  // Kept from the opening, so that a move or a close returns the same descriptor that was taken.
  bool usefd = false;
  // A stream has its peer from the start; a connection gets one in setPeer.
  std::optional<mf::PeerId> peer;
  std::optional<std::string> protocol, service;
};

// The methods here do not lock. Their callers hold mu, which is not recursive, so nothing below
// may call back into a public method of the manager or a handle.
struct ManagerState {
  mutable std::mutex mu;
  // Filled in by the manager's constructor and only read after that, which is why limits() can
  // return it without the lock.
  LimitConfig limits;
  std::vector<std::shared_ptr<TraceReporter>> reporters;
  // GUARDED_BY(mu): everything below.
  std::unique_ptr<Scope> system, transient;
  std::map<std::string, std::unique_ptr<Scope>> named;  // service, protocol, peer and their pairs, by name
  // Keyed by the raw pointer the handle keeps, so done() can free a scope with nothing but that
  // pointer.
  std::map<Scope*, std::unique_ptr<Scope>> owned;       // connection, stream and span scopes
  int64_t nextConn = 1, nextStream = 1;

  // Reporters run with mu held, so consumeEvent must not call a manager or handle method that
  // locks. The time is taken once, so the reporters see the same one.
  void emit(TraceEvt e) {
    if (reporters.empty()) return;
    e.time = std::chrono::system_clock::now();
    for (const auto& r : reporters) r->consumeEvent(e);
  }
  void emitScope(const char* type, const Scope& s, bool withLimit) {
    TraceEvt e;
    e.type = type;
    e.name = s.name;
    if (withLimit) e.limit = s.limit;
    emit(std::move(e));
  }

  // Finds or creates a shared scope. An existing one keeps the limit it was created with, and the
  // argument is ignored. A new one starts with no refs, so a caller that ends up adding no edge
  // has to pass it to maybeCollect, or it stays in the map.
  Scope* makeNamed(Kind kind, const std::string& name, const BaseLimit& limit) {
    auto it = named.find(name);
    if (it != named.end()) return it->second.get();
    auto s = std::make_unique<Scope>();
    s->kind = kind;
    s->name = name;
    s->key = name;
    s->limit = limit;
    Scope* p = s.get();
    named.emplace(name, std::move(s));
    emitScope("create_scope", *p, true);
    return p;
  }
  Scope* peerScope(const mf::PeerId& peer) {
    auto id = peer.toBase58();
    return makeNamed(Kind::Peer, "peer:" + id, limits.peerLimit(id));
  }
  Scope* protocolScope(const std::string& proto) {
    return makeNamed(Kind::Protocol, "protocol:" + proto, limits.protocolLimit(proto));
  }
  Scope* protocolPeerScope(const std::string& proto, const mf::PeerId& peer) {
    return makeNamed(Kind::ProtocolPeer, "protocol:" + proto + ".peer:" + peer.toBase58(),
                     limits.protocolPeerLimit(proto));
  }
  Scope* addressScope(const std::string& address) {
    return makeNamed(Kind::Address, "address:" + address, limits.address);
  }
  Scope* serviceScope(const std::string& svc) {
    return makeNamed(Kind::Service, "service:" + svc, limits.serviceLimit(svc));
  }
  Scope* servicePeerScope(const std::string& svc, const mf::PeerId& peer) {
    return makeNamed(Kind::ServicePeer, "service:" + svc + ".peer:" + peer.toBase58(), limits.servicePeerLimit(svc));
  }

  // Takes a ref on each edge, which keeps those scopes from being collected, but charges nothing.
  // The caller does the counting and fills in dir, usefd and peer.
  Scope* makeOwned(Kind kind, std::string name, const BaseLimit& limit, std::vector<Scope*> edges) {
    auto s = std::make_unique<Scope>();
    s->kind = kind;
    s->name = std::move(name);
    s->limit = limit;
    s->edges = std::move(edges);
    for (Scope* e : s->edges) e->refs++;
    Scope* p = s.get();
    owned.emplace(p, std::move(s));
    emitScope("create_scope", *p, true);
    return p;
  }

  // Drops a named scope that nothing uses any more.
  void maybeCollect(Scope* s) {
    // A shared scope goes only when nothing refers to it and its counters are zero, so holdings
    // have to be removed before the edge is.
    if (s->refs > 0 || s->kind == Kind::System || s->kind == Kind::Transient) return;
    if (s->kind == Kind::Conn || s->kind == Kind::Stream || s->kind == Kind::Span) return;
    if (s->rc != ScopeStat{}) return;
    // The event reads the scope, so it must go out before the erase frees it.
    emitScope("destroy_scope", *s, false);
    named.erase(s->key);
  }
  void addEdge(Scope* s, Scope* e) {
    s->edges.push_back(e);
    e->refs++;
  }
  // This may free e, so the caller must not use that pointer afterwards unless it is the system or
  // transient scope.
  void removeEdge(Scope* s, Scope* e) {
    auto it = std::find(s->edges.begin(), s->edges.end(), e);
    if (it == s->edges.end()) return;
    s->edges.erase(it);
    e->refs--;
    maybeCollect(e);
  }

  // ---- checks

  static bool fitsStream(const Scope& s, Direction d) {
    const auto& l = s.limit;
    const auto& r = s.rc;
    if (d == Direction::Inbound ? r.numStreamsInbound >= l.streamsInbound : r.numStreamsOutbound >= l.streamsOutbound) {
      return false;
    }
    return r.numStreamsInbound + r.numStreamsOutbound < l.streams;
  }
  static bool fitsConn(const Scope& s, Direction d, bool usefd) {
    const auto& l = s.limit;
    const auto& r = s.rc;
    if (d == Direction::Inbound ? r.numConnsInbound >= l.connsInbound : r.numConnsOutbound >= l.connsOutbound) {
      return false;
    }
    if (r.numConnsInbound + r.numConnsOutbound >= l.conns) return false;
    // Descriptors matter only to a connection that uses one, so a scope with an fd limit of 0 can
    // still take the others.
    return !usefd || r.numFD < l.fd;
  }
  static bool fitsMemory(const Scope& s, int64_t size, uint8_t prio) {
    if (size < 0) return false;
    const int64_t limit = s.limit.memory;
    // 128 bits keep both the sum and the product below from overflowing when the figures are near
    // the top of int64.
    __int128 newMem = static_cast<__int128>(s.rc.memory) + size;
    // The priority sets how much of the limit may be used, in steps of 1/256. With a limit of 1000
    // and priority 127 the threshold is 1000 * 128 / 256 = 500; priority 255 opens the full limit.
    // An unlimited scope ignores the priority.
    __int128 threshold = limit == kUnlimited ? static_cast<__int128>(kUnlimited)
                                             : static_cast<__int128>(limit) * (prio + 1) / 256;
    return newMem <= threshold;
  }

  // ---- events

  void streamEvent(const char* type, const Scope& s, Direction d, int64_t sign) {
    TraceEvt e;
    e.type = type;
    e.name = s.name;
    (d == Direction::Inbound ? e.deltaIn : e.deltaOut) = sign;
    e.streamsIn = s.rc.numStreamsInbound;
    e.streamsOut = s.rc.numStreamsOutbound;
    emit(std::move(e));
  }
  void connEvent(const char* type, const Scope& s, Direction d, bool usefd, int64_t sign) {
    TraceEvt e;
    e.type = type;
    e.name = s.name;
    (d == Direction::Inbound ? e.deltaIn : e.deltaOut) = sign;
    // In connection events delta carries the change in descriptors; the connection itself is in
    // deltaIn or deltaOut.
    e.delta = usefd ? sign : 0;
    e.connsIn = s.rc.numConnsInbound;
    e.connsOut = s.rc.numConnsOutbound;
    e.fd = s.rc.numFD;
    emit(std::move(e));
  }
  void memoryEvent(const char* type, const Scope& s, int64_t delta, uint8_t prio) {
    TraceEvt e;
    e.type = type;
    e.name = s.name;
    e.priority = prio;
    e.delta = delta;
    e.memory = s.rc.memory;
    emit(std::move(e));
  }

  // ---- accounting over a list of scopes (all checked before any is changed)

  base::Result<void> addStream(const std::vector<Scope*>& scopes, Direction d) {
    for (Scope* s : scopes) {
      if (!fitsStream(*s, d)) {
        streamEvent("block_add_stream", *s, d, 1);
        return std::unexpected(base::Error::withCause(
            s->name + ": cannot reserve " + (d == Direction::Inbound ? "inbound" : "outbound") +
                " stream: " + ErrResourceLimitExceeded.text(),
            ErrResourceLimitExceeded));
      }
    }
    for (Scope* s : scopes) {
      (d == Direction::Inbound ? s->rc.numStreamsInbound : s->rc.numStreamsOutbound)++;
      streamEvent("add_stream", *s, d, 1);
    }
    return {};
  }
  void removeStream(const std::vector<Scope*>& scopes, Direction d) {
    for (Scope* s : scopes) {
      auto& n = d == Direction::Inbound ? s->rc.numStreamsInbound : s->rc.numStreamsOutbound;
      // The count stops at zero, though the event still reports a change of -1.
      if (n > 0) n--;
      streamEvent("remove_stream", *s, d, -1);
    }
  }
  base::Result<void> addConn(const std::vector<Scope*>& scopes, Direction d, bool usefd) {
    for (Scope* s : scopes) {
      if (!fitsConn(*s, d, usefd)) {
        connEvent("block_add_conn", *s, d, usefd, 1);
        return std::unexpected(base::Error::withCause(
            s->name + ": cannot reserve " + (d == Direction::Inbound ? "inbound" : "outbound") +
                " connection: " + ErrResourceLimitExceeded.text(),
            ErrResourceLimitExceeded));
      }
    }
    for (Scope* s : scopes) {
      (d == Direction::Inbound ? s->rc.numConnsInbound : s->rc.numConnsOutbound)++;
      if (usefd) s->rc.numFD++;
      connEvent("add_conn", *s, d, usefd, 1);
    }
    return {};
  }
  void removeConn(const std::vector<Scope*>& scopes, Direction d, bool usefd) {
    for (Scope* s : scopes) {
      auto& n = d == Direction::Inbound ? s->rc.numConnsInbound : s->rc.numConnsOutbound;
      if (n > 0) n--;
      if (usefd && s->rc.numFD > 0) s->rc.numFD--;
      connEvent("remove_conn", *s, d, usefd, -1);
    }
  }
  base::Result<void> reserveMemory(const std::vector<Scope*>& scopes, int64_t size, uint8_t prio) {
    // A negative size is a caller's mistake and gets a plain error, not the limit error.
    // fitsMemory would refuse it too, but as if a limit had been reached.
    if (size < 0) return base::fail("cannot reserve a negative amount of memory");
    for (Scope* s : scopes) {
      if (!fitsMemory(*s, size, prio)) {
        memoryEvent("block_reserve_memory", *s, size, prio);
        return std::unexpected(base::Error::withCause(
            s->name + ": cannot reserve memory: " + ErrResourceLimitExceeded.text(), ErrResourceLimitExceeded));
      }
    }
    for (Scope* s : scopes) {
      s->rc.memory += size;
      memoryEvent("reserve_memory", *s, size, prio);
    }
    return {};
  }
  void releaseMemory(const std::vector<Scope*>& scopes, int64_t size) {
    for (Scope* s : scopes) {
      s->rc.memory = std::max<int64_t>(0, s->rc.memory - size);
      memoryEvent("release_memory", *s, -size, 0);
    }
  }

  // Moves the resources of `s` (a connection or stream) into `to`, checked first.
  base::Result<void> addHoldings(Scope* s, const std::vector<Scope*>& to) {
    // This is only the adding half; the caller uses removeHoldings for the scopes left behind. A
    // span has no count and goes straight to the memory step.
    if (s->kind == Kind::Conn) {
      if (auto r = addConn(to, s->dir, s->usefd); !r) return r;
    } else if (s->kind == Kind::Stream) {
      if (auto r = addStream(to, s->dir); !r) return r;
    }
    if (s->rc.memory > 0) {
      if (auto r = reserveMemory(to, s->rc.memory, kPriorityAlways); !r) {
        // A failed reserveMemory has changed nothing, but the count above was already added.
        // Taking it back leaves the target scopes as they were.
        if (s->kind == Kind::Conn) removeConn(to, s->dir, s->usefd);
        if (s->kind == Kind::Stream) removeStream(to, s->dir);
        return r;
      }
    }
    return {};
  }
  // The counters of s itself stay as they are, since they supply the amounts to subtract.
  void removeHoldings(Scope* s, const std::vector<Scope*>& from) {
    if (s->kind == Kind::Conn) removeConn(from, s->dir, s->usefd);
    if (s->kind == Kind::Stream) removeStream(from, s->dir);
    if (s->rc.memory > 0) releaseMemory(from, s->rc.memory);
  }

  // The scope with the edges it counts in.
  static std::vector<Scope*> chain(Scope* s) {
    std::vector<Scope*> v{s};
    v.insert(v.end(), s->edges.begin(), s->edges.end());
    return v;
  }

  // Closes a scope but leaves the object in owned for the handle to free. A second call does
  // nothing, which a span's handle relies on when the scope it was begun on closed first.
  void finish(Scope* s) {
    if (s->done) return;
    s->done = true;
    // Children (spans) of this scope are finished with it.
    auto children = std::move(s->spans);
    // Spans go first because their memory is counted in this scope too. If 100 bytes are held, 40
    // of them by a span, the span takes its 40 out of here and out of the shared scopes, and the
    // remaining 60 leave the shared scopes below.
    for (Scope* c : children) {
      // This scope can be freed before the span's handle lets go, so the link back is cut. It also
      // keeps the nested call from searching a list that was just moved from.
      c->owner = nullptr;
      finish(c);
    }
    if (s->owner) std::erase(s->owner->spans, s);
    // Counters come before edges, because removeEdge collects a shared scope only once its usage
    // is zero.
    removeHoldings(s, s->edges);
    emitScope("destroy_scope", *s, false);
    // removeEdge erases from s->edges, so the loop walks a copy.
    auto edges = s->edges;
    for (Scope* e : edges) removeEdge(s, e);
  }
};

// ---------------------------------------------------------------------------------------------

void boundInboundStreamsByAddress(LimitConfig& limits) {
  limits.address.streamsInbound = std::min(limits.address.streamsInbound, kInboundStreamsPerAddress);
  limits.system.streamsInbound = std::min(limits.system.streamsInbound, kInboundStreamsInAll);
}

ResourceManager::ResourceManager(Options opts) : m_(std::make_shared<ManagerState>()) {
  m_->limits = std::move(opts.limits);
  m_->reporters = std::move(opts.reporters);
  std::lock_guard lock(m_->mu);
  // The start event goes out ahead of the first create_scope and carries a copy of the whole
  // configuration.
  TraceEvt start;
  start.type = "start";
  start.configLimit = std::make_shared<const LimitConfig>(m_->limits);
  m_->emit(std::move(start));
  // These two scopes live in slots of their own, outside the named map, and exist before the first
  // connection or stream can be opened.
  for (auto [slot, kind, name, limit] : {std::tuple{&m_->system, Kind::System, "system", m_->limits.system},
                                         std::tuple{&m_->transient, Kind::Transient, "transient", m_->limits.transient}}) {
    *slot = std::make_unique<Scope>();
    (*slot)->kind = kind;
    (*slot)->name = name;
    (*slot)->limit = limit;
    m_->emitScope("create_scope", **slot, true);
  }
}

// Open handles share ownership of the state, so it lasts until the last of them is gone.
ResourceManager::~ResourceManager() = default;

const LimitConfig& ResourceManager::limits() const { return m_->limits; }

base::Result<std::unique_ptr<ConnScope>> ResourceManager::openConnection(Direction dir, bool usefd) {
  std::lock_guard lock(m_->mu);
  std::vector<Scope*> targets{m_->transient.get(), m_->system.get()};
  // Checked against the connection's own limit as well, before the scope exists.
  Scope probe;
  // The probe has zero usage, so this asks whether a single connection fits the per-connection
  // limit. With conns at 0 the test 0 >= 0 refuses it. No event is sent for this refusal.
  probe.limit = m_->limits.conn;
  if (!ManagerState::fitsConn(probe, dir, usefd)) {
    return std::unexpected(base::Error::withCause("conn: cannot reserve connection: " + ErrResourceLimitExceeded.text(),
                                                  ErrResourceLimitExceeded));
  }
  // Checking ahead of makeOwned means a refused connection uses up no number and emits no
  // create_scope. The charge below then repeats checks that have already passed under the same
  // lock.
  for (Scope* t : targets) {
    if (!ManagerState::fitsConn(*t, dir, usefd)) {
      m_->connEvent("block_add_conn", *t, dir, usefd, 1);
      return std::unexpected(base::Error::withCause(
          t->name + ": cannot reserve " + (dir == Direction::Inbound ? "inbound" : "outbound") +
              " connection: " + ErrResourceLimitExceeded.text(),
          ErrResourceLimitExceeded));
    }
  }
  Scope* s = m_->makeOwned(Kind::Conn, "conn-" + std::to_string(m_->nextConn++), m_->limits.conn, targets);
  // removeHoldings reads these two later to undo what is charged here.
  s->dir = dir;
  s->usefd = usefd;
  auto r = m_->addConn(ManagerState::chain(s), dir, usefd);
  (void)r;  // checked above
  return std::make_unique<ConnScope>(m_, s);
}

base::Result<std::unique_ptr<StreamScope>> ResourceManager::openStream(const mf::PeerId& peer, Direction dir) {
  return openStream(peer, dir, "");
}

base::Result<std::unique_ptr<StreamScope>> ResourceManager::openStream(const mf::PeerId& peer, Direction dir,
                                                                       const std::string& address) {
  std::lock_guard lock(m_->mu);
  // The peer and address scopes may be created just for this check, which is why the refusal below
  // offers them for collection. An empty address leaves the address scope out.
  Scope* ps = m_->peerScope(peer);
  Scope* as = address.empty() ? nullptr : m_->addressScope(address);
  std::vector<Scope*> targets{ps, m_->transient.get(), m_->system.get()};
  if (as) targets.push_back(as);
  for (Scope* t : targets) {
    if (!ManagerState::fitsStream(*t, dir)) {
      m_->streamEvent("block_add_stream", *t, dir, 1);
      // A scope that other streams count in has refs and stays; only an idle one goes.
      m_->maybeCollect(ps);
      if (as) m_->maybeCollect(as);
      return std::unexpected(base::Error::withCause(
          t->name + ": cannot reserve " + (dir == Direction::Inbound ? "inbound" : "outbound") +
              " stream: " + ErrResourceLimitExceeded.text(),
          ErrResourceLimitExceeded));
    }
  }
  Scope* s = m_->makeOwned(Kind::Stream, "stream-" + std::to_string(m_->nextStream++), m_->limits.stream, targets);
  s->dir = dir;
  // setProtocol and setService dereference the peer without a check, so it must be set before the
  // handle is handed out.
  s->peer = peer;
  auto r = m_->addStream(ManagerState::chain(s), dir);
  (void)r;
  return std::make_unique<StreamScope>(m_, s);
}

namespace {

// A scope that does not exist reads as zero usage under the limit it would be given, so looking at
// one does not create it.
ScopeView viewOf(const Scope* s, std::string name, const BaseLimit& limit) {
  if (s) return {s->name, s->rc, s->limit};
  return {std::move(name), ScopeStat{}, limit};
}

}  // namespace

ManagerStat ResourceManager::stat() const {
  std::lock_guard lock(m_->mu);
  ManagerStat st;
  st.system = m_->system->rc;
  st.transient = m_->transient->rc;
  for (const auto& [name, s] : m_->named) {
    // The offsets drop the prefixes "service:" (8), "protocol:" (9) and "peer:" (5), so
    // "protocol:/x" is listed as "/x". Address scopes and the pairs with a peer fall to the
    // default and are left out, as is a peer id that does not parse.
    switch (s->kind) {
      case Kind::Service: st.services[name.substr(8)] = s->rc; break;
      case Kind::Protocol: st.protocols[name.substr(9)] = s->rc; break;
      case Kind::Peer:
        if (auto id = mf::PeerId::parse(name.substr(5))) st.peers[*id] = s->rc;
        break;
      default: break;
    }
  }
  return st;
}

ScopeView ResourceManager::viewSystem() const {
  std::lock_guard lock(m_->mu);
  return viewOf(m_->system.get(), "system", m_->limits.system);
}
ScopeView ResourceManager::viewTransient() const {
  std::lock_guard lock(m_->mu);
  return viewOf(m_->transient.get(), "transient", m_->limits.transient);
}
ScopeView ResourceManager::viewService(const std::string& svc) const {
  std::lock_guard lock(m_->mu);
  auto name = "service:" + svc;
  auto it = m_->named.find(name);
  return viewOf(it == m_->named.end() ? nullptr : it->second.get(), name, m_->limits.serviceLimit(svc));
}
ScopeView ResourceManager::viewProtocol(const std::string& proto) const {
  std::lock_guard lock(m_->mu);
  auto name = "protocol:" + proto;
  auto it = m_->named.find(name);
  return viewOf(it == m_->named.end() ? nullptr : it->second.get(), name, m_->limits.protocolLimit(proto));
}
ScopeView ResourceManager::viewAddress(const std::string& address) const {
  std::lock_guard lock(m_->mu);
  auto name = "address:" + address;
  auto it = m_->named.find(name);
  return viewOf(it == m_->named.end() ? nullptr : it->second.get(), name, m_->limits.address);
}
ScopeView ResourceManager::viewPeer(const mf::PeerId& peer) const {
  std::lock_guard lock(m_->mu);
  auto id = peer.toBase58();
  auto name = "peer:" + id;
  auto it = m_->named.find(name);
  return viewOf(it == m_->named.end() ? nullptr : it->second.get(), name, m_->limits.peerLimit(id));
}

// The view methods lock, so this one must not. It takes shorter prefixes than the internal names:
// "proto:/x" is looked up as "protocol:/x". A well-formed name with no live scope gives its
// configured limit; an unknown form or a bad peer id is an error.
base::Result<BaseLimit> ResourceManager::scopeLimit(std::string_view name) const {
  if (name == "system") return viewSystem().limit;
  if (name == "transient") return viewTransient().limit;
  if (name.starts_with("svc:")) return viewService(std::string(name.substr(4))).limit;
  if (name.starts_with("proto:")) return viewProtocol(std::string(name.substr(6))).limit;
  if (name.starts_with("peer:")) {
    auto id = mf::PeerId::parse(name.substr(5));
    if (!id) return std::unexpected(id.error().wrap("scope " + std::string(name)));
    return viewPeer(*id).limit;
  }
  return base::fail("unknown scope " + std::string(name));
}

// ---------------------------------------------------------------------------------------------

ResourceSpan::~ResourceSpan() { done(); }

// Returns the holdings, frees the scope and clears s_, so a repeated call, or the destructor after
// an explicit call, does nothing. Spans still open on it are finished as well, but their objects
// wait for their own handles.
void ResourceSpan::done() {
  if (!m_) return;
  std::lock_guard lock(m_->mu);
  if (s_) {
    m_->finish(s_);
    m_->owned.erase(s_);
    s_ = nullptr;
  }
}

// The amount must fit at this priority in the scope itself and in each scope it counts in, or none
// of them changes.
base::Result<void> ResourceSpan::reserveMemory(int64_t size, uint8_t priority) {
  std::lock_guard lock(m_->mu);
  if (!s_ || s_->done) return std::unexpected(ErrResourceScopeClosed);
  return m_->reserveMemory(ManagerState::chain(s_), size, priority);
}

void ResourceSpan::releaseMemory(int64_t size) {
  std::lock_guard lock(m_->mu);
  if (!s_ || s_->done || size <= 0) return;
  // Capped at what this scope holds. A larger release would also take away memory that others hold
  // in the shared scopes.
  size = std::min(size, s_->rc.memory);
  m_->releaseMemory(ManagerState::chain(s_), size);
}

// A span lets part of the work hold memory that is returned together. It has the same limit as its
// parent, and its memory also counts in the parent and the parent's edges. Names run as in
// "stream-1.span-1". A closed scope gives a null pointer, which the caller has to check.
std::unique_ptr<ResourceSpan> ResourceSpan::beginSpan() {
  std::lock_guard lock(m_->mu);
  if (!s_ || s_->done) return nullptr;
  std::vector<Scope*> edges{s_};
  edges.insert(edges.end(), s_->edges.begin(), s_->edges.end());
  Scope* sp = m_->makeOwned(Kind::Span, s_->name + ".span-" + std::to_string(s_->nextSpan++), s_->limit, edges);
  sp->owner = s_;
  s_->spans.push_back(sp);
  return std::make_unique<ResourceSpan>(m_, sp);
}

ScopeStat ResourceSpan::stat() const {
  std::lock_guard lock(m_->mu);
  return s_ ? s_->rc : ScopeStat{};
}

std::string ResourceSpan::name() const {
  std::lock_guard lock(m_->mu);
  return s_ ? s_->name : std::string();
}

base::Result<void> ConnScope::setPeer(const mf::PeerId& peer) {
  std::lock_guard lock(m_->mu);
  if (!s_ || s_->done) return std::unexpected(ErrResourceScopeClosed);
  if (s_->peer) return base::fail("connection already has a peer");
  Scope* ps = m_->peerScope(peer);
  // The peer is charged before transient is relieved, so a refusal leaves the connection counted
  // where it was. The system scope is not touched, as the connection stays in it throughout.
  if (auto r = m_->addHoldings(s_, {ps}); !r) {
    m_->maybeCollect(ps);
    return r;
  }
  m_->addEdge(s_, ps);
  m_->removeHoldings(s_, {m_->transient.get()});
  m_->removeEdge(s_, m_->transient.get());
  s_->peer = peer;
  return {};
}

std::optional<mf::PeerId> ConnScope::peer() const {
  std::lock_guard lock(m_->mu);
  return s_ ? s_->peer : std::nullopt;
}

// Moves the stream from transient to the protocol and protocol-with-peer scopes. Both are charged
// in one step, so a refusal by either changes neither, and the stream stays in transient. The
// protocol can be set only once.
base::Result<void> StreamScope::setProtocol(const std::string& protocol) {
  std::lock_guard lock(m_->mu);
  if (!s_ || s_->done) return std::unexpected(ErrResourceScopeClosed);
  if (s_->protocol) return base::fail("stream already has a protocol");
  Scope* proto = m_->protocolScope(protocol);
  Scope* pp = m_->protocolPeerScope(protocol, *s_->peer);
  if (auto r = m_->addHoldings(s_, {proto, pp}); !r) {
    m_->maybeCollect(pp);
    m_->maybeCollect(proto);
    return r;
  }
  m_->addEdge(s_, proto);
  m_->addEdge(s_, pp);
  m_->removeHoldings(s_, {m_->transient.get()});
  m_->removeEdge(s_, m_->transient.get());
  s_->protocol = protocol;
  return {};
}

// Adds the service and service-with-peer scopes to those the stream already counts in. Transient
// is left alone: only setProtocol takes the stream out of it.
base::Result<void> StreamScope::setService(const std::string& service) {
  std::lock_guard lock(m_->mu);
  if (!s_ || s_->done) return std::unexpected(ErrResourceScopeClosed);
  if (s_->service) return base::fail("stream already has a service");
  Scope* svc = m_->serviceScope(service);
  Scope* sp = m_->servicePeerScope(service, *s_->peer);
  if (auto r = m_->addHoldings(s_, {svc, sp}); !r) {
    m_->maybeCollect(sp);
    m_->maybeCollect(svc);
    return r;
  }
  m_->addEdge(s_, svc);
  m_->addEdge(s_, sp);
  s_->service = service;
  return {};
}

std::optional<std::string> StreamScope::protocol() const {
  std::lock_guard lock(m_->mu);
  return s_ ? s_->protocol : std::nullopt;
}

}  // namespace p2p::rcmgr
