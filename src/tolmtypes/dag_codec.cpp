/*
 * Turns DAG records into protobuf bytes and back; the public functions are mostly thin calls into
 * one template per direction. Writing fills a message with FromLegacy, caches its sizes, checks
 * its texts and then serialises it. Reading tries the message of the wanted kind first and hands
 * the same bytes to the decoder from dag_older.h when parsing fails or the kind differs. Folders
 * have a longer reader because a volume message is tried in between. No state stays behind between
 * calls.
 */
#include "src/tolmtypes/dag_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <optional>

#include "src/tolmtypes/dag_convert.h"
#include "src/tolmtypes/dag_older.h"

namespace tolm::tolmtypes {
namespace {

namespace pb = ::tolmtypes::dag;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Needs ByteSizeLong() called on `m` beforehand and no change to `m` since: the length prefixes of
// sub-messages come from the cached sizes, so stale ones would give corrupt bytes.
base::Result<std::vector<uint8_t>> encodeMessage(const Message& m) {
  if (const auto* bad = invalidUtf8Field(m)) {
    return std::unexpected(base::Error::withCause(
        "string field " + bad->full_name() + " contains invalid UTF-8", ErrInvalidUtf8));
  }
  std::string out;
  {
    // The inner scope matters: the streams hand back their unused buffer space when destroyed, so
    // `out` has its final length only after the closing brace.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeWithCachedSizes(&coded);
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

// The caller names Msg and Record is deduced; the pair selects the FromLegacy overload, so a
// record combined with the wrong message does not compile.
template <typename Msg, typename Record>
base::Result<std::vector<uint8_t>> encodeRecord(const Record& record) {
  Msg m;
  FromLegacy(m, record);
  m.ByteSizeLong();  // fills the cached sizes that SerializeWithCachedSizes relies on
  return encodeMessage(m);
}

// Parses `bytes` as `m`; true when it parsed and carries `kind`. Sets `error` on a parse failure.
// Blocks come from peers: the runtime's own line about a bad string field would only be noise on
// the standard error stream, so it is silenced and the failure is reported to the caller instead.
template <typename Msg>
bool parseAs(std::span<const uint8_t> bytes, Msg& m, pb::DagObjType kind, std::string& error) {
  google::protobuf::LogSilencer quiet;
  // ParseFromArray takes an int, so the size is checked before the cast; a length of 2^32 + 5
  // could otherwise shrink to 5 and only a prefix would be parsed.
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    error = "unable to parse the bytes as " + m.GetTypeName();
    return false;
  }
  // A wrong kind returns false with `error` untouched, which is how callers tell it from a parse
  // failure. Empty input ends here: it parses as a message of kind 0, which matches no kind passed
  // in.
  return m.type() == kind;
}

template <typename Msg, typename Record>
base::Result<Record> decodeRecord(std::span<const uint8_t> bytes, pb::DagObjType kind,
                                  base::Result<Record> (*older)(std::span<const uint8_t>),
                                  DagDecodeInfo* info) {
  DagDecodeInfo local;
  DagDecodeInfo& out = info ? *info : local;
  // An info object may be reused for several calls, and parseAs writes messageError only on
  // failure, so an old text has to be cleared first.
  out = {};
  Msg m;
  if (parseAs(bytes, m, kind, out.messageError)) return ToLegacy(m);
  // Set before the older decoder runs, so the form says OlderRecord even when that decoder fails
  // as well.
  out.form = DagForm::OlderRecord;
  return older(bytes);
}

}  // namespace

bool validUtf8(const std::string& s) {
  return google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

// Walks depth first in field number order over the fields that are set. The result is the
// innermost field: a bad Mid in a workspace's trash entry is reported as MidDesc.mid, without the
// path that led there.
const FieldDescriptor* invalidUtf8Field(const Message& m) {
  const auto* reflection = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    // Compares type() and not cpp_type(), because bytes fields share the C++ string type;
    // otherwise a shard key such as {0xff, 0xfe} would be refused as bad text.
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(m, f); ++i) {
          // The returned reference may point into `scratch`, so it has to live until the check is
          // done.
          std::string scratch;
          if (!validUtf8(reflection->GetRepeatedStringReference(m, f, i, &scratch))) return f;
        }
      } else {
        std::string scratch;
        if (!validUtf8(reflection->GetStringReference(m, f, &scratch))) return f;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(m, f); ++i) {
          if (const auto* bad = invalidUtf8Field(reflection->GetRepeatedMessage(m, f, i))) return bad;
        }
      } else if (const auto* bad = invalidUtf8Field(reflection->GetMessage(m, f))) {
        return bad;
      }
    }
  }
  return nullptr;
}

base::Result<std::vector<uint8_t>> encodeDag(const TolmWorkspaceDag& r) { return encodeRecord<pb::TolmWorkspaceDag>(r); }
base::Result<std::vector<uint8_t>> encodeDag(const TolmTrashDag& r) { return encodeRecord<pb::TolmTrashDag>(r); }
base::Result<std::vector<uint8_t>> encodeDag(const TolmVolumeDag& r) { return encodeRecord<pb::TolmVolumeDag>(r); }
base::Result<std::vector<uint8_t>> encodeDag(const TolmFolderDag& r) { return encodeRecord<pb::TolmFolderDag>(r); }
base::Result<std::vector<uint8_t>> encodeDag(const TolmFileDag& r) { return encodeRecord<pb::TolmFileDag>(r); }
base::Result<std::vector<uint8_t>> encodeDag(const TolmChunkDag& r) { return encodeRecord<pb::TolmChunkDag>(r); }

base::Result<TolmWorkspaceDag> decodeWorkspaceDag(std::span<const uint8_t> bytes, DagDecodeInfo* info) {
  return decodeRecord<pb::TolmWorkspaceDag, TolmWorkspaceDag>(bytes, pb::DAG_OBJ_TYPE_WORKSPACE,
                                                              decodeOlderWorkspaceDag, info);
}

base::Result<TolmTrashDag> decodeTrashDag(std::span<const uint8_t> bytes, DagDecodeInfo* info) {
  return decodeRecord<pb::TolmTrashDag, TolmTrashDag>(bytes, pb::DAG_OBJ_TYPE_TRASH, decodeOlderTrashDag, info);
}

base::Result<TolmVolumeDag> decodeVolumeDag(std::span<const uint8_t> bytes, DagDecodeInfo* info) {
  return decodeRecord<pb::TolmVolumeDag, TolmVolumeDag>(bytes, pb::DAG_OBJ_TYPE_VOLUME, decodeOlderVolumeDag, info);
}

base::Result<TolmFileDag> decodeFileDag(std::span<const uint8_t> bytes, DagDecodeInfo* info) {
  return decodeRecord<pb::TolmFileDag, TolmFileDag>(bytes, pb::DAG_OBJ_TYPE_FILE, decodeOlderFileDag, info);
}

base::Result<TolmChunkDag> decodeChunkDag(std::span<const uint8_t> bytes, DagDecodeInfo* info) {
  return decodeRecord<pb::TolmChunkDag, TolmChunkDag>(bytes, pb::DAG_OBJ_TYPE_FILECHUNK, decodeOlderChunkDag, info);
}

base::Result<TolmFolderDag> decodeFolderDag(std::span<const uint8_t> bytes, DagDecodeInfo* info) {
  DagDecodeInfo local;
  DagDecodeInfo& out = info ? *info : local;
  out = {};
  pb::TolmFolderDag folder;
  if (parseAs(bytes, folder, pb::DAG_OBJ_TYPE_DIRECTORY, out.messageError)) return ToLegacy(folder);

  // The root of a volume is read through the folder reader too: it comes back as a folder record
  // whose kind says "Volume".
  pb::TolmVolumeDag volume;
  // Kept apart from out.messageError, which must go on telling why the folder message did not
  // count.
  std::string volumeError;
  // Bytes of a small volume can parse as a folder message too. Both messages keep the kind in
  // field 2, so at most one of the two attempts can succeed.
  if (parseAs(bytes, volume, pb::DAG_OBJ_TYPE_VOLUME, volumeError)) {
    out.form = DagForm::VolumeMessage;
    TolmVolumeDag v = ToLegacy(volume);
    TolmFolderDag r;
    // The volume's own version is dropped, so one stored as 3 reads as 0, while the entries are
    // moved over with their versions and sizes intact.
    r.Name = std::move(v.Name);
    r.Type = std::string(DagObjType::Volume);
    r.Content = std::move(v.Content);
    return r;
  }
  out.form = DagForm::OlderRecord;
  return decodeOlderFolderDag(bytes);
}

}  // namespace tolm::tolmtypes
