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
  if (r.failed()) return std::unexpected(ErrBadMessage);
  if (!cid) return std::unexpected(ErrBadMessage);
  auto parsed = mf::Cid::fromBytes(*cid);
  if (!parsed) return std::unexpected(base::Error::withCause("bitswap: bad content id in a want", ErrBadMessage));
  e.cid = std::move(*parsed);
  return e;
}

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

base::Result<void> decodePayload(View bytes, Message& m) {
  pb::Reader r(bytes);
  std::optional<View> prefix;
  View data;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) prefix = r.bytesValue();
    else if (r.field() == 2 && r.wireType() == 2) data = r.bytesValue();
  }
  if (r.failed()) return std::unexpected(ErrBadMessage);
  if (!prefix) return std::unexpected(ErrBadMessage);
  auto cid = cidFromPrefix(*prefix, data);
  if (!cid) {
    ++m.refusedBlocks;
    return base::ok();
  }
  m.blocks.emplace_back(std::move(*cid), Bytes(data.begin(), data.end()));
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
  putVarint(out, cid.version());
  putVarint(out, cid.codec());
  putVarint(out, cid.hash().code());
  putVarint(out, cid.hash().digest().size());
  return out;
}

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

// The protobuf bytes of `m`, after its varint length when `framed`, in place of what `out` held.
// Sized in advance, so that each block's bytes are copied once, straight into their place.
void encodeMessage(const Message& m, Version v, bool framed, Bytes& out) {
  out.clear();
  Bytes wl;
  if (!m.wants.empty() || m.full) {
    Bytes entry;
    for (auto& e : m.wants) {
      entry.clear();
      putBytes(entry, 1, e.cid.bytes());
      putInt(entry, 2, e.priority);
      putBool(entry, 3, e.cancel);
      if (v == Version::V120) {
        putInt(entry, 4, static_cast<int32_t>(e.wantType));
        putBool(entry, 5, e.sendDontHave);
      }
      putBytes(wl, 1, entry);
    }
    putBool(wl, 2, m.full);
  }
  Bytes tail;  // presences and pending bytes
  if (v == Version::V120) {
    Bytes presence;
    for (auto& p : m.presences) {
      presence.clear();
      putBytes(presence, 1, p.cid.bytes());
      putInt(presence, 2, static_cast<int32_t>(p.type));
      putBytes(tail, 4, presence);
    }
    putInt(tail, 5, m.pendingBytes);
  }
  std::vector<Bytes> prefixes;
  size_t total = ((!m.wants.empty() || m.full) ? fieldSize(wl.size()) : 0) + tail.size();
  for (auto& b : m.blocks) {
    if (v == Version::V100) {
      if (b.cid().version() == 0) total += fieldSize(b.data().size());
      continue;
    }
    prefixes.push_back(cidPrefix(b.cid()));
    total += fieldSize(fieldSize(prefixes.back().size()) + fieldSize(b.data().size()));
  }
  out.reserve(total + (framed ? mf::varintSize(total) : 0));
  if (framed) putVarint(out, total);
  if (!m.wants.empty() || m.full) putBytes(out, 1, wl);
  size_t i = 0;
  for (auto& b : m.blocks) {
    if (v == Version::V100) {
      if (b.cid().version() == 0) putBytes(out, 2, b.data());
      continue;
    }
    const Bytes& prefix = prefixes[i++];
    putTag(out, 3, 2);
    putVarint(out, fieldSize(prefix.size()) + fieldSize(b.data().size()));
    putBytes(out, 1, prefix);
    putBytes(out, 2, b.data());
  }
  out.insert(out.end(), tail.begin(), tail.end());
}

}  // namespace

std::vector<uint8_t> encode(const Message& m, Version v) {
  Bytes out;
  encodeMessage(m, v, false, out);
  return out;
}

std::vector<uint8_t> encodeFramed(const Message& m, Version v) {
  Bytes out;
  encodeMessage(m, v, true, out);
  return out;
}

void encodeFramed(const Message& m, Version v, std::vector<uint8_t>& out) { encodeMessage(m, v, true, out); }

base::Result<Message> decode(std::span<const uint8_t> bytes, size_t maxSize) {
  if (bytes.size() > maxSize) return std::unexpected(base::Error::withCause("bitswap: message too large", ErrBadMessage));
  pb::Reader r(bytes);
  Message m;
  while (r.next()) {
    base::Result<void> step;
    if (r.field() == 1 && r.wireType() == 2) {
      step = decodeWantlist(r.bytesValue(), m);
    } else if (r.field() == 2 && r.wireType() == 2) {
      auto hash = mf::Multihash::sha2_256(r.bytesValue());
      m.blocks.emplace_back(mf::Cid::v0(std::move(hash)).value(), Bytes(r.bytesValue().begin(), r.bytesValue().end()));
    } else if (r.field() == 3 && r.wireType() == 2) {
      step = decodePayload(r.bytesValue(), m);
    } else if (r.field() == 4 && r.wireType() == 2) {
      step = decodePresence(r.bytesValue(), m);
    } else if (r.field() == 5 && r.wireType() == 0) {
      m.pendingBytes = static_cast<int32_t>(r.varintValue());
    }
    if (!step) return std::unexpected(step.error());
  }
  if (r.failed()) return std::unexpected(ErrBadMessage);
  m.idsFromBytes = true;
  return m;
}

}  // namespace ipfs::bitswap
