// The byte streams the RPC layer runs over, in their blocking form: one stream per call, opened
// by the client to a peer for one protocol, handed to the server by whoever accepts it (the
// libp2p host adapter, or an in-memory pipe in tests).
//
// A ByteStream is used by one thread at a time for reading and one for writing; reset() may be
// called from any thread and makes pending and later operations fail.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/multiformats/peer_id.h"

namespace p2prpc {

using base::Error;
using base::Result;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buf` (non-empty); returns 0 once the peer closed its
  // writing half and everything before was read.
  virtual Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) = 0;
  // Writes all of `data`.
  virtual Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) = 0;
  // Closes the writing half; the peer reads the end of the stream.
  virtual Result<void> closeWrite(const base::Context& ctx) = 0;
  // Aborts the stream in both directions. Idempotent.
  virtual void reset() = 0;
  // The authenticated peer at the other end.
  virtual mf::PeerId remotePeer() const = 0;
  // The source address of the stream's connection as admission keys it (admission.h); "" when
  // the stream has none.
  virtual std::string remoteAddress() const { return ""; }
};

// Opens client streams. `allowLimited` lets the stream run over a limited (relayed) connection;
// without it such connections are not used.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual Result<std::unique_ptr<ByteStream>> open(const base::Context& ctx, const mf::PeerId& peer,
                                                   const std::string& protocol, bool allowLimited) = 0;
};

// A connected pair of in-memory streams (test peers and benchmarks): what one end writes the
// other reads. `aPeer` is the peer id that end b reports as remote, and the reverse. With a
// `window`, a write waits while that many of its bytes are unread (as a stream's flow control).
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> makePipe(const mf::PeerId& aPeer,
                                                                              const mf::PeerId& bPeer, size_t window = 0);

}  // namespace p2prpc
