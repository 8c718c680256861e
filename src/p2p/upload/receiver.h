// The receiving side of the upload stream: one reader per inbound stream, reading frames one
// after another, handing each decoded block to block intake and answering it with one
// acknowledgement (status 1 when intake took it).
//
// A reader lives as long as its stream: it ends, closing the stream, when a command cannot be
// read (the sender's end of stream included), a command is unknown (the stream is out of step or
// hostile: nothing on it can be trusted) or a frame claims more than kMaxFrameLength bytes. A
// length or payload that cannot be read, or a payload that does not decode, gets no
// acknowledgement and the reader goes on with the next command.
//
// No peer may hold a node's threads or memory for long, and strangers may not hold the room that
// honest uploaders need:
// - A new stream must send its first command within firstFrameTimeout, and a stream whose frames
//   were taken its next one within idleTimeout; frames that do not decode count for nothing, so
//   junk never keeps a stream open. Each frame must arrive whole within frameTimeout, its bytes
//   coming without a pause of stallTimeout.
// - The payloads held at once are bounded for each peer and in all (FrameBudget), counted as the
//   bytes arrive (in steps of kBudgetStep, each taken once its first bytes are there), never on a
//   frame's declared length: a header alone holds nothing. A frame that finds no room within its frame
//   timeout closes its stream. A stream's payload buffer is let go once it has waited a second
//   for its next frame.
// - The streams read at once are admitted per peer, per source address and in all, with bounds of
//   their own for the streams that have not yet delivered a frame and room kept for the
//   configured super nodes (p2prpc::Admission); a stream beyond them is reset at once, and the
//   oldest new stream of the busiest address is pushed out when the new ones fill their bound.
//   When all the room is held, the busiest address gives back the stream that carried the least
//   data lately (those without kUsefulUploadBytes taken in the last 30-60 s first), so a few
//   addresses that trickle tiny frames on every stream cannot lock an honest uploader out.
//
// Thread-safety: readers of different streams run concurrently and meet only in the sinks and
// the budget; UploadReceiver's methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "lib/base/workers.h"
#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/admission.h"
#include "lib/p2prpc/stream.h"
#include "src/p2p/upload/frames.h"

namespace tolm::p2p::upload {

// Where decoded blocks go (block intake, not from RPC).
struct BlockSinks {
  std::function<base::Result<void>(const PinReqArgs&)> pin;
  // `fromAddress`: the sender's address key ("": unknown).
  std::function<base::Result<void>(const PinProxyArgs&, const mf::PeerId& from, const std::string& fromAddress)> proxy;
};

// Bytes of frame payloads held at once, for each peer and in all. Thread-safe.
class FrameBudget {
 public:
  FrameBudget(size_t perPeer, size_t total) : perPeer_(perPeer), total_(total) {}
  // Waits until `bytes` more fit for `peer` and in all; false when `ctx` ends first or they can
  // never fit.
  bool acquire(const base::Context& ctx, const mf::PeerId& peer, size_t bytes);
  void release(const mf::PeerId& peer, size_t bytes);
  size_t held() const;

 private:
  const size_t perPeer_, total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;                      // guarded by mu_
  std::map<mf::PeerId, size_t> byPeer_;  // guarded by mu_
};

inline constexpr size_t kBudgetStep = 64 * 1024;
// A stream that had blocks of fewer bytes than this taken in the last 30 to 60 s carries no data
// at a useful rate: it is the first to go when all the room is held (an uploader's stream carries
// shards of a megabyte or more while its upload runs).
inline constexpr size_t kUsefulUploadBytes = 64 * 1024;

struct ReceiverLimits {
  std::chrono::milliseconds firstFrameTimeout{std::chrono::seconds(10)};  // a new stream's first command
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};        // the next command after a frame
  std::chrono::milliseconds frameTimeout{std::chrono::seconds(60)};       // the rest of a frame
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(10)};       // each step of a frame's bytes
  // Streams read at once. An uploader keeps one stream to each of its peers for every upload it
  // runs (up to 12 side by side), opened before the upload's first shard is ready: all of a peer's
  // streams may be new at once, and an address holds two such uploaders.
  p2prpc::AdmissionLimits streams{.total = kUploadStreams,
                                  .perPeer = kUploadStreamsPerPeer,
                                  .perAddress = 64,
                                  .reserved = 32,
                                  .newTotal = 64,
                                  .newPerPeer = kUploadStreamsPerPeer,
                                  .newPerAddress = 2 * kUploadStreamsPerPeer,
                                  .usefulBytes = kUsefulUploadBytes,
                                  .usefulWindow = std::chrono::seconds(30)};
  size_t bytesPerPeer = 2 * size_t(kMaxFrameLength);  // payloads held at once
  size_t bytes = 8 * size_t(kMaxFrameLength);
  // The peers that pass the per-address and new-stream bounds (the configured super nodes).
  std::function<bool(const mf::PeerId&)> privileged;
};

// The receiver's limits on an agent: the defaults, with `superNodes` (base58 peer ids) privileged.
ReceiverLimits agentReceiverLimits(const std::vector<std::string>& superNodes);

// Reads and answers the frames of one stream until it fails (see above); `budget` (none: no
// bound) holds the payloads of frames being read; `ticket`, when given, is proven at the first
// frame that decodes.
void handleStream(const base::Context& ctx, p2prpc::ByteStream& stream, const BlockSinks& sinks,
                  const ReceiverLimits& limits = {}, FrameBudget* budget = nullptr,
                  p2prpc::Admission::Ticket* ticket = nullptr);

// Writes one acknowledgement with a single write; a failed write is not reported.
void sendFeedBack(const base::Context& ctx, p2prpc::ByteStream& stream, const std::string& cid,
                  const base::Result<void>& intake);

class UploadReceiver {
 public:
  explicit UploadReceiver(BlockSinks sinks, ReceiverLimits limits = {})
      : sinks_(std::move(sinks)), limits_(std::move(limits)), budget_(limits_.bytesPerPeer, limits_.bytes),
        admission_(limits_.streams) {}
  ~UploadReceiver() { close(); }

  // The stream handler: starts one background reader for a stream in its blocking form; false
  // (and the stream reset) beyond the bounds of streams read at once. A stream pushed out later is reset.
  bool serve(std::unique_ptr<p2prpc::ByteStream> stream);
  // serve() in two steps, for a host that waits for a stream's first bytes without a thread:
  // admit() counts the stream (none, with the stream reset, beyond the bounds), start() begins
  // its reader.
  std::shared_ptr<p2prpc::Admission::Ticket> admit(const std::shared_ptr<p2prpc::ByteStream>& stream);
  bool start(std::shared_ptr<p2prpc::ByteStream> stream, std::shared_ptr<p2prpc::Admission::Ticket> ticket);
  // Streams being read now.
  size_t streams() const;
  p2prpc::Admission::Counts admissionCounts() const { return admission_.counts(); }
  const FrameBudget& budget() const { return budget_; }
  // Registers the handler for "/tolmnet/upload/1.0.0" on `host` (the receiver must outlive it:
  // remove the handler or close the host first). A stream admitted there waits for its first
  // command on the host's threads; its reader's thread starts once it begins to arrive.
  void registerOn(::p2p::Host& host);
  // Stops the readers (their streams are reset) and waits for them.
  void close();

 private:
  BlockSinks sinks_;
  ReceiverLimits limits_;
  FrameBudget budget_;
  p2prpc::Admission admission_;
  std::atomic<size_t> streams_{0};
  std::shared_ptr<base::Workers> readers_ = std::make_shared<base::Workers>();
};

}  // namespace tolm::p2p::upload
