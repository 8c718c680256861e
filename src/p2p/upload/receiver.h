// The receiving side of the upload stream: one reader per inbound stream, reading frames one
// after another, handing each decoded block to block intake and answering it with one
// acknowledgement (status 1 when intake took it).
//
// A reader lives as long as its stream: it ends, closing the stream, when a command cannot be
// read (the sender's end of stream included) or a frame claims more than kMaxFrameLength bytes.
// A length or payload that cannot be read, or a payload that does not decode, gets no
// acknowledgement and the reader goes on with the next command; an unknown command is skipped
// and the next 4 bytes are read as a command. Payload buffers grow as bytes arrive.
//
// No peer may hold a node's threads or memory for long: a stream whose next command does not come
// within the idle timeout, or whose frame does not arrive whole within the frame timeout, is
// closed; the payloads held at once are bounded for each peer and in all (FrameBudget: a frame
// that finds no room within the frame timeout closes its stream), and so are the streams read at
// once (a stream beyond the bounds is reset at once).
//
// Thread-safety: readers of different streams run concurrently and meet only in the sinks and
// the budget; UploadReceiver's methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "lib/base/workers.h"
#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/stream.h"
#include "src/p2p/upload/frames.h"

namespace tolm::p2p::upload {

// Where decoded blocks go (block intake, not from RPC).
struct BlockSinks {
  std::function<base::Result<void>(const PinReqArgs&)> pin;
  std::function<base::Result<void>(const PinProxyArgs&)> proxy;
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

struct ReceiverLimits {
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};  // for a stream's next command
  std::chrono::milliseconds frameTimeout{std::chrono::seconds(60)};  // for the rest of a frame
  size_t streamsPerPeer = 16;                                        // streams read at once
  size_t streams = 256;
  size_t bytesPerPeer = 2 * size_t(kMaxFrameLength);  // payloads held at once
  size_t bytes = 8 * size_t(kMaxFrameLength);
};

// Reads and answers the frames of one stream until it fails (see above); `budget` (none: no
// bound) holds the payloads of frames being read.
void handleStream(const base::Context& ctx, p2prpc::ByteStream& stream, const BlockSinks& sinks,
                  const ReceiverLimits& limits = {}, FrameBudget* budget = nullptr);

// Writes one acknowledgement with a single write; a failed write is not reported.
void sendFeedBack(const base::Context& ctx, p2prpc::ByteStream& stream, const std::string& cid,
                  const base::Result<void>& intake);

class UploadReceiver {
 public:
  explicit UploadReceiver(BlockSinks sinks, ReceiverLimits limits = {})
      : sinks_(std::move(sinks)), limits_(limits), budget_(limits.bytesPerPeer, limits.bytes) {}
  ~UploadReceiver() { close(); }

  // The stream handler: starts one background reader for `stream` and returns at once.
  void handleIncompingUploadStream(std::shared_ptr<::p2p::Stream> stream);
  // The same for a stream in its blocking form; false (and the stream reset) beyond the bounds of
  // streams read at once.
  bool serve(std::unique_ptr<p2prpc::ByteStream> stream);
  // Streams being read now.
  size_t streams() const;
  // Registers the handler for "/tolmnet/upload/1.0.0" on `host` (the receiver must outlive it:
  // remove the handler or close the host first).
  void registerOn(::p2p::Host& host);
  // Stops the readers (their streams are reset) and waits for them.
  void close();

 private:
  BlockSinks sinks_;
  ReceiverLimits limits_;
  FrameBudget budget_;
  mutable std::mutex streamsMu_;
  size_t streams_ = 0;                          // guarded by streamsMu_
  std::map<mf::PeerId, size_t> streamsByPeer_;  // guarded by streamsMu_
  std::shared_ptr<base::Workers> readers_ = std::make_shared<base::Workers>();
};

}  // namespace tolm::p2p::upload
