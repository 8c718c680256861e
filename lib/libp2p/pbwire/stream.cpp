/*
 * Reads and writes one length-prefixed message at a time on a blocking stream. The prefix is
 * fetched byte by byte, because its length is unknown until a byte without the top bit arrives and
 * a larger read could take bytes that follow the message. The body then goes into a buffer of
 * exactly the announced size.
 */
#include "lib/libp2p/pbwire/stream.h"

namespace p2p::pbwire {

namespace {

base::Result<void> readFull(const base::Context& ctx, BlockingStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.read(ctx, buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    // An end before the first prefix byte is an error too, so callers of readMessage get no
    // separate sign of an orderly end.
    if (*n == 0) return base::fail("stream ended in the middle of a message");
    got += *n;
  }
  return {};
}

}  // namespace

base::Result<void> writeMessage(const base::Context& ctx, BlockingStream& s, std::span<const uint8_t> msg) {
  return s.write(ctx, delimit(msg));
}

base::Result<Bytes> readMessage(const base::Context& ctx, BlockingStream& s, size_t maxSize) {
  uint64_t len = 0;
  for (int i = 0;; i++) {
    if (i == 10) return base::fail("message with a bad length prefix");
    uint8_t b = 0;
    if (auto r = readFull(ctx, s, std::span(&b, 1)); !r) return std::unexpected(r.error());
    len |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) break;
  }
  // Checked before the allocation, so a prefix cannot demand a buffer above maxSize.
  if (len > maxSize) return base::fail("message of " + std::to_string(len) + " bytes is too large");
  Bytes msg(static_cast<size_t>(len));
  if (auto r = readFull(ctx, s, msg); !r) return std::unexpected(r.error());
  return msg;
}

}  // namespace p2p::pbwire
