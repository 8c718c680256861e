/*
 * Turns descriptors, platform records and upload events into stored bytes and back. Each toStored
 * for a descriptor or record writes a map header and then that many name and value pairs; its
 * counterpart goes through decodeWhole, which starts from a default value, and readMap, which
 * hands over one field at a time by name. Field order therefore does not matter when reading, and
 * an absent field keeps its default. Upload events bypass this path and use the codec of the
 * metrics package. The first error ends a decode, and the partly filled value is dropped.
 */
#include "src/transfer/stored.h"

#include <functional>

#include "lib/base/msgpack/msgpack.h"

namespace tolm::transfer {
namespace {

namespace mp = base::msgpack;
using base::Result;

task::StoredValue take(mp::Writer& w) { return task::StoredValue{w.take()}; }

// Reads one map, handing each present (non-nil) field to `field`, which returns false for a name
// it does not know (the value is then skipped).
Result<void> readMap(mp::Reader& r, const std::function<Result<bool>(std::string_view)>& field) {
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.readStr();
    if (!key) return std::unexpected(key.error());
    // The nil is consumed before `field` sees the name, so the field stays as it was: a map
    // holding only "Mid" with nil decodes to an empty Mid, not to a type error.
    if (r.readNilIf()) continue;
    auto known = field(*key);
    if (!known) return std::unexpected(known.error());
    // A `field` that answers false must have read nothing: the skip takes the whole value, and
    // only then does the next round start on a name.
    if (!*known) {
      if (auto skipped = r.skip(); !skipped) return skipped;
    }
  }
  return base::ok();
}

Result<bool> readText(mp::Reader& r, std::string& out) {
  auto s = r.readStr();
  if (!s) return std::unexpected(s.error());
  out = std::string(*s);
  return true;
}

Result<bool> readInt(mp::Reader& r, int64_t& out) {
  auto v = r.readInt();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return true;
}

// Callers name T explicitly, since it cannot be deduced from a lambda passed as a std::function.
template <typename T>
Result<T> decodeWhole(const task::StoredValue& value, const std::function<Result<void>(mp::Reader&, T&)>& read) {
  T out{};
  if (value.empty()) return out;
  mp::Reader r(value.bytes);
  if (auto got = read(r, out); !got) return std::unexpected(got.error());
  // The map must fill the value exactly; bytes left over mean a damaged value or a header count
  // smaller than the pairs written.
  if (!r.atEnd()) return base::fail("trailing bytes after a stored value");
  return out;
}

}  // namespace

task::StoredValue toStored(const tolmtypes::CidDesc& d) {
  mp::Writer w;
  // The count must equal the pairs written below, with Encryption and its nested map counting as
  // one. An eighth pair under a header of 7 would be left unread and fail the decode as trailing
  // bytes.
  w.mapHeader(7);
  w.str("Cid"); w.str(d.Cid);
  w.str("Version"); w.integer(d.Version);
  w.str("Size"); w.integer(d.Size);
  w.str("Encryption"); w.mapHeader(1); w.str("Key"); w.bin(d.Encryption.Key);
  w.str("Type"); w.str(d.Type);
  w.str("MPTR"); w.str(d.MPTR);
  w.str("HashCID"); w.str(d.HashCID);
  return take(w);
}

task::StoredValue toStored(const tolmtypes::MidDesc& d) {
  mp::Writer w;
  w.mapHeader(5);
  w.str("Mid"); w.str(d.Mid);
  w.str("Version"); w.integer(d.Version);
  w.str("Size"); w.integer(d.Size);
  w.str("Type"); w.str(d.Type);
  w.str("Name"); w.str(d.Name);
  return take(w);
}

task::StoredValue toStored(const mutablelayer::MutableRecord& m) {
  mp::Writer w;
  // Counts Metadata even when the record has none, because a nil is still written under its name.
  w.mapHeader(12);
  w.str("Mid"); w.str(m.Mid);
  w.str("Cid"); w.str(m.Cid);
  w.str("BlockKey"); w.str(m.BlockKey);
  w.str("DedupKey"); w.str(m.DedupKey);
  w.str("HashCid"); w.str(m.HashCid);
  w.str("PreviousHashCid"); w.str(m.PreviousHashCid);
  w.str("Size"); w.integer(m.Size);
  w.str("Expiry"); w.integer(m.Expiry);
  w.str("UpdatedAt"); w.integer(m.UpdatedAt);
  w.str("CreatedAt"); w.integer(m.CreatedAt);
  w.str("Type"); w.str(m.Type);
  w.str("Metadata");
  // Keeps a record without metadata apart from one whose metadata is empty: the nil is passed over
  // on reading and leaves the optional unset, while a map of zero entries sets it.
  if (!m.Metadata) {
    w.nil();
  } else {
    w.mapHeader(static_cast<uint32_t>(m.Metadata->size()));
    for (const auto& [k, v] : *m.Metadata) {
      w.str(k);
      w.str(v);
    }
  }
  return take(w);
}

task::StoredValue toStored(const metrics::FileUploadEvent& event) {
  return task::StoredValue{metrics::encodeFileUploadEvent(event)};
}

Result<tolmtypes::CidDesc> cidDescFrom(const task::StoredValue& value) {
  return decodeWhole<tolmtypes::CidDesc>(value, [](mp::Reader& r, tolmtypes::CidDesc& d) {
    return readMap(r, [&](std::string_view k) -> Result<bool> {
      if (k == "Cid") return readText(r, d.Cid);
      if (k == "Version") return readInt(r, d.Version);
      if (k == "Size") return readInt(r, d.Size);
      if (k == "Type") return readText(r, d.Type);
      if (k == "MPTR") return readText(r, d.MPTR);
      if (k == "HashCID") return readText(r, d.HashCID);
      if (k == "Encryption") {
        // The nested map follows the same rules as the outer one: unknown names are skipped, and
        // without a "Key" the key stays empty.
        auto got = readMap(r, [&](std::string_view f) -> Result<bool> {
          if (f != "Key") return false;
          auto b = r.readBin();
          if (!b) return std::unexpected(b.error());
          d.Encryption.Key.assign(b->begin(), b->end());
          return true;
        });
        if (!got) return std::unexpected(got.error());
        return true;
      }
      return false;
    });
  });
}

Result<tolmtypes::MidDesc> midDescFrom(const task::StoredValue& value) {
  return decodeWhole<tolmtypes::MidDesc>(value, [](mp::Reader& r, tolmtypes::MidDesc& d) {
    return readMap(r, [&](std::string_view k) -> Result<bool> {
      if (k == "Mid") return readText(r, d.Mid);
      if (k == "Version") return readInt(r, d.Version);
      if (k == "Size") return readInt(r, d.Size);
      if (k == "Type") return readText(r, d.Type);
      if (k == "Name") return readText(r, d.Name);
      return false;
    });
  });
}

Result<mutablelayer::MutableRecord> mutableRecordFrom(const task::StoredValue& value) {
  return decodeWhole<mutablelayer::MutableRecord>(value, [](mp::Reader& r, mutablelayer::MutableRecord& m) {
    return readMap(r, [&](std::string_view k) -> Result<bool> {
      if (k == "Mid") return readText(r, m.Mid);
      if (k == "Cid") return readText(r, m.Cid);
      if (k == "BlockKey") return readText(r, m.BlockKey);
      if (k == "DedupKey") return readText(r, m.DedupKey);
      if (k == "HashCid") return readText(r, m.HashCid);
      if (k == "PreviousHashCid") return readText(r, m.PreviousHashCid);
      if (k == "Size") return readInt(r, m.Size);
      if (k == "Expiry") return readInt(r, m.Expiry);
      if (k == "UpdatedAt") return readInt(r, m.UpdatedAt);
      if (k == "CreatedAt") return readInt(r, m.CreatedAt);
      if (k == "Type") return readText(r, m.Type);
      if (k == "Metadata") {
        // These names are data, not known fields, so the entries are read directly instead of
        // through readMap. A nil is therefore not passed over here but read as text.
        auto n = r.readMapHeader();
        if (!n) return std::unexpected(n.error());
        // Set before the loop so that a map of zero entries still yields present, empty metadata.
        // Of two entries with the same name, the later one wins.
        m.Metadata.emplace();
        for (uint32_t i = 0; i < *n; ++i) {
          std::string key, text;
          if (auto got = readText(r, key); !got) return got;
          if (auto got = readText(r, text); !got) return got;
          (*m.Metadata)[key] = text;
        }
        return true;
      }
      return false;
    });
  });
}

Result<metrics::FileUploadEvent> uploadEventFrom(const task::StoredValue& value) {
  // The empty case is handled here because this decoder does not go through decodeWhole.
  if (value.empty()) return metrics::FileUploadEvent{};
  return metrics::decodeFileUploadEvent(value.bytes);
}

}  // namespace tolm::transfer
