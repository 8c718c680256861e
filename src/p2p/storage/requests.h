// Storage requests: the publish-and-collect way of finding peers for new data.
//
// A requester builds a request (BuildStorageRequest), registers it with its cut-off, publishes
// it on the storage-request topic and, at the cut-off, takes the answers that arrived
// (getStorageRequestResponses). Answers come back over the storage RPC service
// ("ReceiveStorageRequestResponses"); one is filed only while its request is pending, strictly
// before the cut-off, only when its peer key is the peer that made the RPC call, and, for the
// class "super", only from a trusted super node (TrustedSuperNodes).
//
// Every agent answers requests from the topic (StorageRequestAnswerer), only while the node is
// "READY" and its content repository open, only for a request whose control-plane id is the
// message's signed author (anything else is dropped, before any dial, and logged), only while the
// request's "AnswerBefore" is ahead (a request past it is dropped on arrival), and only when it can
// store the announced size and reaches the requester's content node over a direct connection
// before the request's deadline, which is never later than its "AnswerBefore" nor more than
// kMaxDirectConnectionWait after the answering starts; the answer's own call gets
// kAnswerSendTimeout. Requests are answered each on a worker of its own, so that one whose
// requester is never reached delays no other.
//
// Answers under way are bounded: in all (kMaxStorageRequestsAnswered), per sender
// (kMaxStorageRequestsAnsweredPerPeer) and per source address
// (kMaxStorageRequestsAnsweredPerAddress: the remote IP of the sender's connection, or of the peer
// that passed the message on while the sender has none with us; IPv6 by /64), since identities
// cost nothing. Configured super nodes have kStorageRequestsReservedForSuperNodes answers of their
// own beyond the shared ones. When the shared answers are all taken, a request from an address
// with fewer of them than the busiest address takes the place of that address's oldest answer,
// which is cancelled: strangers on a few addresses cannot keep the others out. A message that
// finds no room is dropped and logged.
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
// The longest the answering side waits for a direct connection to a requester: requesters wait
// PeerSelectionTimeout (2 s unless configured) for answers, so a longer wait serves nobody.
inline constexpr std::chrono::seconds kMaxDirectConnectionWait{10};
// The longest the call that carries an answer may take.
inline constexpr std::chrono::seconds kAnswerSendTimeout{5};
// Requests answered at once: in all (shared), of one sender, of one source address, and the
// answers kept for configured super nodes beyond the shared ones.
inline constexpr size_t kMaxStorageRequestsAnswered = 32;
inline constexpr size_t kMaxStorageRequestsAnsweredPerPeer = 4;
inline constexpr size_t kMaxStorageRequestsAnsweredPerAddress = 8;
inline constexpr size_t kStorageRequestsReservedForSuperNodes = 8;

// Answers by peer key.
using AnswerMap = std::map<std::string, StorageRequestResponse>;

// Whether a control-plane peer may hold the class "super". A class is what a peer says of
// itself; "super" makes it a metadata holder, so it is taken only from the configured super nodes.
using SuperNodeCheck = std::function<bool(const std::string& peerId)>;
// The peer ids named by super-node multiaddress texts: the 7th "/"-separated element (the 8th for
// a "quic-v1" address) of each text with at least that many elements (the rule the directory
// uses), duplicates collapsed; nothing is logged.
std::vector<std::string> configuredSuperNodeIds(const std::vector<std::string>& superNodes);
// The super nodes this agent trusts (their multiaddress texts): the ones its control plane was
// started with, whichever road gave them (the super-node configuration of a storage or super
// node, the platform's swarm answer in contribution mode, the configuration posted to a user
// node). The control-plane start sets them before it hears any peer, and every trust test reads
// them here: storage-request answers, peer selection, the network directory, the lookup-service
// watch and the privileges of the storage RPC and upload-stream services. Empty, so that nobody
// is trusted, until a start sets them. Safe to call from any thread.
void SetTrustedSuperNodes(std::vector<std::string> superNodes);
std::vector<std::string> TrustedSuperNodes();
// True when `peerId` is one of the trusted super nodes.
bool isTrustedSuperNode(const std::string& peerId);

// The requester's tables.
struct StorageRequestTables {
  mutable std::shared_mutex mu;
  // Request ID to the requester's cut-off.
  std::map<std::string, base::WallTime> PendingStorageRequests;  // guarded by mu
  // Node kind ("Tolm", "User") to request ID to peer key to answer.
  std::map<std::string, std::map<std::string, AnswerMap>> StorageRequestAnswers{{"Tolm", {}}, {"User", {}}};  // guarded by mu
  // Who may answer as "super"; empty: isTrustedSuperNode. Set before the tables are shared.
  SuperNodeCheck superNodes;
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
  // Ends early, failing, when the context is done.
  std::function<base::Result<void>(const base::Context&, base::WallTime deadline, const std::string& peer)>
      waitForDirectConnection;
  std::function<base::Result<TolmAgentMetrics>()> snapshot;
  std::function<std::string()> nodeClass;
  std::function<std::string()> dataPlaneNodeId;
  // The source address a message is counted under (see the header comment).
  std::function<std::string(const pubsub::Received&)> sourceAddress;
  SuperNodeCheck isSuperNode;  // empty: isTrustedSuperNode
  base::Clock* clock = nullptr;  // null: the process clock
};

// The bucket of a remote address: "ip4/<address>", "ip6/<first 64 bits in hex>", or the address's
// first component for any other kind (a DNS name, say).
std::string sourceAddressOf(const mf::Multiaddr& remote);

class StorageRequestAnswerer {
 public:
  explicit StorageRequestAnswerer(AnswererOptions options);
  ~StorageRequestAnswerer();  // close()
  StorageRequestAnswerer(const StorageRequestAnswerer&) = delete;
  StorageRequestAnswerer& operator=(const StorageRequestAnswerer&) = delete;

  // The topic listener: hands the subscription's messages to dispatch() until `ctx` is done, then
  // closes the answerer.
  void handleStorageRequests1_0_0(const base::Context& ctx, pubsub::Subscription& subscription);
  // Screens one message of the topic as handleMessage does and answers it on a worker of its own.
  // False, and the message dropped (and logged), when it is not to be answered, when it finds no
  // room among the answers under way, or when the answerer is closed.
  bool dispatch(const pubsub::Received& message);
  // Cancels the answers under way and waits for their workers.
  void close();
  // One message of the topic: the checks of the listener, then the answer. Returns whether an
  // answer was sent (tests).
  bool handleMessage(const base::Context& ctx, const pubsub::Received& message);
  // Decides and sends one answer; each refusal is an error. `connected`, when given, runs once the
  // requester's control plane is reached; its failure ends the attempt.
  base::Result<void> ProcessStorageRequests1_0_0(const base::Context& ctx, const StorageRequest& request,
                                                 const std::function<base::Result<void>()>& connected = {});

 private:
  base::Clock& clock() const;
  // The checks of the listener and the decoding; the request when it is to be answered.
  std::optional<StorageRequest> screen(const pubsub::Received& message);
  // Answers under way. Each holds a shared or a reserved place; only shared places count per
  // address and may be taken over.
  struct Answer {
    mf::PeerId peer;
    std::string address;
    bool reserved = false;
    std::function<void()> cancel;
  };
  struct Slots {
    std::mutex mu;
    uint64_t next = 0;                           // guarded by mu
    std::map<uint64_t, Answer> running;          // by arrival, oldest first; guarded by mu
    size_t shared = 0, reserved = 0;             // guarded by mu
    std::map<mf::PeerId, size_t> perPeer;        // guarded by mu
    std::map<std::string, size_t> perAddress;    // shared places only; guarded by mu
    void erase(std::map<uint64_t, Answer>::iterator it);  // mu held
  };
  // Takes a place for a message of `peer` from `address`: its number, or none (logged).
  std::optional<uint64_t> admit(const mf::PeerId& peer, const std::string& address, std::function<void()> cancel);
  // Counts place `at` under `address` from now on (the sender's own, once it is connected); fails
  // when that address holds its share already.
  base::Result<void> moveTo(uint64_t at, const std::string& address);

  AnswererOptions opts_;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
  std::shared_ptr<base::Workers> workers_ = std::make_shared<base::Workers>();
};

}  // namespace tolm::p2p::storage
