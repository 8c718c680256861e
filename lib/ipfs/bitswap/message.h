// Bitswap messages and their wire form (see bitswap.proto). Decoding never trusts the peer:
// lengths are bounded, unknown fields are skipped, and a received block's id is computed from
// its bytes and the prefix it came with, so a block can only ever be taken for the id its bytes
// hash to; blocks whose hash function is not supported are dropped (counted in `refusedBlocks`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/multiformats/cid.h"

namespace ipfs::bitswap {

inline constexpr std::string_view kProtocol120 = "/ipfs/bitswap/1.2.0";
inline constexpr std::string_view kProtocol110 = "/ipfs/bitswap/1.1.0";
inline constexpr std::string_view kProtocol100 = "/ipfs/bitswap/1.0.0";
inline constexpr std::string_view kProtocol = "/ipfs/bitswap";  // the oldest name, same as 1.0.0

// Largest message accepted or sent by default: what standard peers take. A network whose blocks
// are larger raises its own limit (Options::maxMessageSize).
inline constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;

enum class Version { V100, V110, V120 };
// The version of a protocol id; nothing for ids that are not bitswap.
std::optional<Version> versionOf(std::string_view protocol);

inline const base::Error ErrBadMessage = base::Error::sentinel("bitswap: malformed message");

enum class WantType : int32_t { Block = 0, Have = 1 };
enum class PresenceType : int32_t { Have = 0, DontHave = 1 };

struct WantEntry {
  mf::Cid cid;
  int32_t priority = 1;  // what our wants carry; a received entry without the field has 0
  bool cancel = false;
  WantType wantType = WantType::Block;
  bool sendDontHave = false;
  bool operator==(const WantEntry&) const = default;
};

struct Presence {
  mf::Cid cid;
  PresenceType type = PresenceType::Have;
  bool operator==(const Presence&) const = default;
};

// Bytes that several holders share without a copy: a message read from a peer and the blocks
// that are views of it, or a block read from the store and the messages that carry it. A pooled
// buffer goes back to its pool once its last holder lets it go.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// A block as a message carries it: its id and a view of bytes it shares (see SharedBytes).
class MessageBlock {
 public:
  MessageBlock() = default;
  MessageBlock(const Block& block);  // NOLINT: a block's bytes go into a message as they are
  MessageBlock(Block&& block);       // NOLINT
  MessageBlock(mf::Cid cid, std::vector<uint8_t> data);
  // A view of `bytes` within `owner`.
  MessageBlock(mf::Cid cid, SharedBytes owner, std::span<const uint8_t> bytes)
      : cid_(std::move(cid)), owner_(std::move(owner)), bytes_(bytes) {}

  const mf::Cid& cid() const { return cid_; }
  std::span<const uint8_t> data() const { return bytes_; }
  const SharedBytes& owner() const { return owner_; }
  // This block, with a copy of its bytes of its own when the buffer it keeps alive is much larger
  // than they are: a block held for long (queued for other peers) must not hold a read buffer.
  MessageBlock compact() const;
  // The block with bytes of its own: the buffer itself when it was made for this block alone and
  // nobody else holds it, else a copy.
  Block take() &&;

 private:
  mf::Cid cid_;
  SharedBytes owner_;
  std::span<const uint8_t> bytes_;
  bool ownBuffer_ = false;  // owner_ was made here, from the block's own vector
};

struct Message {
  bool full = false;
  std::vector<WantEntry> wants;
  std::vector<MessageBlock> blocks;
  std::vector<Presence> presences;
  int32_t pendingBytes = 0;
  size_t refusedBlocks = 0;  // set by decode only
  // Set by decode only: every block's id was computed from its bytes, so they need no second hash.
  bool idsFromBytes = false;

  bool empty() const { return wants.empty() && blocks.empty() && presences.empty(); }
};

// The protobuf bytes of `m` for a peer speaking `v`: 1.0.0 carries only wants and the data of
// version-0 blocks, 1.1.0 adds blocks with their prefixes, 1.2.0 adds want-have, DONT_HAVE and
// presences. What a version cannot carry is left out (a want-have becomes a want-block).
std::vector<uint8_t> encode(const Message& m, Version v = Version::V120);
// The same after its varint length, as a stream carries it, in one buffer.
std::vector<uint8_t> encodeFramed(const Message& m, Version v = Version::V120);
// Framed messages as parts to write one after the other: the messages' own bytes are put
// together (in room that serves again after clear()), and each block's bytes are a part of their
// own, a view of the block's buffer, so that no block is copied to be sent.
class FramedParts {
 public:
  // Appends the framed form of `m` for a peer speaking `v`; returns its size. The blocks' buffers
  // must outlive the parts.
  size_t add(const Message& m, Version v);
  // The parts of the messages added since clear(), in order; valid until the next add or clear.
  std::span<const std::span<const uint8_t>> parts();
  size_t size() const { return size_; }
  void clear();

 private:
  struct Piece {
    bool own;              // own_[offset, offset + size), else `block`
    size_t offset, size;
    std::span<const uint8_t> block;
  };
  std::vector<uint8_t> own_;
  std::vector<Piece> pieces_;
  std::vector<std::span<const uint8_t>> parts_;
  size_t size_ = 0;
};

// The size of the framed form of `m` for `v`.
size_t framedSize(const Message& m, Version v);
// Decodes one message (without its length prefix) of at most `maxSize` bytes; its blocks own
// copies of their bytes.
base::Result<Message> decode(std::span<const uint8_t> bytes, size_t maxSize = kMaxMessageSize);
// The same for a message whose bytes lie in `buffer`: its blocks are views of the buffer, which
// they keep alive.
base::Result<Message> decode(SharedBytes buffer, std::span<const uint8_t> bytes, size_t maxSize = kMaxMessageSize);

// The prefix bytes of a content id and the id a block's bytes give under a prefix.
std::vector<uint8_t> cidPrefix(const mf::Cid& cid);
base::Result<mf::Cid> cidFromPrefix(std::span<const uint8_t> prefix, std::span<const uint8_t> data);

}  // namespace ipfs::bitswap
