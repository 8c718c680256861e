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
// Thread-safety: readers of different streams run concurrently and meet only in the sinks;
// UploadReceiver's methods may be called from any thread.
#pragma once

#include <functional>
#include <memory>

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

// Reads and answers the frames of one stream until it fails (see above).
void handleStream(const base::Context& ctx, p2prpc::ByteStream& stream, const BlockSinks& sinks);

// Writes one acknowledgement with a single write; a failed write is not reported.
void sendFeedBack(const base::Context& ctx, p2prpc::ByteStream& stream, const std::string& cid,
                  const base::Result<void>& intake);

class UploadReceiver {
 public:
  explicit UploadReceiver(BlockSinks sinks) : sinks_(std::move(sinks)) {}
  ~UploadReceiver() { close(); }

  // The stream handler: starts one background reader for `stream` and returns at once.
  void handleIncompingUploadStream(std::shared_ptr<::p2p::Stream> stream);
  // The same for a stream in its blocking form.
  void serve(std::unique_ptr<p2prpc::ByteStream> stream);
  // Registers the handler for "/tolmnet/upload/1.0.0" on `host` (the receiver must outlive it:
  // remove the handler or close the host first).
  void registerOn(::p2p::Host& host);
  // Stops the readers (their streams are reset) and waits for them.
  void close();

 private:
  BlockSinks sinks_;
  std::shared_ptr<base::Workers> readers_ = std::make_shared<base::Workers>();
};

}  // namespace tolm::p2p::upload
