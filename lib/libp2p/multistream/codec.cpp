/*
 * Frames and unframes one multistream message in memory; decode keeps no state, so a caller
 * holding part of a frame retries with more bytes.
 */
#include "lib/libp2p/multistream/codec.h"

#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::multistream {

Bytes encode(std::string_view text) {
  Bytes out;
  // The length counts the newline: "na" becomes 3, 'n', 'a', '\n'.
  pbwire::appendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Result<std::optional<std::pair<std::string, size_t>>> decode(std::span<const uint8_t> in) {
  auto len = pbwire::readUvarint(in);
  if (!len) {
    // A 64-bit varint takes at most 10 bytes, so a length still unreadable here is broken, not
    // short.
    if (in.size() >= 10) return std::unexpected(Error::withCause("multistream: bad length", ErrProtocol));
    return std::nullopt;
  }
  if (len->first > kMaxMessage + 1) {
    return std::unexpected(Error::withCause("multistream: message of " + std::to_string(len->first) + " bytes", ErrTooLarge));
  }
  if (len->first == 0) return std::unexpected(Error::withCause("multistream: empty message", ErrProtocol));
  size_t total = len->second + size_t(len->first);
  if (in.size() < total) return std::nullopt;
  if (in[total - 1] != '\n') return std::unexpected(Error::withCause("multistream: message without newline", ErrProtocol));
  std::string text(in.begin() + len->second, in.begin() + total - 1);
  return std::make_pair(std::move(text), total);
}

}  // namespace p2p::multistream
