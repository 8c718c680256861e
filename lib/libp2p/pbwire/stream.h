// Length-prefixed protobuf messages over the blocking face of a stream, as the host's streams
// offer it. A message is read byte-exactly: nothing after it is consumed, so a stream can turn
// into a relayed connection right after its last control message.
#pragma once

#include <span>

#include "lib/base/context.h"
#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::pbwire {

// read gives at least one byte, or 0 once the other side has closed its writing half; reset may
// be called from any thread and makes pending calls fail.
class BlockingStream {
 public:
  virtual ~BlockingStream() = default;
  virtual base::Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) = 0;
  virtual base::Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) = 0;
  virtual base::Result<void> closeWrite(const base::Context& ctx) = 0;
  virtual void reset() = 0;
};

// Writes one length-prefixed message.
base::Result<void> writeMessage(const base::Context& ctx, BlockingStream& s, std::span<const uint8_t> msg);
// Reads one length-prefixed message of at most `maxSize` bytes.
base::Result<Bytes> readMessage(const base::Context& ctx, BlockingStream& s, size_t maxSize);

}  // namespace p2p::pbwire
