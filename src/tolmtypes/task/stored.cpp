/*
 * Turns a task into one MessagePack map and back, sealing its secret keys under a process-wide
 * local key on the way out and opening them on the way in. Encoding writes the task's fields, then
 * a tagged working state chosen by the variant it holds; decoding walks the maps by name, so field
 * order is free except that the kind must precede the value. Values of foreign types pass through
 * as raw encoded bytes, cut from the input by reader offsets. Any failure ends the whole call with
 * an error, so no partial task is returned. The local key must be installed before a task that
 * carries keys is encoded or decoded.
 */
#include "src/tolmtypes/task/stored.h"

#include <mutex>
#include <string>

#include "lib/base/msgpack/msgpack.h"
#include "src/crypto/aes.h"

namespace tolm::task {
namespace {

namespace mp = base::msgpack;
using base::Result;

// These tags are part of the stored data: readMetadata compares them with the "Kind" it reads, so
// changing one makes tasks already stored under it fail to decode.
constexpr std::string_view kKindCurrent = "FileUploadOrUpdateMetadata";
constexpr std::string_view kKindEarlier = "FileUploadMetadata";

std::mutex keyMu;
std::vector<uint8_t> localKey;  // guarded by keyMu

// Returns a copy, so encryption and decryption run without holding keyMu. Each seal or open
// fetches the key again, so the key must stay the same for a whole encode if its values are to be
// opened with one key.
std::vector<uint8_t> currentKey() {
  std::lock_guard lock(keyMu);
  return localKey;
}

Result<std::vector<uint8_t>> sealKey(std::span<const uint8_t> plain) {
  // An absent key stays an empty value and is not encrypted. This test comes before the key
  // lookup, so a task without keys can be stored when no local key is installed.
  if (plain.empty()) return std::vector<uint8_t>{};
  auto key = currentKey();
  if (key.empty()) return std::unexpected(ErrNoLocalKey);
  return crypto::EncryptData(key, plain);
}

Result<std::vector<uint8_t>> openKey(std::span<const uint8_t> sealed) {
  // Mirrors sealKey: empty bytes mean that no key was stored, so they open to an empty key and
  // need no local key.
  if (sealed.empty()) return std::vector<uint8_t>{};
  auto key = currentKey();
  if (key.empty()) return std::unexpected(ErrNoLocalKey);
  return crypto::DecryptCipherData(key, sealed);
}

// A record of `ParentMutables` (a MessagePack map of a mutable record's fields) with its
// "BlockKey" and "DedupKey" sealed under the local key (`seal`), as bin, or opened again; the
// other fields are copied as they are. A key stored in clear (by an earlier version) is read as
// it is, and so is a value that is no map.
Result<StoredValue> recordKeys(const StoredValue& v, bool seal) {
  if (v.empty()) return v;
  mp::Reader r(v.bytes);
  if (auto type = r.peekType(); !type || *type != mp::Type::Map) return v;  // not a record: as it is
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  mp::Writer w;
  // Sealing changes values but neither adds nor drops a pair, so the header keeps the count that
  // was read. Every turn of the loop must therefore write exactly one name and one value.
  w.mapHeader(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto name = r.readStr();
    if (!name) return std::unexpected(name.error());
    w.str(*name);
    if (*name == "BlockKey" || *name == "DedupKey") {
      auto type = r.peekType();
      if (!type) return std::unexpected(type.error());
      // The MessagePack type tells whether a key is sealed: text is clear, bin is sealed. A key
      // that is already bin is not sealed a second time but falls through to the raw copy below.
      if (seal && *type == mp::Type::Str) {
        auto text = r.readStr();
        if (!text) return std::unexpected(text.error());
        auto sealed = sealKey(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
        if (!sealed) return std::unexpected(sealed.error());
        w.bin(*sealed);
        continue;
      }
      // The opened bytes go back as text, the type they had before sealing. An empty text thus
      // makes the full circle: "" becomes an empty bin and then "" again.
      if (!seal && *type == mp::Type::Bin) {
        auto sealed = r.readBin();
        if (!sealed) return std::unexpected(sealed.error());
        auto opened = openKey(*sealed);
        if (!opened) return std::unexpected(opened.error());
        w.str(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
        continue;
      }
    }
    // The offset is taken after the name and before the skip, so the copied range covers exactly
    // this field's value, however deeply nested. If the value starts at 10 and the reader stands
    // at 25 after the skip, 15 bytes are copied.
    const size_t start = r.offset();
    if (auto skipped = r.skip(); !skipped) return std::unexpected(skipped.error());
    w.raw(std::span(v.bytes).subspan(start, r.offset() - start));
  }
  return StoredValue{w.take()};
}

Result<std::vector<StoredValue>> recordsKeys(const std::vector<StoredValue>& list, bool seal) {
  std::vector<StoredValue> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    auto changed = recordKeys(v, seal);
    // One record that fails fails the whole list. Dropping it instead would lose a record, and
    // copying it as it is would store its keys in clear.
    if (!changed) return std::unexpected(changed.error().wrap(seal ? "encrypt a record's keys" : "decrypt a record's keys"));
    out.push_back(std::move(*changed));
  }
  return out;
}

// ---- writing ----

void putStored(mp::Writer& w, const StoredValue& v) {
  // An empty value has no bytes at all, yet the map or array around it has already counted it. Nil
  // fills the place, and readStored turns it back into an empty value.
  if (v.empty()) {
    w.nil();
  } else {
    // The bytes go in unchecked and must be exactly one encoded value; more or fewer would shift
    // everything that follows.
    w.raw(v.bytes);
  }
}

void putStoredList(mp::Writer& w, const std::vector<StoredValue>& list) {
  w.arrayHeader(static_cast<uint32_t>(list.size()));
  for (const auto& v : list) putStored(w, v);
}

void putRecordsByMethod(mp::Writer& w, const std::map<std::string, std::vector<StoredValue>>& m) {
  w.mapHeader(static_cast<uint32_t>(m.size()));
  for (const auto& [method, list] : m) {
    w.str(method);
    putStoredList(w, list);
  }
}

// The map is keyed by integer shard index, so gaps survive: indexes 0 and 7 are stored as two
// pairs, not as eight list places.
void putShards(mp::Writer& w, const std::map<int64_t, std::vector<StoredValue>>& m) {
  w.mapHeader(static_cast<uint32_t>(m.size()));
  for (const auto& [index, list] : m) {
    w.integer(index);
    putStoredList(w, list);
  }
}

Result<void> putCurrent(mp::Writer& w, const FileUploadOrUpdateMetadata& m) {
  // All sealing is done before the first field is written. An error here leaves a half-written map
  // in the writer, which encodeStoredTask drops by returning the error.
  auto blockKey = sealKey(m.FileBlockKey);
  if (!blockKey) return std::unexpected(blockKey.error().wrap("encrypt the block key"));
  auto dedupKey = sealKey(m.DedupKey);
  if (!dedupKey) return std::unexpected(dedupKey.error().wrap("encrypt the dedup key"));
  // The records of the parents and, for an update, of the file itself carry their block keys.
  auto parents = recordsKeys(m.ParentMutables, true);
  if (!parents) return std::unexpected(parents.error());
  // Held until the return, so the records guarded by this mutex cannot change between a written
  // count and the items after it. It is a shared lock, which lets other readers go on, and it is
  // taken after the encryption to keep the hold short.
  std::shared_lock lock(m.mutableRecordsMutex.mu);
  // Must equal the number of names written below. With 24, the reader would leave "HasThumbnail"
  // to be taken for a field of the task itself; the task's 12 pairs would then end before
  // "ErrorMessage", and decoding would fail on trailing bytes. Adding a field means raising this
  // count and adding a line to readCurrent.
  w.mapHeader(25);
  w.str("VolumeMid"); w.str(m.VolumeMid);
  w.str("ParentMid"); w.str(m.ParentMid);
  w.str("FileMid"); w.str(m.FileMid);
  w.str("MutableRecords"); putRecordsByMethod(w, m.MutableRecords);
  w.str("FileCid"); w.str(m.FileCid);
  w.str("ShardCidDescList"); putShards(w, m.ShardCidDescList);
  w.str("ChunkCidDescList"); putStoredList(w, m.ChunkCidDescList);
  w.str("FileDagCidDesc"); putStored(w, m.FileDagCidDesc);
  w.str("ParentCidDesc"); putStored(w, m.ParentCidDesc);
  w.str("ParentMutables"); putStoredList(w, *parents);
  w.str("FileMidDesc"); putStored(w, m.FileMidDesc);
  w.str("Readkey"); w.bin(m.Readkey);
  w.str("DedupKey"); w.bin(*dedupKey);
  w.str("UploadEvent"); putStored(w, m.UploadEvent);
  w.str("FinalPeers");
  // No peers and an empty value are both stored as nil, so both read back as no peers.
  if (m.FinalPeers) {
    putStored(w, *m.FinalPeers);
  } else {
    w.nil();
  }
  w.str("FileSize"); w.integer(m.FileSize);
  w.str("FileName"); w.str(m.FileName);
  w.str("FilePath"); w.str(m.FilePath);
  w.str("FileBlockKey"); w.bin(*blockKey);
  w.str("NbMetadataPeers"); w.integer(m.NbMetadataPeers);
  w.str("NbDataShardPeers"); w.integer(m.NbDataShardPeers);
  w.str("NbParityShardPeers"); w.integer(m.NbParityShardPeers);
  w.str("IsUpdate"); w.boolean(m.IsUpdate);
  w.str("FileDates");
  w.mapHeader(static_cast<uint32_t>(m.FileDates.size()));
  for (const auto& [k, v] : m.FileDates) {
    w.str(k);
    w.str(v);
  }
  w.str("HasThumbnail"); w.boolean(m.HasThumbnail);
  return base::ok();
}

void putEarlier(mp::Writer& w, const FileUploadMetadata& m) {
  // The count covers the 16 names below and must change with them. This form has no block key,
  // dedup key or parent records, so nothing is sealed and writing it cannot fail for want of a
  // local key.
  w.mapHeader(16);
  w.str("VolumeMid"); w.str(m.VolumeMid);
  w.str("ParentMid"); w.str(m.ParentMid);
  w.str("FileMid"); w.str(m.FileMid);
  w.str("MutableRecords"); putRecordsByMethod(w, m.MutableRecords);
  w.str("FileCid"); w.str(m.FileCid);
  w.str("ShardCidDescList"); putShards(w, m.ShardCidDescList);
  w.str("ChunkCidDescList"); putStoredList(w, m.ChunkCidDescList);
  w.str("FileDagCidDesc"); putStored(w, m.FileDagCidDesc);
  w.str("ParentCidDesc"); putStored(w, m.ParentCidDesc);
  w.str("Readkey"); w.bin(m.Readkey);
  w.str("UploadEvent"); putStored(w, m.UploadEvent);
  w.str("FileSize"); w.integer(m.FileSize);
  w.str("FileName"); w.str(m.FileName);
  w.str("NbMetadataPeers"); w.integer(m.NbMetadataPeers);
  w.str("NbDataShardPeers"); w.integer(m.NbDataShardPeers);
  w.str("NbParityShardPeers"); w.integer(m.NbParityShardPeers);
}

// ---- reading ----

Result<StoredValue> readStored(mp::Reader& r, std::span<const uint8_t> all) {
  // `all` must be the very buffer that `r` was built on, since the reader's offsets are used to
  // cut the value out of it. The bytes are copied, so the task does not depend on the input
  // staying alive.
  if (r.readNilIf()) return StoredValue{};
  size_t start = r.offset();
  if (auto s = r.skip(); !s) return std::unexpected(s.error());
  return StoredValue{std::vector<uint8_t>(all.begin() + start, all.begin() + r.offset())};
}

Result<std::vector<StoredValue>> readStoredList(mp::Reader& r, std::span<const uint8_t> all) {
  std::vector<StoredValue> out;
  if (r.readNilIf()) return out;
  auto n = r.readArrayHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto v = readStored(r, all);
    if (!v) return std::unexpected(v.error());
    // Items are appended as they are read instead of reserving *n places, so a large count in a
    // short input does not by itself cause a large allocation.
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::string> readText(mp::Reader& r) {
  if (r.readNilIf()) return std::string();
  auto s = r.readStr();
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

Result<int64_t> readInt(mp::Reader& r) {
  // Nil gives the type's default here and in the sibling readers (0, false, empty), so a stored
  // nil decodes like a field that is not there. Any other type goes on to the reader, which
  // reports a mismatch.
  if (r.readNilIf()) return int64_t{0};
  return r.readInt();
}

Result<bool> readBool(mp::Reader& r) {
  if (r.readNilIf()) return false;
  return r.readBool();
}

Result<std::vector<uint8_t>> readBytes(mp::Reader& r) {
  if (r.readNilIf()) return std::vector<uint8_t>{};
  auto b = r.readBin();
  if (!b) return std::unexpected(b.error());
  return std::vector<uint8_t>(b->begin(), b->end());
}

Result<std::map<std::string, std::vector<StoredValue>>> readRecordsByMethod(mp::Reader& r,
                                                                           std::span<const uint8_t> all) {
  std::map<std::string, std::vector<StoredValue>> out;
  if (r.readNilIf()) return out;
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto k = readText(r);
    if (!k) return std::unexpected(k.error());
    auto v = readStoredList(r, all);
    if (!v) return std::unexpected(v.error());
    // Assigning through [] means that the last of two equal keys wins; the earlier list is
    // replaced, not extended.
    out[*k] = std::move(*v);
  }
  return out;
}

Result<std::map<int64_t, std::vector<StoredValue>>> readShards(mp::Reader& r, std::span<const uint8_t> all) {
  std::map<int64_t, std::vector<StoredValue>> out;
  if (r.readNilIf()) return out;
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    // The index is read from the reader directly, without the nil rule of readInt above, so a nil
    // index is not taken for shard 0.
    auto k = r.readInt();
    if (!k) return std::unexpected(k.error());
    auto v = readStoredList(r, all);
    if (!v) return std::unexpected(v.error());
    out[*k] = std::move(*v);
  }
  return out;
}

Result<std::map<std::string, std::string>> readTextMap(mp::Reader& r) {
  std::map<std::string, std::string> out;
  if (r.readNilIf()) return out;
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto k = readText(r);
    if (!k) return std::unexpected(k.error());
    auto v = readText(r);
    if (!v) return std::unexpected(v.error());
    out[*k] = std::move(*v);
  }
  return out;
}

// Reads a map of named fields, calling `field(name)` for each; `field` returns false for names
// it does not know, which are skipped.
template <typename Fn>
Result<void> readFields(mp::Reader& r, Fn&& field) {
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto name = r.readStr();
    if (!name) return std::unexpected(name.error());
    // The callback keeps a contract with the skip below: when it returns true it has consumed
    // exactly the value, and when it returns false it has consumed nothing. Otherwise the next
    // turn would read a name from the middle of a value.
    auto known = field(std::string(*name));
    if (!known) return std::unexpected(known.error());
    if (!*known) {
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
    }
  }
  return base::ok();
}

// Meant for the lambdas given to readFields: it needs the field name in `f`, and its returns leave
// the lambda. `reader` is an expression placed inside the if, so it runs, and moves the reader
// forward, only when the name matches. Put a call there, not a value computed beforehand.
#define TOLM_FIELD(name, target, reader)            \
  if (f == name) {                                  \
    auto v = reader;                                \
    if (!v) return std::unexpected(v.error());      \
    target = std::move(*v);                         \
    return true;                                    \
  }

Result<FileUploadOrUpdateMetadata> readCurrent(mp::Reader& r, std::span<const uint8_t> all) {
  FileUploadOrUpdateMetadata m;
  // The sealed bytes wait here until the map has been read, so FileBlockKey and DedupKey only ever
  // receive opened keys. If a name is missing, its vector stays empty and opens to an empty key.
  std::vector<uint8_t> sealedBlockKey, sealedDedupKey;
  auto s = readFields(r, [&](const std::string& f) -> Result<bool> {
    TOLM_FIELD("VolumeMid", m.VolumeMid, readText(r));
    TOLM_FIELD("ParentMid", m.ParentMid, readText(r));
    TOLM_FIELD("FileMid", m.FileMid, readText(r));
    TOLM_FIELD("MutableRecords", m.MutableRecords, readRecordsByMethod(r, all));
    TOLM_FIELD("FileCid", m.FileCid, readText(r));
    TOLM_FIELD("ShardCidDescList", m.ShardCidDescList, readShards(r, all));
    TOLM_FIELD("ChunkCidDescList", m.ChunkCidDescList, readStoredList(r, all));
    TOLM_FIELD("FileDagCidDesc", m.FileDagCidDesc, readStored(r, all));
    TOLM_FIELD("ParentCidDesc", m.ParentCidDesc, readStored(r, all));
    TOLM_FIELD("ParentMutables", m.ParentMutables, readStoredList(r, all));
    TOLM_FIELD("FileMidDesc", m.FileMidDesc, readStored(r, all));
    TOLM_FIELD("Readkey", m.Readkey, readBytes(r));
    TOLM_FIELD("DedupKey", sealedDedupKey, readBytes(r));
    TOLM_FIELD("UploadEvent", m.UploadEvent, readStored(r, all));
    // Written out because the target is an optional: it is set only for a value that is there, and
    // nil leaves it unset.
    if (f == "FinalPeers") {
      auto v = readStored(r, all);
      if (!v) return std::unexpected(v.error());
      if (!v->empty()) m.FinalPeers = std::move(*v);
      return true;
    }
    TOLM_FIELD("FileSize", m.FileSize, readInt(r));
    TOLM_FIELD("FileName", m.FileName, readText(r));
    TOLM_FIELD("FilePath", m.FilePath, readText(r));
    TOLM_FIELD("FileBlockKey", sealedBlockKey, readBytes(r));
    TOLM_FIELD("NbMetadataPeers", m.NbMetadataPeers, readInt(r));
    TOLM_FIELD("NbDataShardPeers", m.NbDataShardPeers, readInt(r));
    TOLM_FIELD("NbParityShardPeers", m.NbParityShardPeers, readInt(r));
    TOLM_FIELD("IsUpdate", m.IsUpdate, readBool(r));
    TOLM_FIELD("FileDates", m.FileDates, readTextMap(r));
    TOLM_FIELD("HasThumbnail", m.HasThumbnail, readBool(r));
    return false;
  });
  if (!s) return std::unexpected(s.error());
  auto blockKey = openKey(sealedBlockKey);
  if (!blockKey) return std::unexpected(blockKey.error().wrap("decrypt the block key"));
  auto dedupKey = openKey(sealedDedupKey);
  if (!dedupKey) return std::unexpected(dedupKey.error().wrap("decrypt the dedup key"));
  m.FileBlockKey = std::move(*blockKey);
  m.DedupKey = std::move(*dedupKey);
  // The records were read in their sealed form, so they are opened as a list and put back in the
  // same order. Keys stored as text come through unchanged.
  auto parents = recordsKeys(m.ParentMutables, false);
  if (!parents) return std::unexpected(parents.error());
  m.ParentMutables = std::move(*parents);
  return m;
}

// Takes the same names as putEarlier writes. Nothing is opened here, so no local key is needed.
Result<FileUploadMetadata> readEarlier(mp::Reader& r, std::span<const uint8_t> all) {
  FileUploadMetadata m;
  auto s = readFields(r, [&](const std::string& f) -> Result<bool> {
    TOLM_FIELD("VolumeMid", m.VolumeMid, readText(r));
    TOLM_FIELD("ParentMid", m.ParentMid, readText(r));
    TOLM_FIELD("FileMid", m.FileMid, readText(r));
    TOLM_FIELD("MutableRecords", m.MutableRecords, readRecordsByMethod(r, all));
    TOLM_FIELD("FileCid", m.FileCid, readText(r));
    TOLM_FIELD("ShardCidDescList", m.ShardCidDescList, readShards(r, all));
    TOLM_FIELD("ChunkCidDescList", m.ChunkCidDescList, readStoredList(r, all));
    TOLM_FIELD("FileDagCidDesc", m.FileDagCidDesc, readStored(r, all));
    TOLM_FIELD("ParentCidDesc", m.ParentCidDesc, readStored(r, all));
    TOLM_FIELD("Readkey", m.Readkey, readBytes(r));
    TOLM_FIELD("UploadEvent", m.UploadEvent, readStored(r, all));
    TOLM_FIELD("FileSize", m.FileSize, readInt(r));
    TOLM_FIELD("FileName", m.FileName, readText(r));
    TOLM_FIELD("NbMetadataPeers", m.NbMetadataPeers, readInt(r));
    TOLM_FIELD("NbDataShardPeers", m.NbDataShardPeers, readInt(r));
    TOLM_FIELD("NbParityShardPeers", m.NbParityShardPeers, readInt(r));
    return false;
  });
  if (!s) return std::unexpected(s.error());
  return m;
}

Result<TaskMetadata> readMetadata(mp::Reader& r, std::span<const uint8_t> all) {
  if (r.readNilIf()) return TaskMetadata{};
  std::string kind;
  TaskMetadata out;
  bool haveValue = false;
  // "Kind" is written before "Value"; a "Value" seen first cannot be told apart and fails.
  auto s = readFields(r, [&](const std::string& f) -> Result<bool> {
    if (f == "Kind") {
      auto k = readText(r);
      if (!k) return std::unexpected(k.error());
      kind = *k;
      return true;
    }
    if (f == "Value") {
      // Nil is accepted before the kind is looked at, so a tagged state without a value reads as
      // no working state, whatever its tag.
      if (r.readNilIf()) return true;
      if (kind == kKindCurrent) {
        auto m = readCurrent(r, all);
        if (!m) return std::unexpected(m.error());
        out = std::move(*m);
      } else if (kind == kKindEarlier) {
        auto m = readEarlier(r, all);
        if (!m) return std::unexpected(m.error());
        out = std::move(*m);
      } else {
        // An unknown kind is an error, unlike an unknown field name: skipping it would return a
        // task that has silently lost its working state.
        return base::fail("stored task: unknown working-state kind \"" + kind + "\"");
      }
      haveValue = true;
      return true;
    }
    return false;
  });
  if (!s) return std::unexpected(s.error());
  (void)haveValue;
  return out;
}

}  // namespace

// Replaces the key for the whole process. Values sealed under the previous key no longer open
// after this.
void installLocalKey(std::vector<uint8_t> key) {
  std::lock_guard lock(keyMu);
  localKey = std::move(key);
}

base::Result<std::vector<uint8_t>> encodeStoredTask(const TaskDesc& t) {
  mp::Writer w;
  // Twelve names follow, "Metadata" and the empty "UserJWT" included; nested maps carry their own
  // counts and do not add to this one.
  w.mapHeader(12);
  w.str("TaskId"); w.str(t.TaskId);
  w.str("Type"); w.str(t.Type);
  w.str("Step"); w.str(t.Step);
  w.str("Status"); w.str(t.Status);
  w.str("TimeStamps");
  w.mapHeader(2);
  w.str("Submitted"); w.integer(t.TimeStamps.Submitted);
  w.str("Executions");
  w.arrayHeader(static_cast<uint32_t>(t.TimeStamps.Executions.size()));
  for (const auto& e : t.TimeStamps.Executions) {
    w.mapHeader(4);
    w.str("Started"); w.integer(e.Started);
    w.str("Stopped"); w.integer(e.Stopped);
    w.str("Succeeded"); w.integer(e.Succeeded);
    w.str("Failed"); w.integer(e.Failed);
  }
  w.str("Progress"); w.integer(t.Progress);
  w.str("FailReason"); w.str(t.FailReason);
  w.str("Metadata");
  // Exactly one branch writes the value that belongs to the "Metadata" name: a tagged map for
  // either state, or nil when the variant holds neither.
  if (const auto* m = std::get_if<FileUploadOrUpdateMetadata>(&t.Metadata)) {
    w.mapHeader(2);
    w.str("Kind"); w.str(kKindCurrent);
    w.str("Value");
    if (auto s = putCurrent(w, *m); !s) return std::unexpected(s.error());
  } else if (const auto* e = std::get_if<FileUploadMetadata>(&t.Metadata)) {
    w.mapHeader(2);
    w.str("Kind"); w.str(kKindEarlier);
    w.str("Value");
    putEarlier(w, *e);
  } else {
    w.nil();
  }
  w.str("Payload"); w.str(t.Payload);
  w.str("UserJWT"); w.str("");  // the bearer token stays in memory
  w.str("NbTentatives"); w.integer(t.NbTentatives);
  w.str("ErrorMessage"); w.str(t.ErrorMessage);
  return w.take();
}

base::Result<TaskDesc> decodeStoredTask(std::span<const uint8_t> bytes) {
  mp::Reader r(bytes);
  TaskDesc t;
  // Fields that are absent keep the defaults of a new TaskDesc, so an empty map decodes to a
  // default task. Nested maps use the same reader and must leave it just after their own end.
  auto s = readFields(r, [&](const std::string& f) -> Result<bool> {
    TOLM_FIELD("TaskId", t.TaskId, readText(r));
    TOLM_FIELD("Type", t.Type, readText(r));
    TOLM_FIELD("Step", t.Step, readText(r));
    TOLM_FIELD("Status", t.Status, readText(r));
    if (f == "TimeStamps") {
      if (r.readNilIf()) return true;
      auto ts = readFields(r, [&](const std::string& g) -> Result<bool> {
        if (g == "Submitted") {
          auto v = readInt(r);
          if (!v) return std::unexpected(v.error());
          t.TimeStamps.Submitted = *v;
          return true;
        }
        if (g != "Executions") return false;
        if (r.readNilIf()) return true;
        auto n = r.readArrayHeader();
        if (!n) return std::unexpected(n.error());
        for (uint32_t i = 0; i < *n; ++i) {
          TaskExecutions e;
          auto es = readFields(r, [&](const std::string& h) -> Result<bool> {
            // The name picks the member to fill, so the four timestamps share one read and one
            // error path. A null slot means an unknown name, whose value readFields then skips.
            int64_t* slot = h == "Started" ? &e.Started
                            : h == "Stopped" ? &e.Stopped
                            : h == "Succeeded" ? &e.Succeeded
                            : h == "Failed" ? &e.Failed
                                            : nullptr;
            if (!slot) return false;
            auto v = readInt(r);
            if (!v) return std::unexpected(v.error());
            *slot = *v;
            return true;
          });
          if (!es) return std::unexpected(es.error());
          t.TimeStamps.Executions.push_back(e);
        }
        return true;
      });
      if (!ts) return std::unexpected(ts.error());
      return true;
    }
    TOLM_FIELD("Progress", t.Progress, readInt(r));
    TOLM_FIELD("FailReason", t.FailReason, readText(r));
    // `bytes` is the same span the reader was built on, as readStored needs for its offsets to
    // fit.
    TOLM_FIELD("Metadata", t.Metadata, readMetadata(r, bytes));
    TOLM_FIELD("Payload", t.Payload, readText(r));
    TOLM_FIELD("NbTentatives", t.NbTentatives, readInt(r));
    TOLM_FIELD("ErrorMessage", t.ErrorMessage, readText(r));
    return false;  // "UserJWT" included: a stored token is ignored
  });
  if (!s) return std::unexpected(s.error().wrap("stored task"));
  // The input must hold one map and nothing else. Bytes left over mean that a count was too small
  // or that something was appended, so the task is refused even though its fields were read.
  if (!r.atEnd()) return base::fail("stored task: trailing bytes");
  return t;
}

}  // namespace tolm::task
