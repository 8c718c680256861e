/*
 * Runs both sides of choosing peers to store data. The requester builds a request, registers its
 * ID with a cut-off time, publishes it on a topic, and collects the answers that arrive by RPC
 * until it takes them out. Registration has to come before publishing, because answers to an
 * unknown ID are dropped. On the other side StorageRequestAnswerer reads the topic, screens each
 * message, gives it one of a limited number of places, and answers on a worker after connecting to
 * the requester. The trusted super nodes, the answer tables and the places are shared between
 * threads, each group behind its own mutex.
 */
#include "src/p2p/storage/requests.h"

#include <mutex>
#include <set>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "src/config/config.h"
#include "src/config/state.h"
#include "src/crypto/symmetric.h"
#include "src/metrics/snapshot/snapshot.h"
#include "src/misc/identity/jwt.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/contentnode/contribution/contribution.h"
#include "src/contentnode/ipfs/ipfs.h"

namespace tolm::p2p::storage {
namespace {

using namespace std::chrono_literals;

base::Logger& log() {
  static base::Logger& l = base::logger("agent:p2p");
  return l;
}

// Read from the configuration on each call, so a changed setting applies to the next request
// built.
std::chrono::seconds peerSelectionTimeout() {
  return std::chrono::seconds(config::AgentConfig().PeerSelectionTimeout.value_or(config::kDefaultPeerSelectionTimeout));
}

std::string configuredClass() { return config::AgentConfig().Class.value_or(std::string(config::kDefaultClass)); }

}  // namespace

std::vector<std::string> configuredSuperNodeIds(const std::vector<std::string>& superNodes) {
  std::set<std::string> ids;
  for (const auto& text : superNodes) {
    std::vector<std::string_view> elements;
    std::string_view rest = text;
    for (;;) {
      const size_t slash = rest.find('/');
      elements.push_back(rest.substr(0, slash));
      // The element after the last slash has already been added at this point, so the break loses
      // nothing.
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    const size_t expected = text.find("quic-v1") != std::string::npos ? 8 : 7;
    // An address that is too short, or has nothing where the id belongs, is skipped without an
    // error; the other addresses still count.
    if (elements.size() < expected || elements[expected - 1].empty()) continue;
    ids.emplace(elements[expected - 1]);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

namespace {

// The ids are derived from the addresses, so both are replaced under one lock and a reader cannot
// see the ids of one list beside the addresses of another.
struct TrustedSuperNodeSet {
  std::mutex mu;
  std::vector<std::string> addrs;  // guarded by mu
  std::set<std::string> ids;       // of addrs; guarded by mu
};
TrustedSuperNodeSet& trustedSuperNodeSet() {
  static auto* t = new TrustedSuperNodeSet();  // lives for the whole process
  return *t;
}

}  // namespace

// Replaces the whole set rather than adding to it; an empty list leaves no trusted node. The ids
// are worked out first, because the list is moved from below, and this also keeps the parsing
// outside the lock.
void SetTrustedSuperNodes(std::vector<std::string> superNodes) {
  auto ids = configuredSuperNodeIds(superNodes);
  auto& t = trustedSuperNodeSet();
  std::lock_guard lock(t.mu);
  t.addrs = std::move(superNodes);
  t.ids = std::set<std::string>(ids.begin(), ids.end());
}

// Returns a copy, which stays valid when the set is replaced later.
std::vector<std::string> TrustedSuperNodes() {
  auto& t = trustedSuperNodeSet();
  std::lock_guard lock(t.mu);
  return t.addrs;
}

bool isTrustedSuperNode(const std::string& peerId) {
  auto& t = trustedSuperNodeSet();
  std::lock_guard lock(t.mu);
  return t.ids.contains(peerId);
}

StorageRequestTables& storageRequestTables() {
  static auto* t = new StorageRequestTables();  // lives for the whole process
  return *t;
}

// ---- Requester ----

base::Result<BuiltStorageRequest> BuildStorageRequest(int64_t size) {
  RequestSources sources;
  sources.snapshot = [] { return metrics::GetTolmAgentMetrics(); };
  sources.dataPlaneMaddrs = [] { return contentnode::IpfsService().GetNodePublicMaddrs(); };
  return BuildStorageRequest(size, sources);
}

// The snapshot and the addresses are gathered before the clock is read, so the time this takes
// does not shorten the window the answering peers get. A failure of either one ends the build.
base::Result<BuiltStorageRequest> BuildStorageRequest(int64_t size, const RequestSources& sources) {
  auto snapshot = sources.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  auto maddrs = sources.dataPlaneMaddrs();
  if (!maddrs) return std::unexpected(maddrs.error());
  base::Clock& clock = sources.clock ? *sources.clock : base::clock();
  // One copy of the configuration serves the class and both node ids, so they belong together even
  // if the settings change meanwhile.
  const config::AgentConfigStruct cfg = config::AgentConfig();

  const base::WallTime now = clock.now();
  const std::chrono::nanoseconds timeout = peerSelectionTimeout();
  BuiltStorageRequest out;
  StorageRequest& q = out.request;
  q.Timestamp = now;
  // With a timeout of 10 s, AnswerBefore is 10 s after now and CutOffDuration is 10000000000 ns.
  q.AnswerBefore = now + std::chrono::duration_cast<base::WallTime::duration>(timeout);
  q.ID = crypto::newUuidV4();
  q.CutOffDuration = timeout.count();
  q.Size = size;
  q.NodeClass = cfg.Class.value_or(std::string(config::kDefaultClass));
  q.ControlPlaneNodeId = cfg.ControlPlaneNodeId.value_or("");
  q.DataPlaneNodeId = cfg.DataPlaneNodeId.value_or("");
  q.DataPlaneMaddrs = *maddrs;
  q.TolmAgentMetrics = std::make_shared<TolmAgentMetrics>(std::move(*snapshot));
  // The second set of ids and addresses repeats the first, so a reader that knows just these names
  // finds the same peer.
  q.UploadPlaneNodeId = q.ControlPlaneNodeId;
  q.IpfsNodeId = q.DataPlaneNodeId;
  q.IpfsMaddrs = q.DataPlaneMaddrs;
  // The requester itself waits a fifth longer than it tells the others: with a timeout of 10 s the
  // cut-off falls 12 s after now. This leaves room for answers still on their way. The value is
  // kept beside the request and is not published.
  out.cutOff = q.AnswerBefore + std::chrono::duration_cast<base::WallTime::duration>((2 * timeout) / 10);
  return out;
}

// The request must have been registered before this call: an answer that arrives for an
// unregistered ID is thrown away. Encoding can fail on a metrics value that is not finite, and
// then nothing is published.
base::Result<void> PublishStorageRequest(const base::Context& ctx, pubsub::Topic& topic, const StorageRequest& request) {
  auto text = encodeStorageRequest(request);
  if (!text) return std::unexpected(text.error());
  log().infof("Publishing storage request (ID: %s)", request.ID);
  return topic.publish(ctx, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

// Opens the ID for answers and gives it an empty map under both kinds. Registering an ID again
// moves its cut-off and discards the answers gathered so far.
void registerStorageRequest(const std::string& id, base::WallTime cutOff, StorageRequestTables& tables) {
  std::unique_lock lock(tables.mu);
  tables.PendingStorageRequests[id] = cutOff;
  tables.StorageRequestAnswers[std::string(kTolmKind)][id] = {};
  tables.StorageRequestAnswers[std::string(kUserKind)][id] = {};
}

// Closes the request and hands over its answers, the user nodes first and the Tolm nodes second.
// Both steps happen under one lock, so an answer arriving later finds no pending entry and cannot
// fill the tables again. An unknown ID, or a second call for the same one, gives two empty maps.
std::pair<AnswerMap, AnswerMap> getStorageRequestResponses(const std::string& id, StorageRequestTables& tables) {
  std::unique_lock lock(tables.mu);
  tables.PendingStorageRequests.erase(id);
  std::pair<AnswerMap, AnswerMap> out;
  auto takeOut = [&](std::string_view kind, AnswerMap& into) {
    auto k = tables.StorageRequestAnswers.find(std::string(kind));
    if (k == tables.StorageRequestAnswers.end()) return;
    auto it = k->second.find(id);
    if (it == k->second.end()) return;
    into = std::move(it->second);
    k->second.erase(it);
  };
  takeOut(kUserKind, out.first);
  takeOut(kTolmKind, out.second);
  return out;
}

// Files an answer if it passes every check; otherwise it is logged or silently dropped, and the
// caller gets no error. The checks that need just the answer and its sender come before the table
// lock is taken.
void ReceiveStorageRequestResponses(const mf::PeerId& caller, const StorageRequestResponse& answer,
                                    StorageRequestTables& tables, base::Clock* clock) {
  const base::WallTime now = (clock ? *clock : base::clock()).now();
  const std::string& key = peerKeyOf(answer);
  log().infof("Received a StorageRequestReponse RPC from peer %s for request %s\n", caller.toBase58(), answer.ID);
  // An answer speaks for the peer that sent it: one filed under another key would let any peer
  // place others (or made-up ids) among the chosen peers.
  if (key != caller.toBase58()) {
    log().errorf("Received storage request response from peer %s under the peer key %s for request ID %s, ignoring...",
                 caller.toBase58(), key, answer.ID);
    return;
  }
  // "super" makes a metadata holder of the answering peer: only a configured super node is one.
  if (answer.NodeClass == "super" && !(tables.superNodes ? tables.superNodes(key) : isTrustedSuperNode(key))) {
    log().errorf("Refusing storage request response from peer %s for request ID %s: it claims the class super but is "
                 "not a configured super node",
                 key, answer.ID);
    return;
  }
  std::unique_lock lock(tables.mu);
  auto pending = tables.PendingStorageRequests.find(answer.ID);
  if (pending == tables.PendingStorageRequests.end()) {
    log().infof("Received storage request response at %s from peer: %s for request ID %s but peer selection for this "
                "request has already started/finished, ignoring...",
                formatRfc3339Nano(now), key, answer.ID);
    return;
  }
  // The cut-off itself is already too late: an answer is accepted strictly before it.
  if (!(now < pending->second)) {
    log().infof("Received storage request response at %s from peer: %s for request ID %s but cut-off time was %s, "
                "response came too late, ignoring...",
                formatRfc3339Nano(now), key, answer.ID, formatRfc3339Nano(pending->second));
    return;
  }
  const std::string kind = nodeKindOf(answer.NodeClass);
  // Without this an unknown class would open a table under an empty kind, which
  // getStorageRequestResponses does not look at.
  if (kind.empty()) return;
  // Keyed by peer, so a peer that answers twice replaces its earlier answer and does not count
  // double.
  tables.StorageRequestAnswers[kind][answer.ID][key] = answer;
}

// Dresses a bare metrics snapshot as an answer that no request asked for: the ID is fresh and the
// size is 0. The second value is the node kind, empty when the class has none.
std::pair<StorageRequestResponse, std::string> convertTolmAgentMetricsToStorageRequestResponse(const TolmAgentMetrics& metrics) {
  const base::WallTime now = base::clock().now();
  StorageRequestResponse a;
  a.MessageType = "StorageRequestResponse";
  a.MessageVersion = "1.0.0";
  a.Timestamp = now;
  a.ValidUntil = now + 5s;
  a.ID = crypto::newUuidV4();
  a.Size = 0;
  a.NodeClass = metrics.application_metrics().class_();
  a.ControlPlaneNodeId = metrics.application_metrics().control_plane_node_id();
  a.UploadPlaneNodeId = a.ControlPlaneNodeId;
  a.DataPlaneNodeId = metrics.application_metrics().data_plane_node_id();
  a.IpfsNodeId = a.DataPlaneNodeId;
  a.TolmAgentMetrics = std::make_shared<TolmAgentMetrics>(metrics);
  // Worked out before the return, which moves the answer and its NodeClass away.
  std::string kind = nodeKindOf(a.NodeClass);
  return {std::move(a), std::move(kind)};
}

// ---- Answering side ----

base::Result<void> SendStorageRequestResponses(const base::Context& ctx, const p2prpc::Client& client,
                                               const mf::PeerId& requester, const StorageRequestResponse& answer) {
  // Filled by the call but not looked at: the receiving method replies with an empty record of
  // this type, whatever it did with the answer.
  StorageRequestResponse reply;
  return client.call(ctx, requester, "StorageService", "ReceiveStorageRequestResponses", answer, reply,
                     p2prpc::CallOptions{.allowLimited = true});
}

// The returned method keeps a reference to the tables, so they must outlive it.
p2prpc::Method receiveStorageRequestResponsesMethod(StorageRequestTables& tables) {
  return [&tables](const base::Context&, const p2prpc::CallInfo& call, std::span<const uint8_t> arg,
                   base::msgpack::Writer& reply) -> base::Result<void> {
    auto answer = decodeRecord<StorageRequestResponse>(arg);
    if (!answer) return std::unexpected(answer.error());
    // The caller's identity is taken from the RPC connection, not from the record, which is what
    // gives the comparison with the peer key its meaning. An answer refused there still counts as
    // a successful call.
    ReceiveStorageRequestResponses(call.remotePeer, *answer, tables);
    tolmtypes::toMsgpack(reply, StorageRequestResponse{});
    return base::ok();
  };
}

// Fills every hook the caller left empty with the live service, so tests can replace them one at a
// time. The host must be set whenever self is missing or one of the defaults built on it is used.
StorageRequestAnswerer::StorageRequestAnswerer(AnswererOptions options) : opts_(std::move(options)) {
  if (!opts_.self) opts_.self = opts_.host->id();
  if (!opts_.storageStatus) opts_.storageStatus = [] { return monitoring::GetStorageStatus(); };
  if (!opts_.repoOpen) opts_.repoOpen = [] { return contentnode::IpfsRepoOpen(); };
  if (!opts_.userCanPin) opts_.userCanPin = [](int64_t size) { return contribution::UserCanPin(size); };
  if (!opts_.userJwt) opts_.userJwt = [] { return mutablelayer::CurrentUserJWT(); };
  if (!opts_.connectControlPlane) {
    auto host = opts_.host;
    // Captures the host handle rather than this, so the hook does not depend on where the answerer
    // itself lives.
    opts_.connectControlPlane = [host](const base::Context& ctx, const mf::PeerId& peer) { return host->connect(ctx, peer); };
  }
  if (!opts_.connectDataPlane) opts_.connectDataPlane = contentnode::AttemptToConnectToIpfsPeer;
  if (!opts_.waitForDirectConnection) {
    opts_.waitForDirectConnection = [](const base::Context& ctx, base::WallTime deadline, const std::string& peer) {
      return contentnode::CheckIfConnectionToPeerIsDirect(ctx, deadline, peer);
    };
  }
  if (!opts_.isSuperNode) opts_.isSuperNode = [](const std::string& id) { return isTrustedSuperNode(id); };
  if (!opts_.sourceAddress) {
    auto host = opts_.host;
    opts_.sourceAddress = [host](const pubsub::Received& m) {
      // The sender's own connection when it has one with us, else that of the peer that passed
      // the message on (which then shares its bucket with the senders it passes on).
      for (const auto* peer : {&m.from, &m.receivedFrom}) {
        for (const auto& c : host->connsToPeer(*peer)) {
          std::string address = sourceAddressOf(c->remoteAddr);
          if (!address.empty()) return address;
        }
      }
      // Senders whose address cannot be found share this one bucket, and with it one per-address
      // limit.
      return std::string("unknown");
    };
  }
  if (!opts_.snapshot) opts_.snapshot = [] { return metrics::GetTolmAgentMetrics(); };
  if (!opts_.nodeClass) opts_.nodeClass = configuredClass;
  if (!opts_.dataPlaneNodeId) opts_.dataPlaneNodeId = [] { return config::AgentConfig().DataPlaneNodeId.value_or(""); };
}

base::Clock& StorageRequestAnswerer::clock() const { return opts_.clock ? *opts_.clock : base::clock(); }

StorageRequestAnswerer::~StorageRequestAnswerer() { close(); }

// Cancels before joining, so running answers are told to stop and the join need not wait for their
// full deadlines. It runs when the message loop ends and again from the destructor.
void StorageRequestAnswerer::close() {
  if (!workers_) return;  // moved from
  workers_->cancel();
  workers_->join();
}

// Runs until the context ends or the subscription is cancelled. Any other read error is logged and
// the loop goes on. Before returning it closes the workers, so no answer is still running
// afterwards.
void StorageRequestAnswerer::handleStorageRequests1_0_0(const base::Context& ctx, pubsub::Subscription& subscription) {
  while (!ctx.done()) {
    auto message = subscription.next(ctx);
    if (!message) {
      if (ctx.done() || message.error().is(pubsub::ErrSubscriptionCancelled)) break;
      log().error("Unable to get next message in StorageRequests Pub/Sub topic: ", message.error());
      continue;
    }
    (void)dispatch(*message);
  }
  close();
}

std::string sourceAddressOf(const mf::Multiaddr& remote) {
  const auto parts = remote.components();
  if (parts.empty()) return "";
  const auto& first = parts.front();
  if (first.code() == mf::proto::kIp4) return "ip4/" + first.value();
  if (first.code() == mf::proto::kIp6 && first.rawValue().size() == 16) {
    std::string out = "ip6/";
    // Keeps the first 8 of the 16 bytes, the /64 network: 2001:db8::1 becomes
    // "ip6/20010db800000000". A host can usually pick freely among the addresses of its /64, so
    // counting single addresses would not limit it.
    for (size_t i = 0; i < 8; i++) out += base::sprintf("%02x", first.rawValue()[i]);
    return out;
  }
  return first.toString();
}

// Undoes exactly what admit counted for this entry; the caller must hold mu. Counts that reach
// zero are removed, so the maps hold just the peers and addresses with running answers.
void StorageRequestAnswerer::Slots::erase(std::map<uint64_t, Answer>::iterator it) {
  const Answer& a = it->second;
  if (--perPeer[a.peer] == 0) perPeer.erase(a.peer);
  if (a.reserved) {
    reserved--;
  } else {
    shared--;
    if (--perAddress[a.address] == 0) perAddress.erase(a.address);
  }
  // Comes last because the reference above points into this entry; the iterator is no longer valid
  // afterwards.
  running.erase(it);
}

// Finds a place for one answer and returns its number, or nothing when it is refused. The limit
// per peer applies to everyone. A super node then takes a reserved place if one is left, and
// otherwise competes like any other sender: first the limit of its address, then the shared total.
std::optional<uint64_t> StorageRequestAnswerer::admit(const mf::PeerId& peer, const std::string& address,
                                                      std::function<void()> cancel) {
  const std::string sender = peer.toBase58();
  const bool superNode = opts_.isSuperNode(sender);
  std::function<void()> preempted;
  std::optional<uint64_t> taken;
  {
    std::lock_guard lock(slots_->mu);
    auto& s = *slots_;
    // Looked up without operator[], so a refused sender leaves no zero entry behind.
    const size_t mine = s.perPeer.contains(peer) ? s.perPeer.at(peer) : 0;
    const size_t here = s.perAddress.contains(address) ? s.perAddress.at(address) : 0;
    if (mine >= kMaxStorageRequestsAnsweredPerPeer) {
      log().errorf("Dropping StorageRequest message from peer %s: %d requests of this peer are being answered already (at most %d)",
                   sender, mine, kMaxStorageRequestsAnsweredPerPeer);
      return std::nullopt;
    }
    Answer answer{peer, address, false, std::move(cancel)};
    if (superNode && s.reserved < kStorageRequestsReservedForSuperNodes) {
      answer.reserved = true;
    } else if (here >= kMaxStorageRequestsAnsweredPerAddress) {
      log().errorf("Dropping StorageRequest message from peer %s: %d requests from its address %s are being answered "
                   "already (at most %d)",
                   sender, here, address, kMaxStorageRequestsAnsweredPerAddress);
      return std::nullopt;
    } else if (s.shared >= kMaxStorageRequestsAnswered) {
      // Full: the busiest address gives up its oldest answer to an address with fewer.
      std::string busiest;
      size_t most = 0;
      for (const auto& [addr, n] : s.perAddress) {
        if (n > most) {
          most = n;
          busiest = addr;
        }
      }
      // Room is made just for an address with strictly fewer answers. With the busiest address at
      // 2, a sender whose address also has 2 is dropped, while one whose address has none gets in
      // and leaves the two at 1 each. Equal addresses thus cannot keep pushing each other out.
      if (most <= here) {
        log().errorf("Dropping StorageRequest message from peer %s: %d requests are being answered already (at most %d)",
                     sender, s.shared, kMaxStorageRequestsAnswered);
        return std::nullopt;
      }
      // Place numbers only grow and the map is ordered by them, so the first match is the oldest
      // answer. Reserved places are passed over: they are not in the shared count, and freeing one
      // would not help.
      for (auto it = s.running.begin(); it != s.running.end(); ++it) {
        if (it->second.reserved || it->second.address != busiest) continue;
        log().infof("Cancelling the answer to a StorageRequest of peer %s from %s for one of peer %s from %s", 
                    it->second.peer.toBase58(), busiest, sender, address);
        // Taken out before erase destroys the entry that holds it.
        preempted = std::move(it->second.cancel);
        s.erase(it);
        break;
      }
    }
    if (answer.reserved) {
      s.reserved++;
    } else {
      s.shared++;
      s.perAddress[address]++;
    }
    s.perPeer[peer]++;
    // Numbers are not reused. An answer that lost its place may still be winding down, and its
    // later release must not hit the entry of a newer one.
    taken = s.next++;
    s.running.emplace(*taken, std::move(answer));
  }
  // Called after the lock is released, so anything the cancellation sets off can take the same
  // mutex without a deadlock.
  if (preempted) preempted();
  return taken;
}

// Recounts a running answer under another address; the shared total stays the same. Reserved
// places are not counted by address, so nothing changes for them. It fails if the answer has lost
// its place meanwhile, which also stops that answer from going further.
base::Result<void> StorageRequestAnswerer::moveTo(uint64_t at, const std::string& address) {
  std::lock_guard lock(slots_->mu);
  auto& s = *slots_;
  auto it = s.running.find(at);
  if (it == s.running.end()) return base::fail("the answer was cancelled");
  Answer& a = it->second;
  if (a.reserved || a.address == address) return base::ok();
  const size_t here = s.perAddress.contains(address) ? s.perAddress.at(address) : 0;
  // Checked before any count is touched, so after a refusal the answer is still counted under its
  // old address and its release works out.
  if (here >= kMaxStorageRequestsAnsweredPerAddress) {
    return base::fail(base::sprintf("%d requests from the address %s of peer %s are being answered already (at most %d)", here,
                                    address, a.peer.toBase58(), kMaxStorageRequestsAnsweredPerAddress));
  }
  if (--s.perAddress[a.address] == 0) s.perAddress.erase(a.address);
  s.perAddress[address]++;
  a.address = address;
  return base::ok();
}

// Decides whether a message deserves an answer at all and returns the decoded request if so. The
// size is checked before decoding, so an oversized message costs no parsing. Nothing is dialled
// and no place is taken here.
std::optional<StorageRequest> StorageRequestAnswerer::screen(const pubsub::Received& message) {
  if (opts_.storageStatus() != monitoring::READY) return std::nullopt;
  if (message.from == *opts_.self) return std::nullopt;
  if (!opts_.repoOpen()) {
    log().errorf("IPFS Repo is closed - bypassing storage request");
    return std::nullopt;
  }
  const std::string sender = message.from.toBase58();
  log().infof("Received StorageRequest message in Pub/Sub topic from peer %s", sender);
  if (message.data.size() > kMaxStorageRequestBytes) {
    log().errorf("Dropping StorageRequest message of %d bytes from peer %s: larger than %d bytes", message.data.size(),
                 sender, kMaxStorageRequestBytes);
    return std::nullopt;
  }
  auto request = decodeStorageRequest(std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size()));
  if (!request) {
    log().error("Error when unmarshalling message from Pub/Sub topic: ", request.error());
    return std::nullopt;
  }
  // The request names whom we dial and answer: only its signed author may be named, or anyone
  // could make every agent of the network dial a peer (or addresses) of their choosing.
  if (request->controlPlanePeer() != sender) {
    log().errorf("Dropping StorageRequest (ID: %s) from peer %s: it names the control plane peer %q, not its sender",
                 request->ID, sender, request->controlPlanePeer());
    return std::nullopt;
  }
  // Its requester has stopped collecting answers: answering it would only take a worker.
  if (const base::WallTime now = clock().now(); !(now < request->AnswerBefore)) {
    log().errorf("Dropping StorageRequest (ID: %s) from peer %s: its AnswerBefore time (%s) is past the current time (%s)",
                 request->ID, sender, formatRfc3339Nano(request->AnswerBefore), formatRfc3339Nano(now));
    return std::nullopt;
  }
  // Moves the request out of the decoding result, which is not used again.
  return std::move(*request);
}

// Screens the message, takes a place and hands the answer to a worker; returns whether the worker
// was started, not whether the answer succeeded.
bool StorageRequestAnswerer::dispatch(const pubsub::Received& message) {
  if (message.from == *opts_.self) return false;
  auto request = screen(message);
  if (!request) return false;
  // Derived from the workers' context, so close() stops every answer, while the cancel function
  // handed to admit stops this one alone.
  auto [answerCtx, cancel] = base::withCancel(workers_->context());
  auto place = admit(message.from, opts_.sourceAddress(message), cancel);
  if (!place) return false;
  // Looks the number up again before erasing, so it does nothing for an answer that admit has
  // already pushed out. It holds its own copy of slots_ and not a reference to the member.
  auto release = [slots = slots_, at = *place] {
    std::lock_guard lock(slots->mu);
    if (auto it = slots->running.find(at); it != slots->running.end()) slots->erase(it);
  };
  const std::string sender = message.from.toBase58();
  // The message and the request go into the worker by copy or move, because this function may
  // return before the worker runs.
  const bool started = workers_->spawn([this, message, sender, q = std::move(*request), release, answerCtx, cancel,
                                        at = *place](const base::Context&) {
    log().infof("Processing storage request message from peer %s, (ID: %s)", sender, q.ID);
    // A sender that had no connection with us was counted under the address of the peer that
    // passed its message on: once reached, it counts under its own.
    auto connected = [&] { return moveTo(at, opts_.sourceAddress(message)); };
    if (auto r = ProcessStorageRequests1_0_0(answerCtx, q, connected); !r) {
      log().errorf("Failed to successfully answer StorageRequest (id: %s): %s", q.ID, r.error());
    } else {
      log().infof("Sucessfully answered StorageRequest (ID: %s)!", q.ID);
    }
    cancel();
    // The place is given back on success and failure alike, after the processing has ended.
    release();
  });
  // When spawning is refused the lambda does not run, so the place has to be given back here or it
  // would stay taken.
  if (!started) {
    cancel();
    release();
  }
  return started;
}

// Answers in the calling thread and returns whether the answer was sent. It takes no place, so the
// limits of admit do not apply, and it passes no callback to recount an address.
bool StorageRequestAnswerer::handleMessage(const base::Context& ctx, const pubsub::Received& message) {
  auto request = screen(message);
  if (!request) return false;
  log().infof("Processing storage request message from peer %s, (ID: %s)", message.from.toBase58(), request->ID);
  if (auto r = ProcessStorageRequests1_0_0(ctx, *request); !r) {
    log().errorf("Failed to successfully answer StorageRequest (id: %s): %s", request->ID, r.error());
    return false;
  }
  log().infof("Sucessfully answered StorageRequest (ID: %s)!", request->ID);
  return true;
}

// Does the work in order of cost: the token, the time and the storage room are checked locally
// before any peer is dialled. Then it connects to the control plane, connects to the data plane,
// waits for a direct connection and sends the answer. The first step that fails ends it, and the
// requester is sent nothing.
base::Result<void> StorageRequestAnswerer::ProcessStorageRequests1_0_0(const base::Context& ctx, const StorageRequest& q,
                                                                       const std::function<base::Result<void>()>& connected) {
  const std::string nodeClass = opts_.nodeClass();
  if (!config::isTolmNodeClass(nodeClass)) {
    auto expiry = misc::GetTokenExpiry(opts_.userJwt());
    if (!expiry) {
      log().error("could not retrieve the token expiry - ", expiry.error());
      return std::unexpected(expiry.error());
    }
    // Nodes outside the Tolm classes need a user token good for at least another hour: one with 59
    // minutes left is refused, one with exactly an hour passes.
    if (*expiry < clock().now() + 1h) {
      log().error("JWT would expire at ", formatRfc3339Nano(*expiry));
      return base::fail(base::sprintf("JWT would expire at %v", formatRfc3339Nano(*expiry)));
    }
  }

  // Nothing is done for a requester that no longer collects answers, and nothing lasts past its
  // "AnswerBefore" (nor longer than kMaxDirectConnectionWait, whatever the request says).
  const base::WallTime begun = clock().now();
  if (!(begun < q.AnswerBefore)) {
    return base::fail(base::sprintf("did not answer StorageRequest (ID: %s) as AnswerBefore time (%s) is past the current time (%s)",
                                    q.ID, formatRfc3339Nano(q.AnswerBefore), formatRfc3339Nano(begun)));
  }
  // The outer time limit, fixed once at the start. If the request allows 3 minutes but
  // kMaxDirectConnectionWait is shorter, the shorter one wins.
  const base::WallTime latest = std::min(q.AnswerBefore, begun + kMaxDirectConnectionWait);
  // The time left until then, measured anew on each call and held at zero once it has passed, so
  // no negative timeout is handed on.
  auto untilLatest = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(latest - clock().now(), base::WallTime::duration::zero()));
  };

  log().infof("Processing storage request %s, checking for local contribution...", q.ID);
  // A negative size is refused before the contribution check, which therefore sees sizes of zero
  // or more.
  if (q.Size < 0 || !opts_.userCanPin(q.Size)) return base::fail(base::sprintf("no available contribution to store %d bytes", q.Size));
  log().infof("Processing storage request %s, checking for local contribution done!", q.ID);

  const std::string& cpPeer = q.controlPlanePeer();
  auto requester = mf::PeerId::parse(cpPeer);
  if (!requester) return std::unexpected(requester.error());
  log().infof("Processing storage request %s, connecting to control plane peer %s...", q.ID, cpPeer);
  {
    // The scope ends with this block, so the time limit covers the dialling and does not carry
    // over to the later steps.
    base::CancelScope connecting(ctx, untilLatest());
    if (auto c = opts_.connectControlPlane(connecting.ctx, *requester); !c) return std::unexpected(c.error());
  }
  // Has to follow the dial: the sender's own connection exists by now, so its real address can be
  // counted. A refusal ends the answer before the data plane is contacted.
  if (connected) {
    if (auto c = connected(); !c) return std::unexpected(c.error());
  }
  log().infof("Processing storage request %s, connecting to control plane peer %s done!", q.ID, cpPeer);

  const std::string& dpPeer = q.dataPlanePeer();
  const std::vector<std::string>& dpAddrs = q.dataPlaneMaddrs();
  log().infof("Processing storage request %s, launching tentative connection to IPFS peer using mAddrs: %v...", q.ID, dpAddrs);
  if (auto c = opts_.connectDataPlane(dpPeer, dpAddrs); !c) {
    return base::fail(base::sprintf("error when attempting to connect to the IPFS peer: %s", c.error()));
  }
  log().infof("Processing storage request %s, launching tentative connection to IPFS peer done!", q.ID);

  const base::WallTime start = clock().now();
  // Without a CutOffDuration the requester's own window is used: a Timestamp of 12:00:00 and an
  // AnswerBefore of 12:00:10 give 10 s.
  std::chrono::nanoseconds wait = q.CutOffDuration != 0 ? std::chrono::nanoseconds(q.CutOffDuration)
                                                        : std::chrono::duration_cast<std::chrono::nanoseconds>(q.AnswerBefore - q.Timestamp);
  // Capped before it is added to the start time, because a huge duration from the request could
  // overflow the sum.
  if (wait > kMaxDirectConnectionWait) wait = kMaxDirectConnectionWait;
  // Dialling has already used up part of the time, so the wait may not reach past the limit set at
  // the start. A negative CutOffDuration puts the deadline before the start, and the check after
  // the wait then refuses the request.
  const base::WallTime deadline = std::min(start + std::chrono::duration_cast<base::WallTime::duration>(wait), latest);

  log().infof("Processing storage request %s, checking that at least one of the connection to the IPFS peer is direct...", q.ID);
  if (auto d = opts_.waitForDirectConnection(ctx, deadline, dpPeer); !d) return std::unexpected(d.error());
  log().infof("Processing storage request %s, checking that at least one of the connection to the IPFS peer is direct done!", q.ID);

  const base::WallTime now = clock().now();
  if (deadline < now) {
    return base::fail(base::sprintf("did not answer StorageRequest (ID: %s) as AnswerBefore time (%s) is past the current time (%s)",
                                    q.ID, formatRfc3339Nano(deadline), formatRfc3339Nano(now)));
  }
  // Taken after the waiting, so the answer carries current metrics and requests that failed
  // earlier cost no snapshot.
  auto snapshot = opts_.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());

  StorageRequestResponse a;
  a.MessageType = "StorageRequestResponse";
  a.MessageVersion = "1.0.0";
  a.Timestamp = now;
  a.ValidUntil = now + 5s;
  // Repeats the ID of the request, by which the requester finds the pending entry.
  a.ID = q.ID;
  a.Size = q.Size;
  a.NodeClass = nodeClass;
  // Must be this node's own id: the requester drops an answer whose peer key differs from the peer
  // that sent it.
  a.ControlPlaneNodeId = opts_.self->toBase58();
  a.DataPlaneNodeId = opts_.dataPlaneNodeId();
  a.TolmAgentMetrics = std::make_shared<TolmAgentMetrics>(std::move(*snapshot));
  a.UploadPlaneNodeId = a.ControlPlaneNodeId;
  a.IpfsNodeId = a.DataPlaneNodeId;

  // Sending has its own time limit, separate from the deadline above, but it still stops when the
  // answer's context is cancelled.
  base::CancelScope call(ctx, kAnswerSendTimeout);
  return SendStorageRequestResponses(call.ctx, *opts_.client, *requester, a);
}

}  // namespace tolm::p2p::storage
