/*
 * Compresses and decompresses zlib streams in memory, choosing between libdeflate and zlib.
 * EncodeWithLevel checks the level and sends Huffman-only work to zlib and the rest to libdeflate.
 * Decode and DecodeInto try libdeflate first and run zlib over the same stream when that reports
 * bad data, so the slower path costs nothing on good input. The libdeflate objects are cached per
 * thread, which lets calls on different threads run without locks.
 */
#include "src/compression/zlib.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "lib/base/memory.h"
#include "src/compression/backends.h"

namespace tolm::compression {
namespace backends {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// libdeflate's compressors are large to set up at high levels: keep one per level and thread.
libdeflate_compressor* compressorFor(int level) {
  // Indexed by level, so callers must pass 0 to 9; libdeflateCompress maps negative levels to 6
  // first. A compressor holds working state and cannot serve two threads at once, hence
  // thread_local. A failed allocation leaves the slot empty, and the next call tries again.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> cache[10];
  auto& slot = cache[level];
  if (!slot) slot.reset(libdeflate_alloc_compressor(level));
  return slot.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  return d.get();
}

std::string zlibMessage(int code, const z_stream& zs) {
  if (zs.msg) return std::string("zlib: ") + zs.msg;
  switch (code) {
    case Z_NEED_DICT: return "zlib: invalid dictionary";
    case Z_MEM_ERROR: return "zlib: out of memory";
    default: return "zlib: error " + std::to_string(code);
  }
}

}  // namespace

std::vector<uint8_t> zlibCompress(std::span<const uint8_t> data, int level, Room room) {
  z_stream zs{};
  // Level -2 is not a zlib level but a strategy, so it becomes Z_HUFFMAN_ONLY with the default
  // level; 9, for instance, stays 9 with the default strategy.
  const int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  const int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
  if (deflateInit2(&zs, zlevel, Z_DEFLATED, 15, 8, strategy) != Z_OK) throw std::bad_alloc();
  std::vector<uint8_t> out = base::largeBuffer(room.before + deflateBound(&zs, data.size()) + room.after);
  // The loop below takes out.size() as its limit, so the room behind must not be part of it. With
  // before 12, after 16 and a bound of 1000, the size goes from 1028 to 1012 and deflate is
  // offered 1000 bytes.
  out.resize(out.size() - room.after);  // keeps the capacity behind
  zs.next_in = const_cast<Bytef*>(data.data());
  size_t inLeft = data.size();
  size_t produced = room.before;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (produced == out.size()) out.resize(out.size() * 2 + 64);  // beyond deflateBound: never
    // zlib counts in 32 bits, so longer input goes in by pieces. For 5 GiB the first piece is
    // 4294967295 bytes with Z_NO_FLUSH; once it is consumed, the remaining 1073741825 go in with
    // Z_FINISH, which must not be given before the last piece.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
    zs.avail_in = chunk;
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    const uInt outBefore = zs.avail_out;
    rc = deflate(&zs, chunk == inLeft ? Z_FINISH : Z_NO_FLUSH);
    produced += outBefore - zs.avail_out;
    inLeft -= chunk - zs.avail_in;
  }
  out.resize(produced);
  deflateEnd(&zs);
  return out;
}

base::Result<std::vector<uint8_t>> zlibDecompress(std::span<const uint8_t> stream) {
  z_stream zs{};
  if (inflateInit2(&zs, 15) != Z_OK) return base::fail("zlib: out of memory");
  std::vector<uint8_t> out(std::max<size_t>(stream.size() * 4, 1024));
  zs.next_in = const_cast<Bytef*>(stream.data());
  size_t inLeft = stream.size();
  size_t produced = 0;
  int rc = Z_OK;
  while (true) {
    // Inflating goes on where it stopped, unlike the libdeflate version, which starts over. A
    // 1000-byte stream that decodes to 10000 bytes grows the buffer from 4000 to 8000 to 16000.
    // The resize may move the buffer, so next_out is set again on each pass.
    if (produced == out.size()) out.resize(out.size() * 2);
    const uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
    zs.avail_in = inChunk;
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    const uInt outBefore = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += outBefore - zs.avail_out;
    inLeft -= inChunk - zs.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && produced == out.size()) continue;  // needs more room only
    // Z_BUF_ERROR with output room left means the input ran out before the stream's end; an empty
    // input ends here too.
    std::string msg = rc == Z_BUF_ERROR ? "unexpected EOF" : zlibMessage(rc, zs);
    inflateEnd(&zs);
    return base::fail(msg);
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

std::vector<uint8_t> libdeflateCompress(std::span<const uint8_t> data, int level, Room room) {
  if (level < 0) level = 6;
  libdeflate_compressor* c = compressorFor(level);
  if (!c) throw std::bad_alloc();
  const size_t bound = libdeflate_zlib_compress_bound(c, data.size());
  std::vector<uint8_t> out = base::largeBuffer(room.before + bound + room.after);
  const size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out.data() + room.before, bound);
  out.resize(room.before + n);  // the bound always suffices, so n > 0; the capacity stays
  return out;
}

base::Result<std::vector<uint8_t>> libdeflateDecompress(std::span<const uint8_t> stream) {
  libdeflate_decompressor* d = decompressor();
  if (!d) return base::fail("zlib: out of memory");
  // An uninitialised buffer: its pages past the output are never touched, so guessing large costs
  // address space, not memory. The result is then copied out at its exact size.
  size_t room = std::max<size_t>(stream.size() * 4, 1024);
  while (true) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    size_t inUsed = 0, outLen = 0;
    // Passing outLen lets a result shorter than the buffer count as success; with a null pointer
    // libdeflate would demand an exact fit.
    libdeflate_result r =
        libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.get(), room, &inUsed, &outLen);
    if (r == LIBDEFLATE_SUCCESS) return std::vector<uint8_t>(out.get(), out.get() + outLen);
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return base::fail("zlib: corrupt input");
    // The next pass decodes from the first byte again, as libdeflate keeps no progress between
    // calls.
    room *= 2;
  }
}

base::Result<size_t> libdeflateDecompressInto(std::span<const uint8_t> stream, std::span<uint8_t> out) {
  libdeflate_decompressor* d = decompressor();
  if (!d) return base::fail("zlib: out of memory");
  size_t inUsed = 0, outLen = 0;
  libdeflate_result r =
      libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.data(), out.size(), &inUsed, &outLen);
  if (r == LIBDEFLATE_SUCCESS) return outLen;
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return base::fail(ErrOutputTooSmall);
  return base::fail("zlib: corrupt input");
}

}  // namespace backends

base::Result<std::vector<uint8_t>> EncodeWithLevel(std::span<const uint8_t> data, int level, Room room) {
  // The range check also protects the compressor cache, which has ten slots and does no check of
  // its own.
  if (level < -2 || level > 9) return base::fail(InvalidCompressorLevel);
  // Measured on whole 18 MiB chunks (bench/datapath): libdeflate is the faster at every level it
  // has; zlib keeps the Huffman-only mode. Both write standard zlib streams.
  if (level == -2) return backends::zlibCompress(data, level, room);
  return backends::libdeflateCompress(data, level, room);
}

base::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> stream) {
  auto fast = backends::libdeflateDecompress(stream);
  if (fast) return fast;
  // libdeflate only says "bad data": let zlib name the fault.
  return backends::zlibDecompress(stream);
}

base::Result<size_t> DecodeInto(std::span<const uint8_t> stream, std::span<uint8_t> out) {
  auto fast = backends::libdeflateDecompressInto(stream, out);
  // Too little room is a final answer, so it is returned without a second decode.
  if (fast || fast.error() == ErrOutputTooSmall) return fast;
  // libdeflate only says "bad data": let zlib name the fault (and decode what it accepts).
  auto slow = backends::zlibDecompress(stream);
  if (!slow) return std::unexpected(slow.error());
  // zlib decoded into a buffer of its own, so the size has to be checked before the copy or it
  // would run past the end of out.
  if (slow->size() > out.size()) return base::fail(ErrOutputTooSmall);
  std::copy(slow->begin(), slow->end(), out.begin());
  return slow->size();
}

}  // namespace tolm::compression
