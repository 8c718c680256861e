// zlib compression of chunks and thumbnails (RFC 1950 streams, no preset dictionary).
//
// The output is a function of the input and the level alone, so equal chunks compress to equal
// bytes. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace tolm::compression {

inline const base::Error InvalidCompressorLevel = base::Error::sentinel("Invalid compressor level");
inline const base::Error ErrOutputTooSmall = base::Error::sentinel("zlib: the stream decodes to more bytes than its place");

// Room around a stream in its own buffer, for a caller that wraps it in place (encryption puts a
// nonce before it and a tag after it): `before` zero bytes ahead of the stream, and capacity for
// `after` more bytes behind it.
struct Room {
  size_t before = 0;
  size_t after = 0;
};

// Compresses the whole input into one zlib stream at `level`: -2 Huffman coding only, -1 the
// default, 0 stored, 1 (fastest) to 9 (best). Other levels fail with InvalidCompressorLevel.
// With `room`, the stream starts room.before bytes into the result.
base::Result<std::vector<uint8_t>> EncodeWithLevel(std::span<const uint8_t> data, int level, Room room = {});

// Decompresses one zlib stream. A bad header, a preset dictionary, a corrupt or truncated stream
// or a checksum mismatch fails with the decoder's error and no data.
base::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> stream);

// Decodes one zlib stream into `out`; the number of bytes written, which may be fewer than
// `out` holds. A stream that decodes to more fails with ErrOutputTooSmall (`out` then holds a
// part of it); other faults fail as Decode's do.
base::Result<size_t> DecodeInto(std::span<const uint8_t> stream, std::span<uint8_t> out);

}  // namespace tolm::compression
