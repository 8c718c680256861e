// Block intake: the storing side of block transfers between agents.
//
// A block pushed by another agent (an upload-stream frame or the "PutBlock" RPC) is taken only
// while the node-wide status is "READY", the node's contribution has room for it, fewer than
// 8000 blocks wait to be pinned, its content id decodes and its bytes match the id's multihash.
// It is then written to the intake directory (one file per block, named by the id's canonical
// text, mode 0600, written under a temporary name, synced and renamed), queued, and its back
// pointer registered when it carries one; only then is the intake acknowledged. 32 pin workers
// move queued blocks into the content node's "/pin" area, report their sizes to the contribution
// and delete the files. Files left from an earlier run are queued again at start (temporary
// leftovers are removed).
//
// A block to forward ("ProxyBlock", or a proxy frame) is checked the same way, refused when its
// destination is this node itself, kept in "/proxy" (the intake succeeds only once it is stored
// there) and handed to the destination's "PutBlock" in the background. Forwards are bounded in
// number and bytes, in all, for each peer and each source address that asked for them and for
// each destination and each destination address (a peer may name any destination, its own
// silent identities too), and each within 60 s; a destination that does not take the forward's
// stream within 5 s, takes none of the block's bytes for 5 s, or does not begin to answer 5 s
// after it had them all, has proven silent and its forward ends then, freeing its slot. The forward holds the block once, encoded as the
// call's argument. The block leaves "/proxy" when its forward ends, whether it reached the
// destination or failed: nothing else would ever free that space.
//
// Refusals and pin failures come in bursts (a full disk refuses every block, a content node that
// fails refuses every worker): each cause is logged once, with the cause, and the repeats of a
// burst are counted into the next line of the same cause.
//
// Heal requests record each non-shard block in "CidToRepairBucket".
//
// Thread-safety: every method may be called from any number of threads at once. The back
// pointer registrations run one at a time under the registration lock; GCStats has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/workers.h"
#include "lib/p2prpc/rpc.h"
#include "src/database/repository.h"
#include "src/metrics/pin_queue.h"
#include "src/p2p/storage/records.h"

namespace tolm::p2p::intake {

using storage::CidDesc;
using storage::PinProxyArgs;
using storage::PinReqArgs;
using storage::StoreArgs;

inline const base::Error ErrNotReady = base::Error::sentinel("environment is not ready yet");
inline const base::Error ErrTooManyForwards = base::Error::sentinel("too many blocks being forwarded");
inline const base::Error ErrForwardToSelf = base::Error::sentinel("the destination of the proxied block is this node");

inline constexpr size_t kPinQueueCapacity = 8192;
inline constexpr size_t kPinQueueRefusal = 8000;
inline constexpr int kPinWorkers = 32;
inline constexpr int kGcBuckets = 10;
inline constexpr std::string_view kRepairBucket = "CidToRepairBucket";
// Prefix of an intake file being written; never the start of a content id's text.
inline constexpr std::string_view kTemporaryPrefix = ".tmp-";

// The garbage-collection counters. `FreedCIDs` stays 0: nothing frees blocks here.
struct GCStatsRecord {
  int64_t MonitoredCIDs = 0;
  int64_t MonitoredBackPointers = 0;
  int64_t FreedCIDs = 0;
};
// "{MonitoredCIDs:1 MonitoredBackPointers:2 FreedCIDs:0}"
std::string toString(const GCStatsRecord& s);

struct IntakeOptions {
  std::string dir;                            // the intake directory (made 0700 when missing)
  std::shared_ptr<p2prpc::Client> rpcClient;  // forwards of proxied blocks
  size_t queueCapacity = kPinQueueCapacity;
  size_t queueRefusal = kPinQueueRefusal;
  int pinWorkers = kPinWorkers;
  size_t maxForwards = 32;
  size_t maxForwardsPerSource = 16;      // an uploader has up to 16 frames in flight on a stream
  size_t maxForwardsPerDestination = 4;
  // Identities cost nothing: the forwards asked for from one source address, and those to the
  // destinations at one address, are bounded too (an address without a key counts by peer alone).
  size_t maxForwardsPerSourceAddress = 16;
  size_t maxForwardsPerDestinationAddress = 8;
  size_t maxForwardBytes = size_t(128) << 20;
  size_t maxForwardBytesPerSource = size_t(32) << 20;
  std::chrono::nanoseconds forwardTimeout{std::chrono::seconds(60)};
  // A destination must take the forward's stream, keep taking its bytes and begin its answer
  // within these, or it has proven silent and its slot is freed.
  std::chrono::milliseconds forwardOpenTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds forwardStallTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds forwardAnswerTimeout{std::chrono::seconds(5)};
  // The address key (mf::sourceAddressKey) at which a destination is reached; "" or none: unknown.
  std::function<std::string(const mf::PeerId&)> destinationAddress;
  // How long the repeats of one refusal or failure are folded into one log line.
  std::chrono::milliseconds logBurst{std::chrono::seconds(30)};
  std::chrono::nanoseconds gcStatsPeriod{std::chrono::seconds(10)};
  // What intake needs of the rest of the agent; each empty function is the real one.
  std::function<std::string()> storageStatus;
  std::function<bool(int64_t)> userCanPin;
  // The node's own control-plane peer id (base58); the real one is the configured id.
  std::function<std::string()> selfId;
  // Hands a pinned block's size to the contribution (waits until taken); false when `ctx` ends.
  std::function<bool(const base::Context&, int64_t)> reportPinned;
  std::function<base::Result<database::RegisterResult>(const std::string& cid, const std::string& mptr,
                                                      const std::string& hashCid)>
      registerBackPointer;
  std::function<base::Result<void>(std::string_view bucket, std::string_view key, std::string_view value)> kvPut;
  // Takes a block to repair without waiting; none: the descriptor is only recorded.
  std::function<void(const CidDesc&)> repairHandOver;
  base::Clock* clock = nullptr;  // null: the process clock
};

class BlockIntake {
 public:
  explicit BlockIntake(IntakeOptions options);
  ~BlockIntake();  // close()
  BlockIntake(const BlockIntake&) = delete;
  BlockIntake& operator=(const BlockIntake&) = delete;

  // Intake of a block to keep; the error says why it was refused.
  base::Result<void> putBlock(bool fromRpc, const PinReqArgs& request);
  // Intake of a block to forward, asked for by `from` (none: counted as one unknown peer) at
  // `fromAddress` (its address key; "": unknown); succeeds once the block is in "/proxy" and its
  // forward has started.
  base::Result<void> ProxyBlock(bool fromRpc, const PinProxyArgs& request, const std::optional<mf::PeerId>& from = std::nullopt,
                                const std::string& fromAddress = "");
  // Heal intake; never fails.
  base::Result<void> Heal(const StoreArgs& request);

  // Creates the intake directory and starts the pin workers, then queues the files left in the
  // directory (in file-name order). Fails, starting nothing, when the directory cannot be made.
  base::Result<void> start();
  // Waits (every 50 ms) until the node is "READY", then starts the 10-second statistics line.
  // Returns at once when `ctx` ends first.
  void InitGarbageCollectionFeature(const base::Context& ctx);

  // Registers a back pointer under the registration lock and counts what it created.
  base::Result<void> AddOrUpdateGCBackPointer(const std::string& cid, const std::string& mptr, const std::string& hashCid);

  // The process-wide pin queue, made anew by this intake (its counts feed the node's metrics).
  metrics::CidToPinHandler& queue() { return *queue_; }
  GCStatsRecord gcStats() const;
  size_t activeForwards() const { return forwards_.load(); }
  // Bytes held by running forwards.
  size_t forwardBytes() const;
  const std::string& dir() const { return opts_.dir; }

  // Stops the workers and forwards and waits for them.
  void close();

 private:
  void ipfsAddAndPinWorker(const base::Context& ctx);
  // The intake directory's block files in file-name order; removes temporary leftovers.
  base::Result<std::vector<std::string>> listLeftovers();
  void pushGCStats(const base::Context& ctx);
  struct ForwardSlot;
  // Who a forward is for: the asking peer and its address, the destination and its address.
  struct ForwardEnds {
    std::string source, sourceAddress;
    mf::PeerId destination;
    std::string destinationAddress;
  };
  // A slot for one forward of `bytes`, or the refusal.
  base::Result<std::shared_ptr<ForwardSlot>> takeForwardSlot(const ForwardEnds& ends, size_t bytes, std::string& why);
  void forward(const base::Context& ctx, const CidDesc& desc, std::vector<uint8_t> arg, mf::PeerId destination, bool fromRpc);
  // Logs `line` (with its cause) unless a line of the same `key` went out within the log burst;
  // the lines held back are counted into the next one.
  void logBurst(const std::string& key, const std::string& line);
  base::Clock& clock() const;

  IntakeOptions opts_;
  std::shared_ptr<metrics::CidToPinHandler> queue_;
  std::mutex registrationMu_;  // serializes back-pointer registrations
  mutable std::mutex statsMu_;
  GCStatsRecord stats_;  // guarded by statsMu_
  std::atomic<size_t> forwards_{0};
  mutable std::mutex forwardsMu_;
  size_t forwardBytes_ = 0;                                 // guarded by forwardsMu_
  std::map<std::string, std::pair<size_t, size_t>> bySource_;  // forwards and bytes; guarded by forwardsMu_
  std::map<mf::PeerId, size_t> byDestination_;                 // guarded by forwardsMu_
  std::map<std::string, size_t> bySourceAddress_, byDestinationAddress_;  // keyed addresses only; guarded by forwardsMu_
  struct Burst {
    std::chrono::steady_clock::time_point last;
    size_t held = 0;
  };
  std::mutex burstMu_;
  std::map<std::string, Burst> bursts_;  // guarded by burstMu_
  std::shared_ptr<base::Workers> workers_ = std::make_shared<base::Workers>();
};

// Deletes every file of `dir` (the outgoing-block directory); a failed deletion is logged and
// the others still go. Fails only when `dir` cannot be listed.
base::Result<void> cleanUpTmpBlockStorage(const std::string& dir);

}  // namespace tolm::p2p::intake
