/*
 * Turns upload blocks into frame bytes and back. The encoders go through piecesOf(), which builds
 * what stands before and after the block; whole frames and bare payloads are both joined from
 * those pieces, so they share one layout. The decoders move a PayloadReader through the six header
 * fields with readHeader() and then split the remaining bytes in their own way for pin and proxy.
 * Fields carry no tags, so the order of writing and of reading must change together.
 */
#include "src/p2p/upload/frames.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "src/p2p/log.h"

namespace tolm::p2p::upload {
namespace {

// EOF stands for a number or block with no bytes left, or a missing zero terminator; the
// unexpected one for a number or block that is cut short.
const base::Error ErrEof = base::Error::sentinel("EOF");
const base::Error ErrUnexpectedEof = base::Error::sentinel("unexpected EOF");

// Shifting fixes the byte order whatever the host's: 258 becomes 02 01 00 00.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

// Nothing is escaped, so `s` must hold no zero byte: the reader would end the text there and take
// the rest as the next field.
void putText(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// Must equal what putHeader() appends, since the frame's length is computed from it: 4 is the
// terminators, 8 the two numbers. Texts of 46, 0, 10 and 4 bytes give 60 + 12 = 72.
size_t headerSize(const CidDesc& d) {
  return d.Cid.size() + d.MPTR.size() + d.HashCID.size() + d.Type.size() + 4 + 8;
}

void putHeader(std::vector<uint8_t>& out, const CidDesc& d) {
  putText(out, d.Cid);
  putText(out, d.MPTR);
  putText(out, d.HashCID);
  putText(out, d.Type);
  putU32(out, uint32_t(d.Version));
  putU32(out, uint32_t(d.Size));
}

// Reads the payload front to back.
struct PayloadReader {
  std::span<const uint8_t> rest;

  base::Result<std::string> text() {
    auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
    if (zero == rest.end()) return std::unexpected(ErrEof);
    std::string s(rest.begin(), zero);
    // The extra 1 steps over the terminator. A leading zero byte gives an empty string, which is a
    // valid result here.
    rest = rest.subspan(size_t(zero - rest.begin()) + 1);
    return s;
  }
  base::Result<uint32_t> u32() {
    if (rest.empty()) return std::unexpected(ErrEof);
    if (rest.size() < 4) return std::unexpected(ErrUnexpectedEof);
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(rest[size_t(i)]) << (8 * i);
    rest = rest.subspan(4);
    return v;
  }
};

// Fields 1 to 6, with the log line of the field that failed.
base::Result<CidDesc> readHeader(PayloadReader& r) {
  CidDesc d;
  struct TextField {
    std::string* out;
    const char* line;
  };
  // Each entry points into `d`, so a text lands in its own field, and the loop ends at the first
  // failure with the log line that belongs to it.
  for (auto [out, line] : {TextField{&d.Cid, "Error while reading CID: "}, TextField{&d.MPTR, "Error while reading MPTR: "},
                           TextField{&d.HashCID, "Error while reading HCID: "}, TextField{&d.Type, "Error while reading Type: "}}) {
    auto t = r.text();
    if (!t) {
      log().error(line, t.error());
      return std::unexpected(t.error());
    }
    *out = std::move(*t);
  }
  auto version = r.u32();
  if (!version) {
    log().error("Error while reading version: ", version.error());
    return std::unexpected(version.error());
  }
  auto size = r.u32();
  if (!size) {
    log().error("Error while reading Size: ", size.error());
    return std::unexpected(size.error());
  }
  d.Version = *version;
  d.Size = *size;
  return d;
}

constexpr size_t kFramePrefix = 8;  // command and length, ahead of the payload

// Only the size of the block is needed, as its bytes are not copied here. The length leaves out
// the 8 bytes of prefix: a 72-byte header, a 1000-byte block and no tail give a length of 1072 and
// a head of 80 bytes. A sender must put exactly `blockSize` bytes between head and tail, or the
// next frame is read from the wrong place.
FramePieces piecesOf(uint32_t command, const CidDesc& d, size_t blockSize, std::vector<uint8_t> tail) {
  FramePieces p;
  p.head.reserve(kFramePrefix + headerSize(d));
  putU32(p.head, command);
  // tail.size() has to be read before the tail is moved into the pieces below.
  putU32(p.head, uint32_t(headerSize(d) + blockSize + tail.size()));
  putHeader(p.head, d);
  p.tail = std::move(tail);
  return p;
}

std::vector<uint8_t> joined(FramePieces p, std::span<const uint8_t> block) {
  // Takes over the head's buffer, so the block is the main copy left to make.
  std::vector<uint8_t> out = std::move(p.head);
  out.reserve(out.size() + block.size() + p.tail.size());
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), p.tail.begin(), p.tail.end());
  return out;
}

// The frame's payload: the pieces joined without the command and length.
std::vector<uint8_t> payloadOf(FramePieces p, std::span<const uint8_t> block) {
  p.head.erase(p.head.begin(), p.head.begin() + kFramePrefix);
  return joined(std::move(p), block);
}
}  // namespace

// With no tail the block runs to the end of the payload, which is how decodePinArgs() finds its
// end.
FramePieces pinFramePieces(const CidDesc& d, size_t blockSize) { return piecesOf(kPinCommand, d, blockSize, {}); }

// The decoder finds the destination by skipping `d.Size` bytes of block, so `d.Size` must equal
// `blockSize`.
FramePieces proxyFramePieces(const CidDesc& d, size_t blockSize, const mf::PeerId& destination) {
  std::vector<uint8_t> tail = destination.bytes();
  tail.push_back(0);
  return piecesOf(kProxyCommand, d, blockSize, std::move(tail));
}

std::vector<uint8_t> pinFrame(const CidDesc& d, std::span<const uint8_t> block) {
  return joined(pinFramePieces(d, block.size()), block);
}

std::vector<uint8_t> proxyFrame(const CidDesc& d, std::span<const uint8_t> block, const mf::PeerId& destination) {
  return joined(proxyFramePieces(d, block.size(), destination), block);
}

std::vector<uint8_t> encodePinArgs(const CidDesc& d, std::span<const uint8_t> block) {
  return payloadOf(pinFramePieces(d, block.size()), block);
}

std::vector<uint8_t> encodeProxyArgs(const CidDesc& d, std::span<const uint8_t> block, const mf::PeerId& destination) {
  return payloadOf(proxyFramePieces(d, block.size(), destination), block);
}

base::Result<PinReqArgs> decodePinArgs(std::span<const uint8_t> payload) {
  PayloadReader r{payload};
  auto d = readHeader(r);
  if (!d) return std::unexpected(d.error());
  PinReqArgs out;
  out.CidDesc = std::move(*d);
  // Whatever follows the header is the block, even if empty; the declared Size does not cut it,
  // and the log line shows both numbers.
  out.Block.assign(r.rest.begin(), r.rest.end());
  log().debugf("CID:%s, MPTR:%s, HashCID:%s, Version:%d, type:%s Size:%d, realSize:%d", out.CidDesc.Cid, out.CidDesc.MPTR,
               out.CidDesc.HashCID, out.CidDesc.Version, out.CidDesc.Type, out.CidDesc.Size, out.Block.size());
  return out;
}

base::Result<PinProxyArgs> decodeProxyArgs(std::span<const uint8_t> payload) {
  PayloadReader r{payload};
  auto d = readHeader(r);
  if (!d) return std::unexpected(d.error());
  // Only a proxy payload is refused for an empty type; decodePinArgs() accepts one.
  if (d->Type.empty()) {
    base::Error e("str is too small");
    log().error("Error: ", e);
    return std::unexpected(e);
  }
  // Here Size marks where the block ends. With Size 1000 and 1039 bytes left, the first 1000 are
  // the block, 38 the peer id and the last one the closing zero. It is read now because the header
  // is moved away below.
  const size_t size = size_t(d->Size);
  // Must come before the block is copied and the rest is split, as both would otherwise reach past
  // the payload's end.
  if (r.rest.size() < size) {
    auto e = r.rest.empty() ? ErrEof : ErrUnexpectedEof;
    log().error("Error while reading Size: ", e);
    return std::unexpected(e);
  }
  PinProxyArgs out;
  out.Req.CidDesc = std::move(*d);
  out.Req.Block.assign(r.rest.begin(), r.rest.begin() + long(size));
  auto dst = r.rest.subspan(size);
  if (dst.empty() || dst.back() != 0) {
    log().error("Error while reading dstPeer: ", ErrEof);
    return std::unexpected(ErrEof);
  }
  dst = dst.first(dst.size() - 1);
  // A lone zero byte passes the check above but leaves no id.
  if (dst.empty()) {
    base::Error e("dstPeer is too small");
    log().error("Error while reading dstPeer: ", e);
    return std::unexpected(e);
  }
  // Parsing checks the id and gives its text for the log; the result keeps the raw bytes.
  auto peer = mf::PeerId::fromBytes(dst);
  if (!peer) {
    log().error("Error while reading dstPeer: ", peer.error());
    return std::unexpected(peer.error());
  }
  out.Destination.assign(dst.begin(), dst.end());
  log().debugf("PROXY CMD PEER %s CID:%s, MPTR:%s, HashCID:%s, Version:%d, type:%s Size:%d, realSize:%d", peer->toBase58(),
               out.Req.CidDesc.Cid, out.Req.CidDesc.MPTR, out.Req.CidDesc.HashCID, out.Req.CidDesc.Version,
               out.Req.CidDesc.Type, out.Req.CidDesc.Size, out.Req.Block.size());
  return out;
}

// Carries no length field: the end is the one byte after the text's zero. Accepting "abc" gives 02
// 00 00 00 61 62 63 00 01, nine bytes.
std::vector<uint8_t> encodeAck(std::string_view cid, bool accepted) {
  std::vector<uint8_t> out;
  out.reserve(4 + cid.size() + 2);
  putU32(out, kAckCommand);
  putText(out, cid);
  out.push_back(accepted ? 1 : 0);
  return out;
}

}  // namespace tolm::p2p::upload
