/*
 * Turns one MessagePack map into a record by dispatching on member names. Each public decoder
 * gives block a function that assigns names to fields; block owns the Reader and the record,
 * members walks the map, and the function picks a scalar, list or nested reader for the value.
 * They all share one Reader, so every value must be consumed exactly once, either by the field
 * function or by a skip. Errors travel outward through Result and gain a member name or list index
 * at each level, so a failed decode returns no partial record.
 */
#include "src/tolmtypes/dag_older.h"

#include "lib/base/format.h"
#include "lib/base/msgpack/msgpack.h"

namespace tolm::tolmtypes {
namespace {

using base::Result;
using base::msgpack::Reader;

Result<void> text(Reader& r, std::string& out) {
  // Nil leaves the target untouched. In a fresh record that means its default; if a name occurs
  // twice, a later nil keeps the earlier value.
  if (r.readNilIf()) return base::ok();
  auto s = r.readStr();
  if (!s) return base::fail(s.error());
  // The bytes are copied, so the record does not depend on the input span after decoding.
  out.assign(s->begin(), s->end());
  return base::ok();
}

// The target is written only after a successful read and takes the full 64-bit value, without the
// narrowing that messages apply.
Result<void> integer(Reader& r, int64_t& out) {
  if (r.readNilIf()) return base::ok();
  auto v = r.readInt();
  if (!v) return base::fail(v.error());
  out = *v;
  return base::ok();
}

// The binary counterpart of text: a later value replaces an earlier one, and nil changes nothing.
Result<void> bytes(Reader& r, std::vector<uint8_t>& out) {
  if (r.readNilIf()) return base::ok();
  auto b = r.readBin();
  if (!b) return base::fail(b.error());
  out.assign(b->begin(), b->end());
  return base::ok();
}

// One map, member by member: `field(name)` reads the value of a name it knows and returns true,
// or returns false to have the value skipped. Members with keys that are not strings are skipped.
template <typename Field>
Result<void> members(Reader& r, Field&& field) {
  // The header counts pairs. Each round must consume one key and one value, or the next round
  // would take the middle of a value for a key.
  auto n = r.readMapHeader();
  if (!n) return base::fail(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto keyType = r.peekType();
    if (!keyType) return base::fail(keyType.error());
    bool known = false;
    // A key stored as binary counts as a name too and is read the same way as a string.
    if (*keyType == base::msgpack::Type::Str || *keyType == base::msgpack::Type::Bin) {
      auto key = r.readStr();
      if (!key) return base::fail(key.error());
      // The name needs to outlive the reading of its value, because it is put in front of an error
      // from there.
      std::string name(*key);
      auto read = field(name);
      // Wrapping happens from the inside out, so the outermost name ends up first, as in "Content:
      // [0]: Size: msgpack: ...".
      if (!read) return std::unexpected(read.error().wrap(name));
      known = *read;
    } else if (auto skipped = r.skip(); !skipped) {
      return skipped;
    }
    // Reached with an unknown name or a key that was itself skipped; in both cases the value is
    // still unread. A field function that returns false must therefore have consumed nothing.
    if (!known) {
      if (auto skipped = r.skip(); !skipped) return skipped;
    }
  }
  return base::ok();
}

// A nested record: nil leaves it empty.
template <typename Field>
Result<void> nested(Reader& r, Field&& field) {
  if (r.readNilIf()) return base::ok();
  return members(r, std::forward<Field>(field));
}

template <typename T, typename Element>
Result<void> list(Reader& r, std::vector<T>& out, Element&& element) {
  if (r.readNilIf()) return base::ok();
  auto n = r.readArrayHeader();
  if (!n) return base::fail(n.error());
  // A repeated list name replaces the earlier list: two elements followed by one leave one.
  out.clear();
  out.reserve(*n);  // bounded by the reader: every element takes at least one byte
  for (uint32_t i = 0; i < *n; ++i) {
    // A new item per round keeps members missing from one element from inheriting the previous
    // element's values.
    T item;
    if (auto read = element(r, item); !read) return std::unexpected(read.error().wrap(base::sprintf("[%d]", i)));
    out.push_back(std::move(item));
  }
  return base::ok();
}

// Turns the Result<void> of a field read into "known".
Result<bool> known(Result<void> read) {
  // The error passes on unchanged, as members adds the name. True means the value was consumed,
  // even if it was nil.
  if (!read) return std::unexpected(read.error());
  return true;
}

// Serves both as the element reader of lists and for the single Trash entry. Names may come in any
// order, and a nil element becomes an empty entry.
Result<void> readMidDesc(Reader& r, MidDesc& d) {
  return nested(r, [&](const std::string& name) -> Result<bool> {
    if (name == "Mid") return known(text(r, d.Mid));
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Size") return known(integer(r, d.Size));
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Name") return known(text(r, d.Name));
    return false;
  });
}

// Knows the five names of readMidDesc and four more that occur in trash entries only.
Result<void> trashMidDesc(Reader& r, TrashMidDesc& d) {
  return nested(r, [&](const std::string& name) -> Result<bool> {
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Mid") return known(text(r, d.Mid));
    if (name == "Size") return known(integer(r, d.Size));
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Name") return known(text(r, d.Name));
    if (name == "OriginalPath") return known(text(r, d.OriginalPath));
    if (name == "OriginalParentMid") return known(text(r, d.OriginalParentMid));
    if (name == "OriginalVolumeMid") return known(text(r, d.OriginalVolumeMid));
    if (name == "TrashDate") return known(integer(r, d.TrashDate));
    return false;
  });
}

Result<void> encParam(Reader& r, TolmEncParam& p) {
  return nested(r, [&](const std::string& name) -> Result<bool> {
    if (name == "Key") return known(bytes(r, p.Key));
    return false;
  });
}

// Type, MPTR and HashCID are kept here, although shards lose them once the record is converted to
// a message.
Result<void> cidDesc(Reader& r, CidDesc& d) {
  return nested(r, [&](const std::string& name) -> Result<bool> {
    if (name == "Cid") return known(text(r, d.Cid));
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Size") return known(integer(r, d.Size));
    if (name == "Encryption") return known(encParam(r, d.Encryption));
    if (name == "Type") return known(text(r, d.Type));
    if (name == "MPTR") return known(text(r, d.MPTR));
    if (name == "HashCID") return known(text(r, d.HashCID));
    return false;
  });
}

Result<void> eccParam(Reader& r, EccParam& p) {
  return nested(r, [&](const std::string& name) -> Result<bool> {
    if (name == "Data") return known(integer(r, p.Data));
    if (name == "Parity") return known(integer(r, p.Parity));
    return false;
  });
}

// A whole block: exactly one map, nothing after it.
template <typename Record, typename Field>
Result<Record> block(std::span<const uint8_t> data, Field&& field) {
  Reader r(data);
  Record record;
  // The field function takes reader, record and name; this lambda binds the first two for members.
  // Calling members directly, not nested, makes a nil at the top level an error instead of an
  // empty record.
  if (auto read = members(r, [&](const std::string& name) { return field(r, record, name); }); !read) {
    return std::unexpected(read.error());
  }
  // For an empty map followed by the one-byte integer 1, this reports 1 bytes at offset 1.
  if (!r.atEnd()) {
    return base::fail(base::sprintf("msgpack: %d bytes after the record at offset %d", r.remaining(), r.offset()));
  }
  return record;
}

}  // namespace

// The kind text is stored as found and not compared with "Workspace", so callers that depend on
// the kind must look at Type themselves. The same holds for the other decoders.
Result<TolmWorkspaceDag> decodeOlderWorkspaceDag(std::span<const uint8_t> data) {
  return block<TolmWorkspaceDag>(data, [](Reader& r, TolmWorkspaceDag& d, const std::string& name) -> Result<bool> {
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Volumes") return known(list(r, d.Volumes, readMidDesc));
    if (name == "Trash") return known(readMidDesc(r, d.Trash));
    return false;
  });
}

Result<TolmTrashDag> decodeOlderTrashDag(std::span<const uint8_t> data) {
  return block<TolmTrashDag>(data, [](Reader& r, TolmTrashDag& d, const std::string& name) -> Result<bool> {
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Content") return known(list(r, d.Content, trashMidDesc));
    return false;
  });
}

// A folder's map fits here as well; its VolumeMid is unknown to this function and gets skipped.
Result<TolmVolumeDag> decodeOlderVolumeDag(std::span<const uint8_t> data) {
  return block<TolmVolumeDag>(data, [](Reader& r, TolmVolumeDag& d, const std::string& name) -> Result<bool> {
    if (name == "Name") return known(text(r, d.Name));
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Content") return known(list(r, d.Content, readMidDesc));
    return false;
  });
}

Result<TolmFolderDag> decodeOlderFolderDag(std::span<const uint8_t> data) {
  return block<TolmFolderDag>(data, [](Reader& r, TolmFolderDag& d, const std::string& name) -> Result<bool> {
    if (name == "Name") return known(text(r, d.Name));
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Content") return known(list(r, d.Content, readMidDesc));
    if (name == "VolumeMid") return known(text(r, d.VolumeMid));
    return false;
  });
}

// Entries are looked up under "Chunks", so a map that has "Content" instead decodes with an empty
// list.
Result<TolmFileDag> decodeOlderFileDag(std::span<const uint8_t> data) {
  return block<TolmFileDag>(data, [](Reader& r, TolmFileDag& d, const std::string& name) -> Result<bool> {
    if (name == "Name") return known(text(r, d.Name));
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Chunks") return known(list(r, d.Chunks, readMidDesc));
    return false;
  });
}

Result<TolmChunkDag> decodeOlderChunkDag(std::span<const uint8_t> data) {
  return block<TolmChunkDag>(data, [](Reader& r, TolmChunkDag& d, const std::string& name) -> Result<bool> {
    if (name == "Type") return known(text(r, d.Type));
    if (name == "Version") return known(integer(r, d.Version));
    if (name == "EccParam") return known(eccParam(r, d.EccParam));
    if (name == "Shards") return known(list(r, d.Shards, cidDesc));
    if (name == "Size") return known(integer(r, d.Size));
    return false;
  });
}

}  // namespace tolm::tolmtypes
