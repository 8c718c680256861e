/*
 * Agrees on a protocol over a connection by exchanging framed text. Both sides send their header
 * without waiting for the other's; then select walks its list while handle answers each proposal.
 * Their reads go through readMessage, which stops exactly at the end of a frame, so bytes after
 * the agreement stay in the connection for the chosen protocol. On failure the connection is left
 * open for the caller to deal with.
 */
#include "lib/libp2p/multistream/multistream.h"

#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::multistream {

namespace {
// (No braced lists inside coroutines: g++ 12 cannot keep their arrays in a coroutine frame.)
Bytes frames(std::string_view a, std::string_view b = {}) {
  Bytes out = encode(a);
  if (!b.empty()) {
    auto m = encode(b);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Taking the bytes by value keeps them alive in this coroutine's frame until the write has
// finished.
Task<Result<void>> send(Conn& c, Bytes out) { co_return co_await c.write(out); }
}  // namespace

Task<Result<std::string>> readMessage(Conn& c) {
  // Fits the longest frame: 10 length bytes, 1024 of text and the newline make 1035, within 1040.
  uint8_t buf[kMaxMessage + 16];
  size_t have = 0;
  // The length first, one byte at a time.
  for (;;) {
    if (have >= 10) co_return std::unexpected(Error::withCause("multistream: bad length", ErrProtocol));
    if (auto r = co_await readFull(c, std::span(buf + have, 1)); !r) co_return std::unexpected(r.error());
    have++;
    // A clear high bit marks the last byte of a varint.
    if (!(buf[have - 1] & 0x80)) break;
  }
  auto len = pbwire::readUvarint(std::span(buf, have));
  if (!len || len->first == 0) co_return std::unexpected(Error::withCause("multistream: bad length", ErrProtocol));
  // Must come before the next read, which writes this many bytes into the fixed buffer.
  if (len->first > kMaxMessage + 1) {
    co_return std::unexpected(Error::withCause("multistream: message of " + std::to_string(len->first) + " bytes", ErrTooLarge));
  }
  if (auto r = co_await readFull(c, std::span(buf + have, size_t(len->first))); !r) co_return std::unexpected(r.error());
  // The whole frame is in the buffer, so decode cannot report it as incomplete and the optional
  // read below is set.
  auto m = decode(std::span(buf, have + size_t(len->first)));
  if (!m) co_return std::unexpected(m.error());
  co_return std::move((*m)->first);
}

Task<Result<std::string>> select(Conn& c, std::vector<std::string> protocols) {
  if (protocols.empty()) co_return std::unexpected(Error::withCause("multistream: no protocol to propose", ErrProtocolNotSupported));
  if (auto w = co_await send(c, frames(kProtocolId, protocols[0])); !w) co_return std::unexpected(w.error());
  auto header = co_await readMessage(c);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kProtocolId) {
    co_return std::unexpected(Error::withCause("multistream: unexpected header " + *header, ErrProtocol));
  }
  for (size_t i = 0; i < protocols.size(); i++) {
    // The first proposal already went out with the header. With {"/a", "/b"} and "/a" refused, the
    // second round sends "/b" alone.
    if (i > 0) {
      if (auto w = co_await send(c, frames(protocols[i])); !w) co_return std::unexpected(w.error());
    }
    auto answer = co_await readMessage(c);
    if (!answer) co_return std::unexpected(answer.error());
    if (*answer == protocols[i]) co_return *answer;
    if (*answer != "na") {
      co_return std::unexpected(Error::withCause("multistream: unexpected answer " + *answer, ErrProtocol));
    }
  }
  co_return std::unexpected(Error::withCause("protocols not supported by peer: " + protocols[0], ErrProtocolNotSupported));
}

Task<Result<std::string>> handle(Conn& c, std::function<bool(const std::string&)> supported,
                                 std::vector<std::string> listed) {
  if (auto w = co_await send(c, frames(kProtocolId)); !w) co_return std::unexpected(w.error());
  auto header = co_await readMessage(c);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kProtocolId) {
    co_return std::unexpected(Error::withCause("multistream: unexpected header " + *header, ErrProtocol));
  }
  // A peer gets a bounded number of refusals before we give up on it.
  for (int attempt = 0; attempt < 64; attempt++) {
    // Each message read here uses up one of the 64 attempts, an "ls" included.
    auto proposal = co_await readMessage(c);
    if (!proposal) co_return std::unexpected(proposal.error());
    if (*proposal == "ls") {
      Bytes inner;
      for (auto& p : listed) {
        auto m = encode(p);
        inner.insert(inner.end(), m.begin(), m.end());
      }
      // The listing is a frame of frames: for {"/b"} the inner part is 3, '/', 'b', '\n' and this
      // closing newline, so the outer length is 5.
      inner.push_back('\n');
      Bytes out;
      pbwire::appendUvarint(out, inner.size());
      out.insert(out.end(), inner.begin(), inner.end());
      if (auto w = co_await c.write(out); !w) co_return std::unexpected(w.error());
      continue;
    }
    if (supported(*proposal)) {
      if (auto w = co_await send(c, frames(*proposal)); !w) co_return std::unexpected(w.error());
      co_return *proposal;
    }
    if (auto w = co_await send(c, frames("na")); !w) co_return std::unexpected(w.error());
  }
  co_return std::unexpected(Error::withCause("multistream: too many proposals", ErrLimit));
}

}  // namespace p2p::multistream
