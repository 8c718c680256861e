// The sending side of the upload stream: opening a stream to a peer within 1 second and writing
// one frame per block, each with a single write. Blocks are read from the outgoing-block
// directory (one file per block, named by its content id); an empty file is a block already
// delivered. The acknowledgements are read by the caller (readAck of stream.h).
//
// Results of StreamObjects and ProxyObjectWithStream: 0 when every frame was written; -1 when a
// block file cannot be read; -2 when it is empty; the descriptor's index when its write failed.
// The first such outcome ends the call. Thread-safe; one writer per stream at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/context.h"
#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/stream.h"
#include "src/p2p/upload/frames.h"

namespace tolm::p2p::upload {

inline constexpr std::chrono::seconds kOpenUploadStreamTimeout{1};

// Opens a stream on "/tolmnet/upload/1.0.0", over a relayed connection if need be. The host's
// opening runs in the background; after the timeout the caller gets the context's deadline error
// and a stream that opens later is closed.
base::Result<std::shared_ptr<p2prpc::ByteStream>> OpenUploadStream(const std::shared_ptr<::p2p::Host>& host,
                                                                   const mf::PeerId& peer,
                                                                   std::chrono::nanoseconds timeout = kOpenUploadStreamTimeout);

struct SendResult {
  int code = 0;
  std::optional<base::Error> error;
};

SendResult StreamObjects(const base::Context& ctx, const std::string& blockDir, const std::vector<CidDesc>& descriptors,
                         const mf::PeerId& peer, p2prpc::ByteStream& stream);
SendResult ProxyObjectWithStream(const base::Context& ctx, const std::string& blockDir,
                                 const std::vector<CidDesc>& descriptors, const mf::PeerId& proxyPeer,
                                 const mf::PeerId& destination, p2prpc::ByteStream& stream);

}  // namespace tolm::p2p::upload
