// Reading the upload stream: a reader with a 4096-byte buffer over a byte stream, and the
// acknowledgement reader the sender's side uses. A reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/context.h"
#include "lib/p2prpc/stream.h"
#include "src/p2p/upload/frames.h"

namespace tolm::p2p::upload {

inline const base::Error ErrStreamEof = base::Error::sentinel("EOF");

class BufferedReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit BufferedReader(p2prpc::ByteStream& s) : s_(s), buf_(kBufferSize) {}

  // Fills `out` exactly; ErrStreamEof when the stream ends before the first byte,
  // "unexpected EOF" when it ends within. Returns the bytes read with the error.
  base::Result<void> readFull(const base::Context& ctx, std::span<uint8_t> out, size_t* got = nullptr);
  // Appends exactly `n` bytes to `out`, growing it as bytes arrive (never by `n` up front).
  base::Result<void> readAppend(const base::Context& ctx, std::vector<uint8_t>& out, size_t n);
  // Waits until at least one byte is buffered (nothing is consumed); ErrStreamEof at the end.
  base::Result<void> waitReadable(const base::Context& ctx);
  // Bytes up to the next zero byte (not included); at most `limit` bytes.
  base::Result<std::string> readText(const base::Context& ctx, size_t limit);

 private:
  base::Result<size_t> fill(const base::Context& ctx);

  p2prpc::ByteStream& s_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

// Reads one acknowledgement (command 2, content id, zero byte, status). A command other than 2
// or a content id over 1 KiB fails.
base::Result<Ack> readAck(const base::Context& ctx, BufferedReader& r);

}  // namespace tolm::p2p::upload
