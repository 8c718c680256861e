// Bytes of a DAG block (before encryption, or as stored for a chunk) to and from DAG records.
//
// Writing: encodeDag(record) fills the message of the record's kind with FromLegacy and encodes
// it deterministically (fields in ascending number, entries in list order, default scalars left
// out, sub-messages present whenever set), so equal records give equal bytes. It fails only when a
// text of the record is not valid UTF-8 (the error is ErrInvalidUtf8, naming the field); nothing
// is half-written then.
//
// Reading: decode<Kind>Dag(bytes) recognises the bytes in this order and never returns a block
// under the wrong kind:
//   1. the message of the kind, when it parses (proto3 rules: unknown fields skipped, malformed
//      bytes or invalid UTF-8 in a string field fail) and its field 2 is the kind's enumerator;
//   2. decodeFolderDag only: a volume message whose kind is the volume's, read as a folder record
//      of kind "Volume" (name and entries of the volume, version 0, no VolumeMid);
//   3. the older record of the kind (a MessagePack map keyed by the record's field names; unknown
//      names ignored, missing ones left empty), returned as stored, kind text included;
//   4. otherwise the error of the older decoding.
// `info`, when given, tells which form was read and why the message did not count.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "src/tolmtypes/dag.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace tolm::tolmtypes {

// Cause of every encoding failure: a text field that is not valid UTF-8.
inline const base::Error ErrInvalidUtf8 = base::Error::sentinel("string field contains invalid UTF-8");

// Whether `s` is valid UTF-8, as the protobuf runtime's readers require of text fields.
bool validUtf8(const std::string& s);
// The first text field of `m` (at any depth) that is not valid UTF-8, or nullptr. The protobuf
// runtime only logs such a field when serialising, while every reader refuses the bytes.
const google::protobuf::FieldDescriptor* invalidUtf8Field(const google::protobuf::Message& m);

base::Result<std::vector<uint8_t>> encodeDag(const TolmWorkspaceDag& record);
base::Result<std::vector<uint8_t>> encodeDag(const TolmTrashDag& record);
base::Result<std::vector<uint8_t>> encodeDag(const TolmVolumeDag& record);
base::Result<std::vector<uint8_t>> encodeDag(const TolmFolderDag& record);
base::Result<std::vector<uint8_t>> encodeDag(const TolmFileDag& record);
base::Result<std::vector<uint8_t>> encodeDag(const TolmChunkDag& record);

enum class DagForm {
  Message,        // the message of the expected kind
  VolumeMessage,  // a volume message given to the folder reader
  OlderRecord,    // the older self-describing record
};

struct DagDecodeInfo {
  DagForm form = DagForm::Message;
  // Why the expected message did not count: the parse error, or empty when the bytes parsed but
  // carried another kind. Empty when form is Message.
  std::string messageError;
};

base::Result<TolmWorkspaceDag> decodeWorkspaceDag(std::span<const uint8_t> bytes, DagDecodeInfo* info = nullptr);
base::Result<TolmTrashDag> decodeTrashDag(std::span<const uint8_t> bytes, DagDecodeInfo* info = nullptr);
base::Result<TolmVolumeDag> decodeVolumeDag(std::span<const uint8_t> bytes, DagDecodeInfo* info = nullptr);
base::Result<TolmFolderDag> decodeFolderDag(std::span<const uint8_t> bytes, DagDecodeInfo* info = nullptr);
base::Result<TolmFileDag> decodeFileDag(std::span<const uint8_t> bytes, DagDecodeInfo* info = nullptr);
base::Result<TolmChunkDag> decodeChunkDag(std::span<const uint8_t> bytes, DagDecodeInfo* info = nullptr);

}  // namespace tolm::tolmtypes
