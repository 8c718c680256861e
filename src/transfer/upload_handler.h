// Shard dissemination of one upload: an UploadHandler owns one upload worker per data-shard peer,
// each pushing blocks over one long-lived upload stream to its peer. A chunk's shards and chunk
// DAG become upload jobs handed to the workers its placement names (assignShards); the chunk then
// waits until every block has been acknowledged once (waitForShardsToUpload). A failed job moves,
// with every other job of the failing worker, to healthy peers picked from a random start, and
// the failing peer leaves the upload; fewer than 4 data-shard or metadata peers left is
// ErrNotEnoughPeers.
//
// A worker keeps at most 16 blocks in flight; an acknowledgement completes the oldest block in
// flight with its content id (older ones, which the in-order receiver will never answer, are
// reported failed), empties a shard's own file in the outgoing-block directory (an empty file
// marks a delivered shard) and feeds the peer's speed. A worker whose queue runs dry, once its
// peer has acknowledged a block, takes work over from slower workers through the handler's
// backlog and sends it as a PROXY frame through its own peer. A block whose chunk's wait has
// returned (placed without it, or failed and to be cut again) is dropped unsent by whichever
// worker takes it from a queue.
//
// Threads: every worker runs its main loop, its acknowledgement reader and its 5-second monitor;
// all are joined when the handler is closed (CloseUploaderHandler, or its destruction). Several
// chunk activities may call assignShards and waitForShardsToUpload at once. Lock order:
// peersMutex_, iterablePeerIdsMutex_, a worker's own locks, statusMutex_. No queue is waited on
// while peersMutex_ is held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/multiformats/peer_id.h"
#include "lib/p2prpc/stream.h"
#include "src/transfer/upload_queue.h"
#include "src/tolmtypes/dag.h"
#include "src/tolmtypes/peers.h"

namespace tolm::transfer {

// What dissemination uses of the control plane; the agent installs the live one when it starts,
// tests install fakes. Implementations are thread-safe.
class UploadNetworkInterface {
 public:
  virtual ~UploadNetworkInterface() = default;
  // Opens the upload stream "/tolmnet/upload/1.0.0" to `peer`.
  virtual base::Result<std::shared_ptr<p2prpc::ByteStream>> OpenUploadStream(const base::Context& ctx,
                                                                             const mf::PeerId& peer) = 0;
  // Peer selection for an object of `size` bytes.
  virtual base::Result<tolmtypes::FinalPeersStruct> SelectPeers(const base::Context& ctx, int64_t size,
                                                                bool skipAdjustment) = 0;
  // Open outbound upload streams of the control plane, when known.
  virtual std::optional<int64_t> outboundUploadStreams() { return std::nullopt; }
};

// What the calls fail with while nothing is installed.
inline const base::Error ErrNoUploadNetwork = base::Error::sentinel("no control plane to upload through");

void installUploadNetwork(std::shared_ptr<UploadNetworkInterface> network);
std::shared_ptr<UploadNetworkInterface> uploadNetwork();

// How long a selection serves the uploads that start after it.
inline constexpr std::chrono::seconds SharedSelectionLife{15};

// The peer selection of the uploads that run side by side: one selection at a time, whose outcome
// every upload waiting for it takes, and which serves the uploads of objects no larger that start
// within SharedSelectionLife. `fresh` (an upload left with too few peers) always selects anew,
// and so does the first call after a peer left an upload (forgetSharedSelection). Each caller
// gets its own copy. Fails with the selection's error, or the context's while it waits.
base::Result<tolmtypes::FinalPeersStruct> sharedPeerSelection(const base::Context& ctx, int64_t size, bool fresh);
// Drops the kept selection (a peer failed an upload: the next upload selects without it).
void forgetSharedSelection();

// The outgoing-block directory: the data location followed by "/tmpStorage/".
std::string tmpBlockStorageDir();

// The files of the outgoing-block directory that chunk attempts still need, counted by content id
// (two attempts, of one upload or of two, may cut the same bytes). An attempt holds the blocks it
// wrote while its jobs travel and lets them go when it ends, placed or failed; a file goes when
// the last attempt holding it lets it go, so no upload's leftovers wait for a later success, and
// no upload removes another's files. Thread-safe.
void holdOutgoingBlocks(const std::vector<std::string>& cids);
// Lets the blocks go, removing each file nobody holds any more (also one never held).
void releaseOutgoingBlocks(const base::Context& ctx, const std::vector<std::string>& cids);
// Lets one hold of `cid` go; when it was the last and `removeWhenUnheld`, runs `remove` (which
// removes the file) under the holds' lock, so that a new holder never loses the file.
void releaseOutgoingBlock(const std::string& cid, bool removeWhenUnheld, const std::function<void()>& remove);
// Removes the files that nobody holds (what a failed write of an attempt's blocks left).
void removeUnheldOutgoingBlocks(const base::Context& ctx, const std::vector<std::string>& cids);
// How many attempts hold the block (tests).
int outgoingBlockHolds(const std::string& cid);

// The blocks of one chunk attempt, held from the moment they are known and let go when the guard
// ends.
class OutgoingBlocksGuard {
 public:
  explicit OutgoingBlocksGuard(const base::Context& ctx) : ctx_(ctx) {}
  ~OutgoingBlocksGuard() { releaseOutgoingBlocks(ctx_, cids_); }
  OutgoingBlocksGuard(const OutgoingBlocksGuard&) = delete;
  OutgoingBlocksGuard& operator=(const OutgoingBlocksGuard&) = delete;
  void hold(std::vector<std::string> cids);

 private:
  base::Context ctx_;
  std::vector<std::string> cids_;
};

// Job states.
inline constexpr uint8_t JobHanded = 0;
inline constexpr uint8_t JobFailed = 1;
inline constexpr uint8_t JobDone = 3;
inline constexpr uint8_t JobCreated = 4;

inline constexpr std::string_view CategoryDataShards = "dataShards";
inline constexpr std::string_view CategoryParityShards = "parityShards";
inline constexpr std::string_view CategoryMetadata = "metadata";

inline constexpr size_t FeedbackCapacity = 1000;
inline constexpr size_t JobQueueCapacity = 1000;
inline constexpr size_t BacklogCapacity = 1000;
inline constexpr int InflightLimit = 16;
inline constexpr size_t MinPeers = 4;

class UploadWorker;
struct UploadJob;
using JobRef = std::shared_ptr<UploadJob>;
using FeedbackQueue = BlockingQueue<JobRef>;

// One block for one peer. Shared by reference between queues, in-flight lists, the backlog and
// the feedback queue; never copied.
struct UploadJob : std::enable_shared_from_this<UploadJob> {
  UploadJob(tolmtypes::CidDesc d, std::string category, std::shared_ptr<FeedbackQueue> fb);

  std::atomic<uint8_t> status{JobCreated};
  const tolmtypes::CidDesc shardCidDesc;
  const std::string blockType;  // the category that placed it
  const std::shared_ptr<FeedbackQueue> feedback;
  std::atomic<int64_t> lastProxiedNs;  // steady-clock time of creation or last take-over

  // Not done, of an attempt still waiting for it, and taken over (or made) more than a second ago.
  bool isProxyable() const;
  // The chunk attempt it belongs to has ended (its wait returned, placed or failed): the block is
  // no longer sent, whichever queue still holds it.
  bool attemptEnded() const { return feedback && feedback->closed(); }
  void markProxied();

  std::shared_ptr<UploadWorker> assigned() const;
  std::shared_ptr<UploadWorker> actual() const;
  void setAssigned(const std::shared_ptr<UploadWorker>& w);
  void setActual(const std::shared_ptr<UploadWorker>& w);
  // Puts the job on its feedback queue unless the chunk's wait has ended (then dropped).
  void report(uint8_t newStatus, const base::Context& ctx);
  // Where the block is: a peer that acknowledged it as a PIN holds it; a PROXY acknowledgement
  // only says a proxy took it on its way (in transit).
  void notePinned(const std::string& peer);
  void noteProxied();
  std::vector<std::string> pinHolders() const;
  bool inTransit() const;
  // Forgets a transit, before the block is sent again.
  void clearTransit();
  // How many shards of its kind of its chunk one peer may hold: what the placement dealt the
  // most loaded peer (set when the job is made).
  size_t peerLimit = 1;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<UploadWorker> assigned_;  // guarded by mu_
  std::weak_ptr<UploadWorker> actual_;    // guarded by mu_
  std::vector<std::string> pinnedBy_;     // guarded by mu_
  bool inTransit_ = false;                // guarded by mu_
};

// Jobs sent and not yet acknowledged, oldest first, with when and how much was sent. Not
// synchronised: its worker guards it.
class InflightJobQueue {
 public:
  struct Entry {
    JobRef job;
    std::chrono::steady_clock::time_point sentAt;
    int64_t size = 0;
    bool pin = true;  // sent as a PIN frame to the worker's own peer (else as a PROXY frame)
  };
  void Push(Entry e) { q_.push_back(std::move(e)); }
  std::optional<Entry> Pop();
  bool IsEmpty() const { return q_.empty(); }
  size_t Len() const { return q_.size(); }
  size_t GetNumUnproxiedJobs() const;
  // The newest proxyable job, left in place.
  JobRef GetFirstUnproxiedJob() const;
  // Removes the oldest entry whose block has `cid`, and every older entry before it (into
  // `older`, oldest first). Nothing matching: nothing removed.
  std::optional<Entry> PopMatching(const std::string& cid, std::vector<Entry>& older);
  // Removes the job's entry; false when it is not there.
  bool Remove(const JobRef& job);

 private:
  std::deque<Entry> q_;
};

class UploadHandler;
struct UploadHandlerOptions;
std::shared_ptr<UploadHandler> CreateUploadHandler(const base::Context& ctx,
                                                   std::shared_ptr<tolmtypes::FinalPeersStruct> peers,
                                                   UploadHandlerOptions options);
void CloseUploaderHandler(const base::Context& ctx, UploadHandler* handler);

class UploadWorker : public std::enable_shared_from_this<UploadWorker> {
 public:
  static base::Result<std::shared_ptr<UploadWorker>> create(const std::string& peerText, UploadHandler& handler);
  ~UploadWorker();

  // Hands the job over (waiting while the queue is full, watching `ctx`); "peer is not healthy"
  // once the worker is closed.
  base::Result<void> assignUploadJob(const JobRef& job, const base::Context& ctx);
  // Makes the worker unhealthy, closes its queue and stream and stops its monitor. Idempotent;
  // does not wait for its threads (join does).
  void close();
  // Starts the main loop (and the acknowledgement reader).
  void start();
  // Waits for every thread of the worker. Never call it holding the handler's locks.
  void join();

  const std::string& peerText() const { return peerText_; }
  const mf::PeerId& peerId() const { return peerId_; }
  bool healthy() const;
  uint32_t ackedJobs() const { return ackedJobs_.load(); }
  uint32_t processedJobs() const { return processedJobs_.load(); }
  uint64_t avgUploadSpeed() const { return avgUploadSpeed_.load(); }
  size_t inflightLen() const;
  size_t queuedJobs() const { return jobQueue_.size(); }

 private:
  friend class UploadHandler;
  UploadWorker(std::string peerText, mf::PeerId peer, UploadHandler& handler);

  void work();
  void getUploadAck();
  void monitor();
  void doStreamUploadJob(const JobRef& job);
  bool takeSlot();
  void giveSlot();

  const std::string peerText_;
  const mf::PeerId peerId_;
  UploadHandler& handler_;
  base::Context ctx_;
  base::CancelFunc cancelCtx_;
  std::shared_ptr<p2prpc::ByteStream> stream_;  // set at creation, then only reset
  BlockingQueue<JobRef> jobQueue_{JobQueueCapacity};

  mutable std::mutex currentJobMux_;
  JobRef currentJob_;                                     // guarded by currentJobMux_
  std::chrono::steady_clock::time_point currentJobSince_;  // guarded by currentJobMux_

  std::atomic<uint64_t> totalUploadedData_{0};
  std::atomic<int64_t> totalUploadDurationNs_{0};
  std::atomic<uint64_t> avgUploadSpeed_{0};
  std::atomic<uint32_t> processedJobs_{0};
  std::atomic<uint32_t> ackedJobs_{0};
  std::atomic<int64_t> inflightJobs_{0};

  mutable std::mutex inflightJobsMux_;
  InflightJobQueue inflight_;  // guarded by inflightJobsMux_

  std::mutex gateMu_;
  std::condition_variable gateCv_;
  int slotsTaken_ = 0;  // guarded by gateMu_

  mutable std::mutex healthMux_;
  bool isHealthy_ = true;  // guarded by healthMux_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;  // guarded by stopMu_

  std::thread workThread_, ackThread_, monitorThread_;  // started once, joined by join()
};

// Timing knobs; the defaults are the agent's.
struct UploadHandlerOptions {
  std::chrono::nanoseconds feedbackTimeoutOne = std::chrono::seconds(10);
  std::chrono::nanoseconds feedbackTimeoutMany = std::chrono::seconds(20);
  std::chrono::nanoseconds monitorPeriod = std::chrono::seconds(5);
  std::chrono::nanoseconds idlePoll = std::chrono::milliseconds(500);
  std::chrono::nanoseconds stealTick = std::chrono::seconds(3);
};

// The progress of an upload of at most 10 chunks, advanced per acknowledged block.
struct LowChunkProgressHandler {
  std::shared_mutex LowChunkProgressMutex;
  double CurrentProgress = 0;  // guarded by LowChunkProgressMutex
  int64_t NumChunks = 0;
  int64_t Count = 0;
};
using ProgressQueue = BlockingQueue<std::map<std::string, int64_t>>;

struct AssignedShards {
  int jobs = 0;
  std::set<std::string> pending;  // content ids handed out
  std::shared_ptr<FeedbackQueue> feedback;
};

class UploadHandler {
 public:
  // `peers` is shared with the caller: purges remove peers from it (under peersMutex).
  UploadHandler(const base::Context& ctx, std::shared_ptr<tolmtypes::FinalPeersStruct> peers,
                UploadHandlerOptions options = {});
  ~UploadHandler();
  UploadHandler(const UploadHandler&) = delete;
  UploadHandler& operator=(const UploadHandler&) = delete;

  // Hands out the chunk's shards (data first, then parity, per chunk index) and one copy of each
  // chunk DAG per metadata peer. Peers without a healthy worker are skipped (logged).
  base::Result<AssignedShards> assignShards(int64_t chunk, const std::map<int64_t, std::vector<tolmtypes::CidDesc>>& shards,
                                            const std::vector<tolmtypes::CidDesc>& chunkDags);
  // Returns once every pending block is placed: a chunk DAG once acknowledged, a shard once a
  // peer acknowledged it as a PIN while holding no more shards of its kind of the chunk than the
  // placement dealt any peer, so the chunk's shards end spread over distinct peers. A shard that
  // a proxy acknowledged is only in transit: it is handed to its own peer again (or to another
  // peer without a shard of its kind). A shard pinned where its kind already stands fails the
  // chunk (to be cut again for the peers left). 10 s (one pending) or 20 s without a block placed
  // fails the chunk, and the peers whose shards were only in transit by then leave the upload.
  // Failed jobs are reassigned. Closes the feedback queue on return.
  base::Result<void> waitForShardsToUpload(int64_t chunk, int jobs, std::set<std::string> pending,
                                           const std::shared_ptr<FeedbackQueue>& feedback,
                                           ProgressQueue* progress = nullptr,
                                           LowChunkProgressHandler* holder = nullptr);
  // Removes the peer from the upload; with `checkMinimum`, ErrNotEnoughPeers when fewer than 4
  // data-shard or metadata peers remain (the peer stays removed).
  base::Result<void> purgeSelectedPeer(const std::string& peer, bool checkMinimum);
  // Stops every worker and waits for their threads. Idempotent.
  void close();

  void increaseNumberOfBlocks(int64_t n);
  void increaseNumberOfProxiedBlocks(int64_t n);
  int64_t totalNumberOfBlocks() const;
  int64_t totalNumberOfProxiedBlocks() const;
  size_t numberMetadataPeers() const;
  size_t numberDataPeers() const;
  bool alive() const;
  // A copy of the peer set, read under peersMutex.
  tolmtypes::FinalPeersStruct peersSnapshot() const;
  const base::Context& context() const { return ctx_; }
  const UploadHandlerOptions& options() const { return options_; }
  // The worker of a peer (tests and logs).
  std::shared_ptr<UploadWorker> worker(const std::string& peer) const;

 private:
  friend class UploadWorker;
  friend std::shared_ptr<UploadHandler> CreateUploadHandler(const base::Context&, std::shared_ptr<tolmtypes::FinalPeersStruct>,
                                                            UploadHandlerOptions);
  friend void CloseUploaderHandler(const base::Context&, UploadHandler*);
  // Moves one job of a busy worker to the backlog for `thief`.
  base::Result<void> prepareProxy(const UploadWorker& thief);
  // Sends a shard that is only in transit again: to its own peer, else to a healthy peer with
  // room for its kind (`onPeers`: the chunk's shards of that kind placed per peer).
  base::Result<void> placeAgain(int64_t chunk, const JobRef& job, const std::map<std::string, size_t>& onPeers);
  base::Result<void> reassign(int64_t chunk, JobRef job);
  void reportNumStreamsOutbound();

  base::Context ctx_;
  const UploadHandlerOptions options_;

  mutable std::shared_mutex peersMutex_;
  std::shared_ptr<tolmtypes::FinalPeersStruct> peers_;                 // guarded by peersMutex_
  std::map<std::string, std::shared_ptr<UploadWorker>> uploaders_;     // guarded by peersMutex_
  std::vector<std::shared_ptr<UploadWorker>> retired_;                 // guarded by peersMutex_

  mutable std::shared_mutex iterablePeerIdsMutex_;
  std::map<std::string, std::vector<std::string>> iterablePeerIds_;  // guarded by iterablePeerIdsMutex_

  BlockingQueue<JobRef> backlog_{BacklogCapacity};

  mutable std::mutex profilingMutex_;
  int64_t totalNumberOfBlocks_ = 0;         // guarded by profilingMutex_
  int64_t totalNumberOfProxiedBlocks_ = 0;  // guarded by profilingMutex_

  mutable std::mutex statusMutex_;
  bool isAlive_ = true;  // guarded by statusMutex_

  std::mutex closeMu_;  // one close at a time
};

// The handler for `peers` with a worker per data-shard peer; a peer whose stream cannot be opened
// is purged (gone from `peers` too). Never fails.
std::shared_ptr<UploadHandler> CreateUploadHandler(const base::Context& ctx,
                                                   std::shared_ptr<tolmtypes::FinalPeersStruct> peers,
                                                   UploadHandlerOptions options = {});
// Closes a handler, which may be absent or closed already (then it only logs).
void CloseUploaderHandler(const base::Context& ctx, UploadHandler* handler);

}  // namespace tolm::transfer
