/*
 * Gathers agents' metrics records from the DHT into a shared directory and publishes network
 * summaries built from it. A build cycle looks up the providers of the upload rendezvous, reads
 * their records in parallel, admits those that pass the checks, prunes stale entries and turns the
 * rest into Prometheus text and a node list. Both land in one process-wide summary, from which
 * another loop writes the node list to the DHT. A further loop fills that same node list from the
 * freshest record of the configured super nodes. Each loop runs its work at once, then repeats at
 * the pace of a Ticker until its context is done.
 */
#include "src/p2p/directory.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/kad/rendezvous.h"
#include "lib/libp2p/core/timeout.h"
#include "src/p2p/discovery.h"
#include "src/p2p/instruments.h"
#include "src/p2p/log.h"
#include "src/p2p/records/records.h"

namespace tolm::p2p {
namespace {

// Latest results of the periodic loops. Both the build loop and the online nodes loop write
// `nodes`, so the last writer wins.
struct Summary {
  std::mutex mu;
  std::shared_ptr<const TolmNetworkNodes> nodes;  // guarded by mu
  std::string prometheusText;                     // guarded by mu
};
Summary& summary() {
  // Never deleted, so threads still running at process exit can't find it destroyed. The language
  // makes the first call initialize it once, even under concurrent calls.
  static auto* s = new Summary();  // lives for the whole process
  return *s;
}

// A view, not a copy: `s` must outlive the span and stay unchanged while it is used.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// DHT reads running at once on the DHT's strand, without a thread each; their results are taken
// by the one thread that started them, in the order they complete.
class ParallelReads {
 public:
  using Completed = std::pair<std::string, base::Result<kad::Bytes>>;

  ParallelReads(std::shared_ptr<kad::Dht> dht, std::chrono::milliseconds timeout)
      : dht_(std::move(dht)), timeout_(timeout), state_(std::make_shared<State>()) {}

  // Starts reading `key`; its result comes back tagged with `tag`.
  void start(std::string tag, std::string key) {
    {
      // The lock ends before co_spawn because the completion handler takes the same mutex.
      std::lock_guard lock(state_->mu);
      state_->started++;
    }
    asio::co_spawn(dht_->executor(), ::p2p::withTimeout<kad::Bytes>(dht_->getValueAsync(key), timeout_, "DHT read of " + key),
                   [st = state_, dht = dht_, tag = std::move(tag)](std::exception_ptr ep, base::Result<kad::Bytes> r) {
                     // A thrown exception is turned into an ordinary failed result. Without an
                     // entry for it, `taken` could not reach `started` and waitCompleted would
                     // block until the context is done.
                     if (ep) r = std::unexpected(kad::ErrAborted);
                     std::lock_guard lock(st->mu);
                     st->completed.emplace_back(tag, std::move(r));
                     st->cv.notify_all();
                   });
  }

  // The completed reads not taken yet, without waiting.
  std::deque<Completed> takeCompleted() {
    std::lock_guard lock(state_->mu);
    return takeLocked();
  }

  // Waits for the next completed reads; nothing once all started reads were taken (or `ctx` is done).
  std::deque<Completed> waitCompleted(const base::Context& ctx) {
    // Registered before `mu` is taken, since the callback locks it too. Locking before the notify
    // keeps the wake-up from falling between the predicate's check and the start of the sleep,
    // where it would be lost.
    auto wake = ctx.onDone([st = state_] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    // With 3 reads started and 2 taken, this sleeps until the third completes; once 3 are taken it
    // returns an empty deque at once, which callers use as the end of their loop. The same holds
    // when nothing was started (0 == 0). When the context is done, results already completed are
    // still handed out first.
    state_->cv.wait(lock, [&] { return !state_->completed.empty() || state_->taken == state_->started || ctx.done(); });
    return takeLocked();
  }

 private:
  // Kept behind a shared_ptr, apart from ParallelReads, because completion handlers can outlive
  // the object that started them.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Completed> completed;  // guarded by mu
    // Reads launched and results handed out. `started - taken` is the number still running or
    // waiting in `completed`.
    size_t started = 0, taken = 0;    // guarded by mu
  };
  // The caller must hold `mu`. Swapping empties the queue in one step and `taken` grows by the
  // same number, so a result is handed out once.
  std::deque<Completed> takeLocked() {
    std::deque<Completed> out;
    out.swap(state_->completed);
    state_->taken += out.size();
    return out;
  }

  std::shared_ptr<kad::Dht> dht_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<State> state_;
};

void unknownWhenEmpty(std::string* text) {
  if (text->empty()) *text = "Unknown";
}

// The message's time stamp is in milliseconds, the result in seconds: 90500 ms seen at second 100
// gives 100 - 90 = 10. A time stamp ahead of local time gives a negative age.
int64_t ageSeconds(int64_t nowSeconds, const TolmAgentMetrics& m) { return nowSeconds - m.timestamp() / 1000; }

}  // namespace

NetworkDirectory& TolmNetworkPeersTolmAgentMetrics() {
  static auto* d = new NetworkDirectory();  // lives for the whole process
  return *d;
}

// Hands out a shared reference to an immutable message. The setter swaps the pointer and leaves
// the old message alone, so a caller can go on reading it without the lock.
std::shared_ptr<const TolmNetworkNodes> InternalTolmNetworkNodes() {
  std::lock_guard lock(summary().mu);
  return summary().nodes;
}

void setInternalTolmNetworkNodes(std::shared_ptr<const TolmNetworkNodes> nodes) {
  std::lock_guard lock(summary().mu);
  summary().nodes = std::move(nodes);
}

std::string TolmNetworkPrometheusMetricsString() {
  std::lock_guard lock(summary().mu);
  return summary().prometheusText;
}

void setTolmNetworkPrometheusMetricsString(std::string text) {
  std::lock_guard lock(summary().mu);
  summary().prometheusText = std::move(text);
}

base::Result<mf::Cid> stringToCid(std::string_view name) { return kad::nameToCid(name); }

base::Result<TolmAgentMetrics> unmarshalTolmAgentMetricsPayload(std::span<const uint8_t> bytes) {
  TolmAgentMetrics m;
  if (auto r = tolmtypes::decodeMetricsMessage(bytes, m); !r) {
    log().errorf("Error while decoding tolmAgentMetricsPayload");
    return std::unexpected(r.error());
  }
  // The check has to come first: calling the mutable accessor on a message without application
  // metrics would create them, and admitTolmAgentMetrics relies on their absence being visible.
  if (m.has_application_metrics()) {
    auto* a = m.mutable_application_metrics();
    // The list holds pointers into the message, so the empty texts are replaced in place.
    for (std::string* text : {a->mutable_control_plane_node_network_reachability(),
                              a->mutable_control_plane_node_nat_device_type(),
                              a->mutable_control_plane_node_nat_transport_protocol(),
                              a->mutable_control_plane_node_configured_dht_mode(),
                              a->mutable_control_plane_node_operating_dht_mode(),
                              a->mutable_data_plane_node_network_reachability(),
                              a->mutable_data_plane_node_nat_device_type(),
                              a->mutable_data_plane_node_nat_transport_protocol(),
                              a->mutable_data_plane_node_configured_dht_mode(),
                              a->mutable_data_plane_node_operating_dht_mode()}) {
      unknownWhenEmpty(text);
    }
  }
  return m;
}

base::Result<TolmNetworkNodes> unmarshalTolmNetworkNodesPayload(std::span<const uint8_t> bytes) {
  TolmNetworkNodes n;
  if (auto r = tolmtypes::decodeMetricsMessage(bytes, n); !r) {
    log().errorf("Error while decoding tolmNetworkNodesPaylod");
    return std::unexpected(r.error());
  }
  return n;
}

void toMsgpack(base::msgpack::Writer& w, const DHTLookupServiceRPCMessage& m) {
  w.mapHeader(1);
  w.str("TolmMetricsMap");
  // The header announces the number of pairs up front, so it must match what the loop below
  // writes.
  w.mapHeader(static_cast<uint32_t>(m.TolmMetricsMap.size()));
  for (const auto& [id, metrics] : m.TolmMetricsMap) {
    w.str(id);
    tolmtypes::writeMetricsMsgpack(w, metrics);
  }
}

// Reads the layout written by toMsgpack. A nil message, or a missing or nil TolmMetricsMap, counts
// as an empty map rather than an error.
base::Result<void> fromMsgpack(base::msgpack::Reader& r, DHTLookupServiceRPCMessage& m) {
  // Entries from an earlier use of `m` don't survive. On a failure further down, `m` can hold the
  // entries decoded up to that point, so callers should use it only on success.
  m.TolmMetricsMap.clear();
  auto value = r.readValue();
  if (!value) return std::unexpected(value.error());
  if (value->isNil()) return base::ok();
  const auto* top = value->asMap();
  if (!top) return base::fail("DHTLookupServiceRPCMessage: not a map");
  const auto* map = value->find("TolmMetricsMap");
  if (!map || map->isNil()) return base::ok();
  const auto* entries = map->asMap();
  if (!entries) return base::fail("DHTLookupServiceRPCMessage: TolmMetricsMap is not a map");
  for (const auto& [k, v] : *entries) {
    auto id = k.asStr();
    if (!id) return base::fail("DHTLookupServiceRPCMessage: a TolmMetricsMap key is not a text");
    TolmAgentMetrics metrics;
    // A nil value still yields an entry for its id, holding a default message.
    if (!v.isNil()) {
      if (auto d = tolmtypes::metricsFromMsgpack(v, metrics); !d) return std::unexpected(d.error().wrap(std::string(*id)));
    }
    m.TolmMetricsMap[std::string(*id)] = std::move(metrics);
  }
  return base::ok();
}

DHTLookupServiceRPCMessage ReceiveTolmAgentMetrics(const NetworkDirectory& directory) {
  DHTLookupServiceRPCMessage reply;
  // The shared lock covers the whole copy, so the reply is one consistent state of the directory
  // while other readers may proceed. Encoding the reply later needs no lock.
  std::shared_lock lock(directory.mu);
  reply.TolmMetricsMap = directory.entries;
  return reply;
}

Directory::Directory(DirectoryOptions options)
    : opts_(std::move(options)), directory_(opts_.directory ? opts_.directory : &TolmNetworkPeersTolmAgentMetrics()) {
  for (auto& id : superNodePeerIds(opts_.superNodes)) superNodeIds_.insert(std::move(id));
}

// Takes the time from the configured clock, the same one the tickers use, so record ages and
// periods follow a single time source.
int64_t Directory::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch()).count();
}

// Snapshots, encodes and puts this node's own metrics under a key made from its id. A missing
// snapshot source or a failed step returns an error before anything is put.
base::Result<void> Directory::insertTolmAgentMetricsPayloadInDht() {
  const std::string key = dhtRecordKey(opts_.selfId, kTolmAgentMetricsRecordName);
  auto snapshot = opts_.snapshot ? opts_.snapshot() : base::Result<TolmAgentMetrics>(std::unexpected(base::Error("no metrics snapshot")));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto payload = tolmtypes::encodeMetricsMessage(*snapshot);
  if (!payload) return std::unexpected(payload.error());
  return opts_.put(key, *payload, nowMillis());
}

void Directory::InsertTolmAgentMetricsInDhtPeriodically(const base::Context& ctx) {
  // Created before the first insert, so the period runs from start to start: with a period of 60 s
  // and an insert taking 20 s, the wait lasts 40 s. A failed insert is just logged and tried again
  // in the next cycle.
  Ticker ticker(clock(), opts_.ownMetricsPeriod);
  do {
    log().infof("Attempting to insert TolmAgentMetrics in DHT...");
    if (auto r = insertTolmAgentMetricsPayloadInDht(); !r) {
      log().errorf("Error when attempting to insert TolmAgentMetrics in DHT: %s", r.error());
    } else {
      log().infof("Successfully inserted TolmAgentMetrics in DHT.");
    }
  } while (ticker.wait(ctx));
}

// Decides whether the record read for peer `id` enters the directory. It returns true only after
// storing the entry; a refused record leaves an existing entry untouched, for
// pruneOldPeersTolmAgentMetrics to judge by age.
bool Directory::admitTolmAgentMetrics(const std::string& id, std::span<const uint8_t> value) {
  auto envelope = unmarshalEnvelopeObject(value);
  if (!envelope) {
    log().errorf("Error when unmarshalling envelope for DHT record: %s, for peer: %s", envelope.error(), id);
    return false;
  }
  auto metrics = unmarshalTolmAgentMetricsPayload(bytesOf(envelope->payload()));
  if (!metrics) {
    log().errorf("Error when unmarshalling AgentMetricsPayload: %s, for peer: %s", metrics.error(), id);
    return false;
  }
  // Agents with another platform root API are an expected find, so they are skipped with an info
  // line instead of an error.
  if (!metrics->has_application_metrics() ||
      metrics->application_metrics().tolm_platform_root_api() != opts_.platformRootApi) {
    log().infof("Done attempting to get TolmAgentMetrics for peer: %s", id);
    return false;
  }
  // The record is signed by `id`: its payload may speak for that peer only, or one agent could
  // list others (or made-up ids) among the candidates of every upload, or pass for a super node.
  const auto& app = metrics->application_metrics();
  if (app.control_plane_node_id() != id) {
    log().errorf("Refusing TolmAgentMetrics of peer %s: they name the control plane node %q", id, app.control_plane_node_id());
    return false;
  }
  if (app.class_() == "super" && !superNodeIds_.contains(id)) {
    log().errorf("Refusing TolmAgentMetrics of peer %s: it claims the class super but is not a configured super node", id);
    return false;
  }
  log().infof("Selecting peer to TolmNetworkPeersTolmAgentMetrics (ID: %s, TOLM_PLATFORM_ROOT_API: %s)", id,
              metrics->application_metrics().tolm_platform_root_api());
  const int64_t maxAge = kMetricsRecordMaxAge.count();
  const int64_t age = ageSeconds(nowMillis() / 1000, *metrics);
  // The accepted range is -maxAge <= age < maxAge. If the limit were 60 s, ages 59 and -60 would
  // pass while 60 and -61 would be refused. The pruning uses the same bounds.
  if (age >= maxAge) {
    log().errorf("Peer TolmAgentMetrics for peer %s is too old (%ds, max: %ds)", id, age, maxAge);
    return false;
  }
  if (age < -maxAge) {
    // A snapshot from a wrong clock would otherwise keep a gone node listed.
    log().errorf("Peer TolmAgentMetrics for peer %s is dated %ds ahead of local time (max: %ds)", id, -age, maxAge);
    return false;
  }
  log().info("Peer TolmAgentMetrics is ", age, "s old for peer ", id, " Adding peer to TolmNetworkPeersTolmAgentMetrics");
  // Taken only now, so decoding and checking don't hold up readers. The new record replaces the
  // peer's earlier entry.
  std::unique_lock lock(directory_->mu);
  directory_->entries[id] = std::move(*metrics);
  return true;
}

// Returns the ids admitted in this pass; their metrics go straight into the directory. A failed
// read or refused record drops that peer alone, while a done context fails the whole call, though
// entries admitted before then stay.
base::Result<std::set<std::string>> Directory::getTolmAgentMetricsForAllPeers(const base::Context& ctx) {
  FunctionTimer timer("p2p.getTolmAgentMetricsForAllPeers");
  log().infof("Finding peers to gather TolmAgentMetrics in DHT using the rendezvoupoint");
  auto cid = stringToCid(kUploadNetworkRendezvous);
  if (!cid) return std::unexpected(cid.error());
  std::set<std::string> admitted;
  ParallelReads reads(opts_.dht, opts_.readTimeout);
  // Runs on the calling thread, not in the reads' handlers, so `admitted` needs no lock.
  auto handle = [&](std::deque<ParallelReads::Completed> done) {
    for (auto& [id, value] : done) {
      if (!value) {
        log().errorf("Error while getting record from the DHT: %s, for peer: %s", value.error(), id);
      } else if (admitTolmAgentMetrics(id, *value)) {
        admitted.insert(id);
      }
    }
  };
  auto providers = opts_.dht->FindProvidersAsync(ctx, *cid, 0);
  while (auto p = providers->next(ctx)) {
    const std::string id = p->id.toBase58();
    // The id doubles as the tag, so a result arriving in any order is still checked against the
    // peer whose key was read.
    reads.start(id, dhtRecordKey(id, kTolmAgentMetricsRecordName));
    // Takes whatever has finished between two providers, so records are admitted while the search
    // is still going on.
    handle(reads.takeCompleted());
  }
  for (auto done = reads.waitCompleted(ctx); !done.empty(); done = reads.waitCompleted(ctx)) handle(std::move(done));
  // A done context ends both loops early, so the set may be incomplete and must not pass for a
  // full result.
  if (auto e = ctx.err()) return std::unexpected(*e);
  log().infof("Done collecting TolmAgentMetrics for all discovered peers");
  return admitted;
}

void Directory::pruneOldPeersTolmAgentMetrics(const std::set<std::string>& admitted) {
  const int64_t maxAge = kMetricsRecordMaxAge.count();
  const int64_t nowSeconds = nowMillis() / 1000;
  std::unique_lock lock(directory_->mu);
  for (auto it = directory_->entries.begin(); it != directory_->entries.end();) {
    const std::string& id = it->first;
    // These entries passed the age check moments ago. Skipping them keeps a record admitted just
    // under the limit from being dropped because the search itself took a while.
    if (admitted.contains(id)) {
      ++it;
      continue;
    }
    const int64_t age = ageSeconds(nowSeconds, it->second);
    if (age >= maxAge || age < -maxAge) {
      if (age >= maxAge) {
        log().infof("Peer TolmAgentMetrics for peer %s is too old (%ds, max: %ds)", id, age, maxAge);
      } else {
        log().infof("Peer TolmAgentMetrics for peer %s is dated %ds ahead of local time (max: %ds)", id, -age, maxAge);
      }
      log().infof("Removing peer %s from TolmNetworkPeersTolmAgentMetrics", id);
      // `id` refers to the key inside this entry, so it must not be used after the erase; the log
      // lines come first for that reason.
      it = directory_->entries.erase(it);
    } else {
      log().infof("Peer TolmAgentMetrics is %ds old for peer %s", age, id);
      log().infof("Keeping peer %s in TolmNetworkPeersTolmAgentMetrics", id);
      ++it;
    }
  }
}

base::Result<std::string> Directory::getTolmNetworkMetricsForPrometheus(const base::Context& ctx) {
  FunctionTimer timer("p2p.getTolmNetworkMetricsForPrometheus");
  const int64_t t0 = nowMillis();
  auto admitted = getTolmAgentMetricsForAllPeers(ctx);
  const int64_t t1 = nowMillis();
  log().infof("AgentMetrics DHT records aggregation took: %dseconds", (t1 - t0) / 1000);
  // Pruning runs even when the search failed, so gone peers still age out. The empty set then
  // leaves age as the sole test for every entry.
  pruneOldPeersTolmAgentMetrics(admitted ? *admitted : std::set<std::string>{});
  if (!admitted) return std::unexpected(admitted.error());
  metrics::NetworkMetrics built;
  {
    // Held while the builder runs, because it works on the live map. The builder must therefore
    // not lock the directory itself; admissions wait until it returns.
    std::shared_lock lock(directory_->mu);
    if (opts_.buildNetworkMetrics) built = opts_.buildNetworkMetrics(directory_->entries, t1 - t0);
  }
  // Published before the error check, so a failed build replaces the node list too. A failed
  // search returned earlier and leaves the former list in place.
  setInternalTolmNetworkNodes(built.Nodes);
  if (built.Error) return std::unexpected(*built.Error);
  return built.PrometheusText;
}

void Directory::BuildTolmNetworkMetricsPeriodically(const base::Context& ctx) {
  Ticker ticker(clock(), opts_.buildPeriod);
  do {
    log().infof("Attempting to build Tolm Network Prometheus metrics...");
    auto text = getTolmNetworkMetricsForPrometheus(ctx);
    // A failed cycle clears the text, so figures from an earlier cycle are not served as current
    // ones.
    setTolmNetworkPrometheusMetricsString(text ? *text : std::string());
    if (!text) {
      log().errorf("Error when building Tolm Network Prometheus metrics: %s", text.error());
    } else {
      log().infof("Successfully built Tolm Network Prometheus metrics");
      auto nodes = InternalTolmNetworkNodes();
      log().infof("Assigned internal TolmNetworkNodes to: %v", nodes ? nodes->ShortDebugString() : std::string("<nil>"));
    }
  } while (ticker.wait(ctx));
}

// Publishes whatever node list the summary holds at this moment. Before one has been set this
// fails, and the periodic loop tries again at its next tick.
base::Result<void> Directory::insertTolmNetworkNodesPayloadInDht() {
  auto nodes = InternalTolmNetworkNodes();
  if (!nodes) return base::fail("TolmNetworkNodes is nil, will not insert payload");
  auto payload = tolmtypes::encodeMetricsMessage(*nodes);
  if (!payload) return std::unexpected(payload.error());
  return opts_.put(dhtRecordKey(opts_.selfId, kTolmNetworkNodesRecordName), *payload, nowMillis());
}

void Directory::InsertTolmNetworkNodesInDhtPeriodically(const base::Context& ctx) {
  Ticker ticker(clock(), opts_.summaryPeriod);
  do {
    log().infof("Attempting to insert TolmNetworkNodes in DHT...");
    if (auto r = insertTolmNetworkNodesPayloadInDht(); !r) {
      log().errorf("Error when attempting to insert TolmNetworkNodes in DHT: %s", r.error());
    } else {
      log().infof("Successfully inserted TolmNetworkNodes in DHT.");
    }
  } while (ticker.wait(ctx));
}

// Extracts the peer ids from the configured addresses, sorted and without duplicates, so a super
// node listed under several addresses is read once.
std::vector<std::string> superNodePeerIds(const std::vector<std::string>& superNodes) {
  std::set<std::string> ids;
  for (const auto& text : superNodes) {
    // A parse error is only logged here; whether the entry yields an id depends on the element
    // count below.
    if (auto parsed = mf::Multiaddr::parse(text); !parsed) log().errorf("%s", parsed.error());
    std::vector<std::string_view> elements;
    std::string_view rest = text;
    for (;;) {
      size_t slash = rest.find('/');
      elements.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // The leading slash yields an empty first element. /ip4/A/udp/P/quic-v1/p2p/ID splits into 8
    // elements and /ip4/A/tcp/P/p2p/ID into 7, which puts the id at index 7 or 6.
    const size_t expected = text.find("quic-v1") != std::string::npos ? 8 : 7;
    if (elements.size() != expected) {
      log().errorf("%s", base::Error(base::sprintf("invalid multiaddr length (Must contain %v elements)", expected)));
      // Too few elements leave nothing at the id's index, so the entry is skipped. With too many,
      // the index exists and the element there is taken.
      if (elements.size() < expected) continue;
    }
    const std::string id(elements[expected - 1]);
    if (auto decoded = mf::PeerId::parse(id); !decoded) log().errorf("%s", decoded.error());
    ids.insert(id);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

namespace {

// Turns one raw read result into a node list, shared by the single and the parallel lookup. The
// failed step is logged with the peer's id and its error is passed on.
base::Result<TolmNetworkNodes> networkNodesOf(const std::string& id, const base::Result<kad::Bytes>& value) {
  if (!value) {
    log().errorf("Error while getting record from the DHT: %s, for peer: %s", value.error(), id);
    return std::unexpected(value.error());
  }
  auto envelope = unmarshalEnvelopeObject(*value);
  if (!envelope) {
    log().errorf("Error when unmarshalling envelope for DHT record: %s, for peer: %s", envelope.error(), id);
    return std::unexpected(envelope.error());
  }
  auto nodes = unmarshalTolmNetworkNodesPayload(bytesOf(envelope->payload()));
  if (!nodes) {
    log().errorf("Error when unmarshalling TolmNetworkNodesPayload: %s, for peer: %s", nodes.error(), id);
    return std::unexpected(nodes.error());
  }
  return nodes;
}

}  // namespace

base::Result<TolmNetworkNodes> Directory::getTolmNetworkOnlineNodesInDht(const base::Context& ctx, const std::string& id) {
  log().infof("Attempting to get TolmNetworkNodes for peer: %s", id);
  // Bounds the blocking read by the read timeout while still ending with `ctx`; it has to stay in
  // scope until GetValue returns.
  base::CancelScope bounded(ctx, opts_.readTimeout);
  return networkNodesOf(id, opts_.dht->GetValue(bounded.ctx, dhtRecordKey(id, kTolmNetworkNodesRecordName)));
}

// Reads the records of all `ids` in parallel and keeps the one with the highest time stamp.
// Unreadable records are passed over. The result is null when none could be used or `ids` is
// empty; if the context ends early, it is the best of those received so far.
std::shared_ptr<TolmNetworkNodes> Directory::getFreshestTolmNetworkNodesRecord(const base::Context& ctx,
                                                                              const std::vector<std::string>& ids) {
  ParallelReads reads(opts_.dht, opts_.readTimeout);
  for (const auto& id : ids) {
    log().infof("Attempting to get TolmNetworkNodes for peer: %s", id);
    reads.start(id, dhtRecordKey(id, kTolmNetworkNodesRecordName));
  }
  std::shared_ptr<TolmNetworkNodes> best;
  for (auto done = reads.waitCompleted(ctx); !done.empty(); done = reads.waitCompleted(ctx)) {
    for (auto& [id, value] : done) {
      auto nodes = networkNodesOf(id, value);
      if (!nodes) {
        log().errorf("%s", nodes.error());
        continue;
      }
      // Of equal time stamps the first to arrive stays.
      if (!best || nodes->timestamp() > best->timestamp()) best = std::make_shared<TolmNetworkNodes>(std::move(*nodes));
    }
  }
  return best;
}

std::shared_ptr<TolmNetworkNodes> Directory::getTolmNetworkOnlineNodes(const base::Context& ctx) {
  return getFreshestTolmNetworkNodesRecord(ctx, superNodePeerIds(opts_.superNodes));
}

void Directory::GetOnlineNodesPeriodically(const base::Context& ctx) {
  Ticker ticker(clock(), opts_.onlineNodesPeriod);
  do {
    log().infof("Attempting to get tolm network online nodes statistics...");
    // On a null result the summary keeps its previous node list, so a failed round doesn't blank
    // it.
    if (auto nodes = getTolmNetworkOnlineNodes(ctx)) {
      log().infof("Successfully fetched tolm network online nodes statistics");
      setInternalTolmNetworkNodes(std::move(nodes));
    } else {
      log().errorf("Error when getting tolm network online nodes statistics (returned value is nil), check logs");
    }
  } while (ticker.wait(ctx));
}

Ticker::Ticker(base::Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock), period_(period), next_(clock.now() + period) {}

// Blocks until the next tick. False means the context is done and the caller's loop must end.
bool Ticker::wait(const base::Context& ctx) {
  const auto now = clock_.now();
  if (now < next_) {
    if (!clock_.sleepFor(ctx, next_ - now)) return false;
    // Advances from the planned tick, not from the actual wake-up, so small delays don't add up
    // over many cycles.
    next_ += period_;
  } else {
    // Overdue: the next cycle runs at once; the ticks missed meanwhile are dropped.
    next_ += period_ * ((now - next_) / period_ + 1);
  }
  // Checked on both paths, since an overdue cycle never sleeps and would otherwise miss that the
  // context is done.
  return !ctx.done();
}

}  // namespace tolm::p2p
