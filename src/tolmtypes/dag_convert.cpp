/*
 * Copies DAG objects field by field between the in-memory records and their protobuf messages.
 * ToLegacy builds a new record; FromLegacy fills a message and appends to its lists, so it expects
 * a fresh one. The kind of an object follows from its C++ type, and the kind found in the source
 * is ignored; only entries of folders, volumes and trashes carry a kind of their own. Nothing here
 * reports errors: the codec checks the kind before ToLegacy and the texts after FromLegacy.
 */
#include "src/tolmtypes/dag_convert.h"

namespace tolm::tolmtypes {
namespace {

namespace pb = ::tolmtypes::dag;

// Low 32 bits, two's complement: versions and shard counts are small in practice.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Folder, volume and trash entries are either folders or files.
pb::DagObjType contentKind(const std::string& type) {
  // The match is exact, so "directory", "Volume" or an empty text is written as a file without any
  // error.
  return type == DagObjType::Directory ? pb::DAG_OBJ_TYPE_DIRECTORY : pb::DAG_OBJ_TYPE_FILE;
}
// Every enumerator other than the directory's, the unset 0 included, reads as "File".
std::string contentKindText(pb::DagObjType type) {
  return std::string(type == pb::DAG_OBJ_TYPE_DIRECTORY ? DagObjType::Directory : DagObjType::File);
}

// The kind comes from the caller and r.Type is not looked at, so callers whose entries have a
// fixed kind can pass it directly.
void fillMidDesc(pb::MidDesc& m, const MidDesc& r, pb::DagObjType kind) {
  // A version of 2^32 + 5 is stored as 5, while -1 stays -1. The size below is passed on without
  // this narrowing.
  m.set_version(low32(r.Version));
  m.set_type(kind);
  m.set_name(r.Name);
  m.set_size(r.Size);
  m.set_mid(r.Mid);
}

// Takes the kind as an argument because most lists fix it by their place; m.type() is not
// consulted here.
MidDesc midDesc(const pb::MidDesc& m, std::string_view kind) {
  MidDesc r;
  r.Mid = m.mid();
  r.Version = m.version();
  r.Size = m.size();
  r.Type = std::string(kind);
  r.Name = m.name();
  return r;
}

template <typename Repeated>
void appendContent(Repeated& out, const std::vector<MidDesc>& entries) {
  for (const auto& e : entries) fillMidDesc(*out.Add(), e, contentKind(e.Type));
}

template <typename Repeated>
std::vector<MidDesc> readContent(const Repeated& entries) {
  std::vector<MidDesc> out;
  out.reserve(entries.size());
  // midDesc copies the text into the record before the temporary string behind the view is
  // destroyed.
  for (const auto& e : entries) out.push_back(midDesc(e, contentKindText(e.type())));
  return out;
}

}  // namespace

TolmWorkspaceDag ToLegacy(const pb::TolmWorkspaceDag& m) {
  TolmWorkspaceDag r;
  r.Type = std::string(DagObjType::Workspace);
  r.Version = m.version();
  r.Volumes.reserve(m.volumes_size());
  for (const auto& v : m.volumes()) r.Volumes.push_back(midDesc(v, DagObjType::Volume));
  // An absent trash reads as the default message: empty texts, zero numbers.
  r.Trash = midDesc(m.trash(), DagObjType::Trash);
  return r;
}

void FromLegacy(pb::TolmWorkspaceDag& m, const TolmWorkspaceDag& r) {
  m.set_version(low32(r.Version));
  m.set_type(pb::DAG_OBJ_TYPE_WORKSPACE);
  // mutable_trash() makes the entry present even when r.Trash is empty. A record with only version
  // 1 gives 08 01 10 05 1a 02 10 06, whose last four bytes are a trash entry holding just its
  // kind.
  fillMidDesc(*m.mutable_trash(), r.Trash, pb::DAG_OBJ_TYPE_TRASH);
  for (const auto& v : r.Volumes) fillMidDesc(*m.add_volumes(), v, pb::DAG_OBJ_TYPE_VOLUME);
}

TolmTrashDag ToLegacy(const pb::TolmTrashDag& m) {
  TolmTrashDag r;
  r.Version = m.version();
  r.Type = std::string(DagObjType::Trash);
  r.Content.reserve(m.contents_size());
  for (const auto& e : m.contents()) {
    TrashMidDesc t;
    t.Version = e.version();
    t.Mid = e.mid();
    t.Size = e.size();
    t.Type = contentKindText(e.type());
    t.Name = e.name();
    t.OriginalPath = e.originalpath();
    t.OriginalParentMid = e.originalparentmid();
    t.OriginalVolumeMid = e.originalvolumemid();
    t.TrashDate = e.trashdate();
    r.Content.push_back(std::move(t));
  }
  return r;
}

void FromLegacy(pb::TolmTrashDag& m, const TolmTrashDag& r) {
  m.set_version(low32(r.Version));
  m.set_type(pb::DAG_OBJ_TYPE_TRASH);
  // Trash entries have their own message type with the original location, so fillMidDesc does not
  // fit and the fields are set here. A field added to one loop belongs in the one in ToLegacy too.
  for (const auto& t : r.Content) {
    auto& e = *m.add_contents();
    e.set_version(low32(t.Version));
    e.set_type(contentKind(t.Type));
    e.set_name(t.Name);
    e.set_size(t.Size);
    e.set_mid(t.Mid);
    e.set_originalpath(t.OriginalPath);
    e.set_originalparentmid(t.OriginalParentMid);
    e.set_originalvolumemid(t.OriginalVolumeMid);
    // Not passed through low32, which would turn the second 2147483648 into a negative number.
    e.set_trashdate(t.TrashDate);
  }
}

TolmVolumeDag ToLegacy(const pb::TolmVolumeDag& m) {
  TolmVolumeDag r;
  r.Name = m.name();
  r.Version = m.version();
  r.Type = std::string(DagObjType::Volume);
  r.Content = readContent(m.contents());
  return r;
}

void FromLegacy(pb::TolmVolumeDag& m, const TolmVolumeDag& r) {
  m.set_version(low32(r.Version));
  m.set_type(pb::DAG_OBJ_TYPE_VOLUME);
  m.set_name(r.Name);
  appendContent(*m.mutable_contents(), r.Content);
}

TolmFolderDag ToLegacy(const pb::TolmFolderDag& m) {
  TolmFolderDag r;
  r.Name = m.name();
  r.Version = m.version();
  r.Type = std::string(DagObjType::Directory);
  r.Content = readContent(m.contents());
  r.VolumeMid = m.volumemid();
  return r;
}

void FromLegacy(pb::TolmFolderDag& m, const TolmFolderDag& r) {
  m.set_version(low32(r.Version));
  m.set_type(pb::DAG_OBJ_TYPE_DIRECTORY);
  m.set_name(r.Name);
  m.set_volumemid(r.VolumeMid);
  appendContent(*m.mutable_contents(), r.Content);
}

TolmFileDag ToLegacy(const pb::TolmFileDag& m) {
  TolmFileDag r;
  r.Name = m.name();
  r.Version = m.version();
  r.Type = std::string(DagObjType::File);
  r.Chunks.reserve(m.chunks_size());
  for (const auto& c : m.chunks()) r.Chunks.push_back(midDesc(c, DagObjType::FileChunk));
  return r;
}

void FromLegacy(pb::TolmFileDag& m, const TolmFileDag& r) {
  m.set_version(low32(r.Version));
  m.set_type(pb::DAG_OBJ_TYPE_FILE);
  m.set_name(r.Name);
  // Chunks are appended in list order and carry no index, so their position alone gives their
  // place in the file.
  for (const auto& c : r.Chunks) fillMidDesc(*m.add_chunks(), c, pb::DAG_OBJ_TYPE_FILECHUNK);
}

TolmChunkDag ToLegacy(const pb::TolmChunkDag& m) {
  TolmChunkDag r;
  r.Type = std::string(DagObjType::FileChunk);
  r.Version = m.version();
  // When the sub-message is absent, the accessor returns the default instance, so both counts read
  // as 0 without a presence check.
  r.EccParam.Data = m.eccparam().data();
  r.EccParam.Parity = m.eccparam().parity();
  r.Shards.reserve(m.shards_size());
  for (const auto& s : m.shards()) {
    // Type, MPTR and HashCID stay empty: FromLegacy does not write them, so they are lost on a
    // round trip.
    CidDesc c;
    c.Cid = s.cid();
    c.Version = s.version();
    c.Size = s.size();
    // Protobuf keeps bytes in a std::string; a missing encryption yields an empty one and so an
    // empty key.
    const std::string& key = s.encryption().key();
    c.Encryption.Key.assign(key.begin(), key.end());
    r.Shards.push_back(std::move(c));
  }
  r.Size = m.size();
  return r;
}

void FromLegacy(pb::TolmChunkDag& m, const TolmChunkDag& r) {
  m.set_version(low32(r.Version));
  m.set_type(pb::DAG_OBJ_TYPE_FILECHUNK);
  m.set_size(r.Size);
  // Created even when both counts are 0: an empty record still encodes it, as 22 00 after the
  // kind's 10 03.
  auto& ecc = *m.mutable_eccparam();
  ecc.set_data(low32(r.EccParam.Data));
  ecc.set_parity(low32(r.EccParam.Parity));
  for (const auto& c : r.Shards) {
    auto& s = *m.add_shards();
    s.set_version(low32(c.Version));
    s.set_size(c.Size);
    s.set_cid(c.Cid);
    // Called for shards without a key too, which leaves an empty encryption message in the bytes.
    // Skipping it would change the encoding of such chunks.
    s.mutable_encryption()->set_key(std::string(c.Encryption.Key.begin(), c.Encryption.Key.end()));
  }
}

}  // namespace tolm::tolmtypes
