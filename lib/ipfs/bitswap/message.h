// Bitswap messages and their wire form (see bitswap.proto). Decoding never trusts the peer:
// lengths are bounded, unknown fields are skipped, and a received block's id is computed from
// its bytes and the prefix it came with, so a block can only ever be taken for the id its bytes
// hash to; blocks whose hash function is not supported are dropped (counted in `refusedBlocks`).
#pragma once

#include <cstdint>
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

struct Message {
  bool full = false;
  std::vector<WantEntry> wants;
  std::vector<Block> blocks;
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
// The same in place of what `out` held, in its room where there is enough.
void encodeFramed(const Message& m, Version v, std::vector<uint8_t>& out);
// Decodes one message (without its length prefix) of at most `maxSize` bytes.
base::Result<Message> decode(std::span<const uint8_t> bytes, size_t maxSize = kMaxMessageSize);

// The prefix bytes of a content id and the id a block's bytes give under a prefix.
std::vector<uint8_t> cidPrefix(const mf::Cid& cid);
base::Result<mf::Cid> cidFromPrefix(std::span<const uint8_t> prefix, std::span<const uint8_t> data);

}  // namespace ipfs::bitswap
