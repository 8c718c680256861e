/*
 * Turns bitswap messages into their protobuf wire form and back, without copying block data where
 * it can. Writing takes two passes: the size functions compute the nested lengths first, then
 * FramedParts::add writes tags and lengths into its own buffer and refers to block data where it
 * lies, so the two must agree byte for byte. Reading walks the fields once, computes block ids
 * from the data, and makes blocks views of the receive buffer if the caller shares it.
 * MessageBlock carries that ownership on, and lets a block shed or take over its buffer.
 */
#include "lib/ipfs/bitswap/message.h"

#include <optional>

#include "lib/libp2p/pbwire/pbwire.h"
#include "lib/multiformats/varint.h"

namespace ipfs::bitswap {
namespace {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;
namespace pb = p2p::pbwire;

// --- protobuf writing ---

void putVarint(Bytes& out, uint64_t v) { pb::appendUvarint(out, v); }
void putTag(Bytes& out, uint32_t field, uint32_t wire) { putVarint(out, (uint64_t{field} << 3) | wire); }
void putBytes(Bytes& out, uint32_t field, View data) {
  putTag(out, field, 2);
  putVarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}
// Zero is left out, as proto3 does for defaults; intSize must skip it too, or the lengths written
// ahead of this field are wrong.
void putInt(Bytes& out, uint32_t field, int64_t v) {
  if (v == 0) return;
  putTag(out, field, 0);
  putVarint(out, static_cast<uint64_t>(v));  // negative int32 values take ten bytes, as protobuf has it
}
void putBool(Bytes& out, uint32_t field, bool v) {
  if (!v) return;
  putTag(out, field, 0);
  out.push_back(1);
}
// Must count what putPrefix writes. Version 1, raw codec, SHA2-256 and length 32 take one byte
// each, so 4.
size_t prefixSize(const mf::Cid& cid) {
  return mf::varintSize(cid.version()) + mf::varintSize(cid.codec()) + mf::varintSize(cid.hash().code()) +
         mf::varintSize(cid.hash().digest().size());
}
void putPrefix(Bytes& out, const mf::Cid& cid) {
  putVarint(out, cid.version());
  putVarint(out, cid.codec());
  putVarint(out, cid.hash().code());
  putVarint(out, cid.hash().digest().size());
}

// Fields may come in any order, a repeated one overrides the earlier, and unknown ones are passed
// over. The id is required, and is parsed after the loop so that the last copy of the field
// counts.
base::Result<WantEntry> decodeEntry(View bytes) {
  pb::Reader r(bytes);
  WantEntry e;
  e.priority = 0;  // an absent priority is the wire's default, which encode leaves out in turn
  std::optional<View> cid;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) cid = r.bytesValue();
    else if (r.field() == 2 && r.wireType() == 0) e.priority = static_cast<int32_t>(r.varintValue());
    else if (r.field() == 3 && r.wireType() == 0) e.cancel = r.varintValue() != 0;
    else if (r.field() == 4 && r.wireType() == 0) {
      if (r.varintValue() > 1) return std::unexpected(ErrBadMessage);
      e.wantType = static_cast<WantType>(r.varintValue());
    } else if (r.field() == 5 && r.wireType() == 0) e.sendDontHave = r.varintValue() != 0;
  }
  // next() also returns false on malformed input, so a truncated entry shows up only here.
  if (r.failed()) return std::unexpected(ErrBadMessage);
  if (!cid) return std::unexpected(ErrBadMessage);
  auto parsed = mf::Cid::fromBytes(*cid);
  if (!parsed) return std::unexpected(base::Error::withCause("bitswap: bad content id in a want", ErrBadMessage));
  e.cid = std::move(*parsed);
  return e;
}

// Appends to m, so a message with two wantlist fields ends up with the wants of both.
base::Result<void> decodeWantlist(View bytes, Message& m) {
  pb::Reader r(bytes);
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) {
      auto e = decodeEntry(r.bytesValue());
      if (!e) return std::unexpected(e.error());
      m.wants.push_back(std::move(*e));
    } else if (r.field() == 2 && r.wireType() == 0) {
      m.full = r.varintValue() != 0;
    }
  }
  if (r.failed()) return std::unexpected(ErrBadMessage);
  return base::ok();
}

// A block of `m` whose bytes are `data`: a view of `owner` when there is one, else a copy.
void addBlock(Message& m, mf::Cid cid, View data, const SharedBytes* owner) {
  if (owner) m.blocks.emplace_back(std::move(cid), *owner, data);
  else m.blocks.emplace_back(std::move(cid), Bytes(data.begin(), data.end()));
}

base::Result<void> decodePayload(View bytes, Message& m, const SharedBytes* owner) {
  pb::Reader r(bytes);
  std::optional<View> prefix;
  View data;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) prefix = r.bytesValue();
    else if (r.field() == 2 && r.wireType() == 2) data = r.bytesValue();
  }
  if (r.failed()) return std::unexpected(ErrBadMessage);
  if (!prefix) return std::unexpected(ErrBadMessage);
  // Hashed after the loop because prefix and data may arrive in either order. An absent data field
  // means an empty block.
  auto cid = cidFromPrefix(*prefix, data);
  if (!cid) {
    // A block whose id cannot be made is counted and dropped, and the rest of the message still
    // gets decoded.
    ++m.refusedBlocks;
    return base::ok();
  }
  addBlock(m, std::move(*cid), data, owner);
  return base::ok();
}

base::Result<void> decodePresence(View bytes, Message& m) {
  pb::Reader r(bytes);
  Presence p;
  std::optional<View> cid;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) cid = r.bytesValue();
    else if (r.field() == 2 && r.wireType() == 0) {
      if (r.varintValue() > 1) return std::unexpected(ErrBadMessage);
      p.type = static_cast<PresenceType>(r.varintValue());
    }
  }
  if (r.failed()) return std::unexpected(ErrBadMessage);
  if (!cid) return std::unexpected(ErrBadMessage);
  auto parsed = mf::Cid::fromBytes(*cid);
  if (!parsed) return std::unexpected(base::Error::withCause("bitswap: bad content id in a presence", ErrBadMessage));
  p.cid = std::move(*parsed);
  m.presences.push_back(std::move(p));
  return base::ok();
}

}  // namespace

std::optional<Version> versionOf(std::string_view protocol) {
  if (protocol == kProtocol120) return Version::V120;
  if (protocol == kProtocol110) return Version::V110;
  if (protocol == kProtocol100 || protocol == kProtocol) return Version::V100;
  return std::nullopt;
}

std::vector<uint8_t> cidPrefix(const mf::Cid& cid) {
  Bytes out;
  putPrefix(out, cid);
  return out;
}

// Rebuilds an id from four varints (version, codec, hash code, digest length) and the data itself.
// The digest is computed here and not taken from the peer, so altered data yields a different id
// instead of passing for the block that was wanted.
base::Result<mf::Cid> cidFromPrefix(std::span<const uint8_t> prefix, std::span<const uint8_t> data) {
  View in = prefix;
  uint64_t parts[4];
  for (auto& p : parts) {
    auto v = mf::consumeVarint(in);
    if (!v) return std::unexpected(ErrBadMessage);
    p = *v;
  }
  if (!in.empty()) return std::unexpected(ErrBadMessage);
  auto [version, codec, code, length] = parts;
  mf::Multihash hash;
  if (code == mf::hashcode::kSha2_256 && length == 32) {
    hash = mf::Multihash::sha2_256(data);
  } else if (code == mf::hashcode::kIdentity && length == data.size() && data.size() <= mf::kMaxIdentityDigest) {
    hash = mf::Multihash::identity(data);
  } else {
    return std::unexpected(ErrUnsupportedHash);
  }
  if (version == 0) {
    if (codec != mf::codec::kDagPb) return std::unexpected(ErrBadMessage);
    return mf::Cid::v0(std::move(hash));
  }
  if (version != 1) return std::unexpected(ErrBadMessage);
  return mf::Cid::v1(codec, std::move(hash));
}

namespace {

size_t fieldSize(size_t len) { return 1 + mf::varintSize(len) + len; }  // a length-delimited field, tag below 16
// Negative values are sign-extended to 64 bits, as in putInt: -1 takes 1 tag byte and 10 value
// bytes.
size_t intSize(int64_t v) { return v == 0 ? 0 : 1 + mf::varintSize(static_cast<uint64_t>(v)); }
size_t boolSize(bool v) { return v ? 2 : 0; }


// The size of cid.bytes(), without making them.
size_t cidSize(const mf::Cid& cid) {
  // Version 0 ids are the bare multihash: 34 bytes for SHA2-256. Version 1 puts version and codec
  // in front, 36 bytes for the raw codec.
  const auto& h = cid.hash();
  const size_t hash = mf::varintSize(h.code()) + mf::varintSize(h.digest().size()) + h.digest().size();
  return cid.version() == 0 ? hash : mf::varintSize(cid.version()) + mf::varintSize(cid.codec()) + hash;
}

size_t entrySize(const WantEntry& e, size_t idSize, Version v) {
  size_t n = fieldSize(idSize) + intSize(e.priority) + boolSize(e.cancel);
  if (v == Version::V120) n += intSize(static_cast<int32_t>(e.wantType)) + boolSize(e.sendDontHave);
  return n;
}

// 1.0.0 sends bare data without a prefix and the reader rebuilds a version 0 id from it, so blocks
// with other ids are left out.
bool carried(const MessageBlock& b, Version v) { return v != Version::V100 || b.cid().version() == 0; }
// The bytes of a block's field before its data.
size_t blockHeadSize(const MessageBlock& b, Version v) {
  const size_t data = b.data().size();
  if (v == Version::V100) return fieldSize(data) - data;
  // For 1000 bytes under a version 1 raw SHA2-256 id: prefix field 1+1+4 = 6, data field 1+2+1000
  // = 1003, payload 1009, whole field 1+2+1009 = 1012, so the head is 12 bytes.
  const size_t payload = fieldSize(prefixSize(b.cid())) + fieldSize(data);
  return fieldSize(payload) - data;
}

bool hasWantlist(const Message& m) { return !m.wants.empty() || m.full; }

// The message's bytes save its blocks' data, and the data's sizes.
struct Sizes {
  size_t wantlist = 0, own = 0, blocks = 0;
};
Sizes sizesOf(const Message& m, Version v) {
  Sizes s;
  if (hasWantlist(m)) {
    for (auto& e : m.wants) s.wantlist += fieldSize(entrySize(e, cidSize(e.cid), v));
    s.wantlist += boolSize(m.full);
    s.own += fieldSize(s.wantlist);
  }
  for (auto& b : m.blocks) {
    if (!carried(b, v)) continue;
    s.own += blockHeadSize(b, v);
    s.blocks += b.data().size();
  }
  if (v == Version::V120) {
    for (auto& p : m.presences) s.own += fieldSize(fieldSize(cidSize(p.cid)) + intSize(static_cast<int32_t>(p.type)));
    s.own += intSize(m.pendingBytes);
  }
  return s;
}

}  // namespace

size_t framedSize(const Message& m, Version v) {
  const Sizes sizes = sizesOf(m, v);
  return mf::varintSize(sizes.own + sizes.blocks) + sizes.own + sizes.blocks;
}

// Appends m to whatever was added before. Pieces refer to own bytes by offset, because own_ may
// reallocate as it grows, and to block data by its address, so the blocks' buffers must outlive
// the use of parts().
size_t FramedParts::add(const Message& m, Version v) {
  const Sizes sizes = sizesOf(m, v);
  const size_t total = sizes.own + sizes.blocks;
  size_t cut = own_.size();  // where the next run of our own bytes begins
  // Closes the run of own bytes so far as one piece; an empty run adds none. A message with one
  // non-empty block gives head, data, and then a tail if anything follows.
  const auto endRun = [&] {
    if (own_.size() > cut) pieces_.push_back({true, cut, own_.size() - cut, {}});
    cut = own_.size();
  };
  // The length goes first, so it comes from sizesOf; if it differed from the bytes written below,
  // the peer would split the stream in the wrong place.
  putVarint(own_, total);
  if (hasWantlist(m)) {
    putTag(own_, 1, 2);
    putVarint(own_, sizes.wantlist);
    for (auto& e : m.wants) {
      const auto id = e.cid.bytes();
      putTag(own_, 1, 2);
      putVarint(own_, entrySize(e, id.size(), v));
      putBytes(own_, 1, id);
      putInt(own_, 2, e.priority);
      putBool(own_, 3, e.cancel);
      if (v == Version::V120) {
        putInt(own_, 4, static_cast<int32_t>(e.wantType));
        putBool(own_, 5, e.sendDontHave);
      }
    }
    putBool(own_, 2, m.full);
  }
  for (auto& b : m.blocks) {
    if (!carried(b, v)) continue;
    const size_t data = b.data().size();
    if (v == Version::V100) {
      putTag(own_, 2, 2);
    } else {
      const size_t prefix = prefixSize(b.cid());
      putTag(own_, 3, 2);
      putVarint(own_, fieldSize(prefix) + fieldSize(data));
      putTag(own_, 1, 2);
      putVarint(own_, prefix);
      putPrefix(own_, b.cid());
      putTag(own_, 2, 2);
    }
    putVarint(own_, data);
    endRun();
    // An empty block still has its head with length 0, but no piece.
    if (data) pieces_.push_back({false, 0, 0, b.data()});
  }
  if (v == Version::V120) {
    for (auto& p : m.presences) {
      const auto id = p.cid.bytes();
      putTag(own_, 4, 2);
      putVarint(own_, fieldSize(id.size()) + intSize(static_cast<int32_t>(p.type)));
      putBytes(own_, 1, id);
      putInt(own_, 2, static_cast<int32_t>(p.type));
    }
    putInt(own_, 5, m.pendingBytes);
  }
  endRun();
  const size_t framed = mf::varintSize(total) + total;
  size_ += framed;
  return framed;
}

// Spans are made only now, when own_ has stopped growing. They hold until the next add, clear or
// parts call.
std::span<const std::span<const uint8_t>> FramedParts::parts() {
  parts_.clear();
  for (auto& p : pieces_) parts_.push_back(p.own ? std::span<const uint8_t>(own_).subspan(p.offset, p.size) : p.block);
  return parts_;
}

void FramedParts::clear() {
  own_.clear();
  pieces_.clear();
  parts_.clear();
  size_ = 0;
}

namespace {

// The message as one buffer, without its length prefix unless `framed`.
std::vector<uint8_t> joined(const Message& m, Version v, bool framed) {
  FramedParts parts;
  parts.add(m, v);
  Bytes out;
  out.reserve(parts.size());
  for (auto& p : parts.parts()) out.insert(out.end(), p.begin(), p.end());
  if (!framed) {
    // A message of 300 bytes starts with AC 02, so lead ends at 2. add writes a prefix even for an
    // empty message, so out has at least one byte.
    size_t lead = 1;  // the length prefix: its bytes up to the first without the high bit
    while (out[lead - 1] & 0x80) ++lead;
    out.erase(out.begin(), out.begin() + static_cast<long>(lead));
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encode(const Message& m, Version v) { return joined(m, v, false); }

std::vector<uint8_t> encodeFramed(const Message& m, Version v) { return joined(m, v, true); }

namespace {

base::Result<Message> decodeMessage(View bytes, size_t maxSize, const SharedBytes* owner) {
  if (bytes.size() > maxSize) return std::unexpected(base::Error::withCause("bitswap: message too large", ErrBadMessage));
  pb::Reader r(bytes);
  Message m;
  while (r.next()) {
    base::Result<void> step;
    if (r.field() == 1 && r.wireType() == 2) {
      step = decodeWantlist(r.bytesValue(), m);
    } else if (r.field() == 2 && r.wireType() == 2) {
      addBlock(m, mf::Cid::v0(mf::Multihash::sha2_256(r.bytesValue())).value(), r.bytesValue(), owner);
    } else if (r.field() == 3 && r.wireType() == 2) {
      step = decodePayload(r.bytesValue(), m, owner);
    } else if (r.field() == 4 && r.wireType() == 2) {
      step = decodePresence(r.bytesValue(), m);
    } else if (r.field() == 5 && r.wireType() == 0) {
      m.pendingBytes = static_cast<int32_t>(r.varintValue());
    }
    if (!step) return std::unexpected(step.error());
  }
  if (r.failed()) return std::unexpected(ErrBadMessage);
  // Tells the holder that the block ids were computed from the data here, not claimed by the peer.
  m.idsFromBytes = true;
  return m;
}

}  // namespace

// With no owner the block data is copied, so bytes may be freed once this returns.
base::Result<Message> decode(std::span<const uint8_t> bytes, size_t maxSize) { return decodeMessage(bytes, maxSize, nullptr); }

// bytes must lie within buffer. Blocks take shared references to it, so one small block can keep a
// large buffer alive; see compact.
base::Result<Message> decode(SharedBytes buffer, std::span<const uint8_t> bytes, size_t maxSize) {
  return decodeMessage(bytes, maxSize, &buffer);
}

MessageBlock::MessageBlock(mf::Cid cid, std::vector<uint8_t> data) : cid_(std::move(cid)), ownBuffer_(true) {
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(data));
  // The vector stays where it is when the pointer is moved, so the view remains valid.
  bytes_ = *owned;
  owner_ = std::move(owned);
}

MessageBlock MessageBlock::compact() const {
  // A 1000-byte block in a 64 KiB buffer is copied, as 65536 > 2 * 1000 + 4096 = 6096; one that
  // fills at least half its buffer goes on sharing it.
  if (owner_ && owner_->capacity() > 2 * bytes_.size() + 4096) {
    return MessageBlock(cid_, std::vector<uint8_t>(bytes_.begin(), bytes_.end()));
  }
  return *this;
}

Block MessageBlock::take() && {
  // The vector can be moved out only if this object alone holds it; a copy of the block raises the
  // count, and a view lies in a buffer that may hold other messages. Those cases copy below.
  if (ownBuffer_ && owner_.use_count() == 1) {
    // Made (not const) by the constructor above, and held by nobody else.
    auto bytes = std::move(const_cast<std::vector<uint8_t>&>(*owner_));
    owner_.reset();
    bytes_ = {};
    return Block(std::move(cid_), std::move(bytes));
  }
  Block copy(std::move(cid_), std::vector<uint8_t>(bytes_.begin(), bytes_.end()));
  owner_.reset();
  bytes_ = {};
  return copy;
}

MessageBlock::MessageBlock(const Block& block) : MessageBlock(block.cid(), block.data()) {}

MessageBlock::MessageBlock(Block&& block) : MessageBlock(mf::Cid(block.cid()), std::move(block).release()) {}

}  // namespace ipfs::bitswap
