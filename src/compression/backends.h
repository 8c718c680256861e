// The two implementations behind EncodeWithLevel and Decode, both writing and reading standard
// zlib streams; exposed for the tests and the benchmark that chose between them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "src/compression/zlib.h"

namespace tolm::compression::backends {

// zlib's deflate; every level of -2..9 (the caller checks the range).
std::vector<uint8_t> zlibCompress(std::span<const uint8_t> data, int level, Room room = {});
// zlib's inflate, with zlib's error texts.
base::Result<std::vector<uint8_t>> zlibDecompress(std::span<const uint8_t> stream);

// libdeflate; levels 0..9 (-1 maps to 6). No Huffman-only mode.
std::vector<uint8_t> libdeflateCompress(std::span<const uint8_t> data, int level, Room room = {});
// libdeflate's one-shot decoder, growing its output buffer until the stream fits.
base::Result<std::vector<uint8_t>> libdeflateDecompress(std::span<const uint8_t> stream);
// libdeflate's decoder into a fixed buffer; ErrOutputTooSmall when the stream does not fit.
base::Result<size_t> libdeflateDecompressInto(std::span<const uint8_t> stream, std::span<uint8_t> out);

}  // namespace tolm::compression::backends
