// The bytes of the upload stream "/tolmnet/upload/1.0.0".
//
// Sender to receiver, one frame per block: command (u32 little-endian: 0 pin, 1 proxy), payload
// length (u32 LE), payload. A pin payload is the content id, the metadata pointer, the hash of
// the content id and the block type, each followed by a zero byte, then the version and the
// declared size (u32 LE, low 32 bits each), then the block. A proxy payload is the same with
// exactly `size` block bytes, followed by the destination's binary peer id and a zero byte.
// Receiver to sender, one acknowledgement per decoded frame: command 2 (u32 LE), the content id,
// a zero byte, the status byte (1 accepted, 0 refused). No encryption key travels.
//
// The decoders take the whole payload; their errors carry the texts the receiver logs. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/peer_id.h"
#include "src/p2p/storage/records.h"

namespace tolm::p2p::upload {

using storage::CidDesc;
using storage::PinProxyArgs;
using storage::PinReqArgs;

inline constexpr std::string_view kUploadProtocol = "/tolmnet/upload/1.0.0";
// Inbound upload streams read at once, in all and from one peer (the receiver's admission, and
// the resource manager's limits of the protocol).
inline constexpr size_t kUploadStreams = 256;
inline constexpr size_t kUploadStreamsPerPeer = 16;
inline constexpr uint32_t kPinCommand = 0;
inline constexpr uint32_t kProxyCommand = 1;
inline constexpr uint32_t kAckCommand = 2;
// The largest payload a receiver reads; a frame above is logged and its stream closed. The
// shards of an 18 MiB chunk stay far below it.
inline constexpr uint32_t kMaxFrameLength = 64u << 20;

// The payloads of pinFrame and proxyFrame (their frames without command and length).
std::vector<uint8_t> encodePinArgs(const CidDesc& d, std::span<const uint8_t> block);
std::vector<uint8_t> encodeProxyArgs(const CidDesc& d, std::span<const uint8_t> block, const mf::PeerId& destination);
// A frame as a sender writes it, around a block of `blockSize` bytes that it writes from where
// the block lies: `head` (command, length, the block's fields), the block, `tail` (a proxy's
// destination; empty for a pin).
struct FramePieces {
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;
};
FramePieces pinFramePieces(const CidDesc& d, size_t blockSize);
FramePieces proxyFramePieces(const CidDesc& d, size_t blockSize, const mf::PeerId& destination);
// Command, length and payload in one buffer: the pieces and the block joined.
std::vector<uint8_t> pinFrame(const CidDesc& d, std::span<const uint8_t> block);
std::vector<uint8_t> proxyFrame(const CidDesc& d, std::span<const uint8_t> block, const mf::PeerId& destination);

base::Result<PinReqArgs> decodePinArgs(std::span<const uint8_t> payload);
// The destination is the rest of the payload before its final zero byte (a binary id may hold
// zero bytes itself) and must decode as a peer id.
base::Result<PinProxyArgs> decodeProxyArgs(std::span<const uint8_t> payload);

std::vector<uint8_t> encodeAck(std::string_view cid, bool accepted);

struct Ack {
  std::string cid;
  bool accepted = false;
};

}  // namespace tolm::p2p::upload
