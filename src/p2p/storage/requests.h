// Storage requests: the publish-and-collect way of finding peers for new data.
//
// A requester builds a request (BuildStorageRequest), registers it with its cut-off, publishes
// it on the storage-request topic and, at the cut-off, takes the answers that arrived
// (getStorageRequestResponses). Answers come back over the storage RPC service
// ("ReceiveStorageRequestResponses"); one is filed only while its request is pending, strictly
// before the cut-off, and only when its peer key is the peer that made the RPC call.
//
// Every agent answers requests from the topic (StorageRequestAnswerer), only while the node is
// "READY" and its content repository open, only for a request whose control-plane id is the
// message's signed author (anything else is dropped, before any dial, and logged), and only when
// it can store the announced size and reaches the requester's content node over a direct
// connection before the request's deadline (at most 60 s after it starts answering). Requests are
// answered each on a worker of its own, so that one whose requester is never reached delays no
// other; at most kMaxStorageRequestsAnswered are answered at once, and at most
// kMaxStorageRequestsAnsweredPerPeer of one sender: a message beyond either bound is dropped and
// logged.
//
// The requester's two tables share one read-write lock, held exclusively for each registration,
// filing and taking and never across a network call. Every function is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/workers.h"
#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/rpc.h"
#include "lib/pubsub/router.h"
#include "src/p2p/storage/records.h"

namespace tolm::p2p::storage {

inline constexpr std::string_view kTolmKind = "Tolm";
inline constexpr std::string_view kUserKind = "User";
// The longest the answering side waits for a direct connection to a requester.
inline constexpr std::chrono::seconds kMaxDirectConnectionWait{60};
// Requests answered at once, in all and of one sender.
inline constexpr size_t kMaxStorageRequestsAnswered = 32;
inline constexpr size_t kMaxStorageRequestsAnsweredPerPeer = 4;

// Answers by peer key.
using AnswerMap = std::map<std::string, StorageRequestResponse>;

// The requester's tables.
struct StorageRequestTables {
  mutable std::shared_mutex mu;
  // Request ID to the requester's cut-off.
  std::map<std::string, base::WallTime> PendingStorageRequests;  // guarded by mu
  // Node kind ("Tolm", "User") to request ID to peer key to answer.
  std::map<std::string, std::map<std::string, AnswerMap>> StorageRequestAnswers{{"Tolm", {}}, {"User", {}}};  // guarded by mu
};
// The process-wide tables.
StorageRequestTables& storageRequestTables();

// ---- Requester ----

struct BuiltStorageRequest {
  StorageRequest request;
  base::WallTime cutOff;  // AnswerBefore + 20 % of the timeout
};

// What a request is built from; BuildStorageRequest takes them from the live process.
struct RequestSources {
  std::function<base::Result<TolmAgentMetrics>()> snapshot;
  std::function<base::Result<std::vector<std::string>>()> dataPlaneMaddrs;
  base::Clock* clock = nullptr;  // null: the process clock
};

// A new request for `size` bytes: timestamped now, answerable for PeerSelectionTimeout seconds,
// a fresh UUID, the node's class and ids. Fails with the snapshot's or the addresses' error.
base::Result<BuiltStorageRequest> BuildStorageRequest(int64_t size);
base::Result<BuiltStorageRequest> BuildStorageRequest(int64_t size, const RequestSources& sources);

// Encodes and publishes the request on `topic`; returns the publication's error.
base::Result<void> PublishStorageRequest(const base::Context& ctx, pubsub::Topic& topic, const StorageRequest& request);

// Records the pending request and its empty collections under both kinds.
void registerStorageRequest(const std::string& id, base::WallTime cutOff, StorageRequestTables& tables = storageRequestTables());

// Ends the collection of `id` and returns its answers: (User answers, Tolm answers). Answers
// arriving afterwards are refused as too late.
std::pair<AnswerMap, AnswerMap> getStorageRequestResponses(const std::string& id,
                                                           StorageRequestTables& tables = storageRequestTables());

// Files one answer received over RPC from `caller`, now by `clock` (see the header comment for
// which answers are kept). Never fails.
void ReceiveStorageRequestResponses(const mf::PeerId& caller, const StorageRequestResponse& answer,
                                    StorageRequestTables& tables = storageRequestTables(), base::Clock* clock = nullptr);

// An answer made from a directory entry: fresh UUID, Size 0, the class and ids of the metrics,
// a copy of them; with the node kind of the class (empty for a class without one).
std::pair<StorageRequestResponse, std::string> convertTolmAgentMetricsToStorageRequestResponse(const TolmAgentMetrics& metrics);

// ---- Answering side ----

// Calls "ReceiveStorageRequestResponses" on the requester, allowing a relayed connection.
// The RPC method "ReceiveStorageRequestResponses": files the answer in `tables` as sent by the
// caller, and replies with an empty answer.
p2prpc::Method receiveStorageRequestResponsesMethod(StorageRequestTables& tables = storageRequestTables());

base::Result<void> SendStorageRequestResponses(const base::Context& ctx, const p2prpc::Client& client,
                                               const mf::PeerId& requester, const StorageRequestResponse& answer);

struct AnswererOptions {
  std::shared_ptr<::p2p::Host> host;        // the control-plane host
  std::optional<mf::PeerId> self;           // the own control-plane id; unset: the host's
  std::shared_ptr<p2prpc::Client> client;   // the storage RPC client
  // What answering needs of the rest of the agent; each empty function is the real one.
  std::function<std::string()> storageStatus;
  std::function<bool()> repoOpen;
  std::function<bool(int64_t)> userCanPin;
  std::function<std::string()> userJwt;
  std::function<base::Result<void>(const base::Context&, const mf::PeerId&)> connectControlPlane;
  std::function<base::Result<void>(const std::string& peer, const std::vector<std::string>& maddrs)> connectDataPlane;
  std::function<base::Result<void>(base::WallTime deadline, const std::string& peer)> waitForDirectConnection;
  std::function<base::Result<TolmAgentMetrics>()> snapshot;
  std::function<std::string()> nodeClass;
  std::function<std::string()> dataPlaneNodeId;
  base::Clock* clock = nullptr;  // null: the process clock
};

class StorageRequestAnswerer {
 public:
  explicit StorageRequestAnswerer(AnswererOptions options);
  ~StorageRequestAnswerer();  // close()
  StorageRequestAnswerer(const StorageRequestAnswerer&) = delete;
  StorageRequestAnswerer& operator=(const StorageRequestAnswerer&) = delete;

  // The topic listener: hands the subscription's messages to dispatch() until `ctx` is done, then
  // closes the answerer.
  void handleStorageRequests1_0_0(const base::Context& ctx, pubsub::Subscription& subscription);
  // Answers one message of the topic on a worker of its own (handleMessage). False, and the
  // message dropped and logged, when the bounds of answers at once are reached or the answerer
  // is closed.
  bool dispatch(const pubsub::Received& message);
  // Cancels the answers under way and waits for their workers.
  void close();
  // One message of the topic: the checks of the listener, then the answer. Returns whether an
  // answer was sent (tests).
  bool handleMessage(const base::Context& ctx, const pubsub::Received& message);
  // Decides and sends one answer; each refusal is an error.
  base::Result<void> ProcessStorageRequests1_0_0(const base::Context& ctx, const StorageRequest& request);

 private:
  base::Clock& clock() const;
  // Answers under way, in all and by sender.
  struct Slots {
    std::mutex mu;
    size_t total = 0;                      // guarded by mu
    std::map<mf::PeerId, size_t> perPeer;  // guarded by mu
  };

  AnswererOptions opts_;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
  std::shared_ptr<base::Workers> workers_ = std::make_shared<base::Workers>();
};

}  // namespace tolm::p2p::storage
