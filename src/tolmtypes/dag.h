// In-memory records of the DAG objects: workspace, trash, volume, folder, file and chunk, with
// their entries. Every part of the agent builds and reads DAG objects in this form; the stored form
// is the message of the same name in "tolm-dag.proto" (see dag_convert.h and dag_codec.h).
// Kinds are texts here (DagObjType::Directory ...), block kinds too (BlockType::Shard ...).
// Records are plain values: copy them freely, share them between threads only for reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::tolmtypes {

// Kind texts of objects and entries.
namespace DagObjType {
inline constexpr std::string_view Directory = "Directory";
inline constexpr std::string_view File = "File";
inline constexpr std::string_view FileChunk = "FileChunk";
inline constexpr std::string_view Volume = "Volume";
inline constexpr std::string_view Workspace = "Workspace";
inline constexpr std::string_view Trash = "Trash";
}  // namespace DagObjType

// Kinds of stored blocks, carried only by the record form of a block descriptor.
namespace BlockType {
inline constexpr std::string_view EncDataDag = "EncDataDag";  // encrypted file, folder, volume, trash or workspace DAG
inline constexpr std::string_view ChunkDag = "ChunkDag";      // chunk DAG, stored in clear
inline constexpr std::string_view Shard = "Shard";            // one Reed-Solomon shard
}  // namespace BlockType

// A key that travels with a block; empty when none does.
struct TolmEncParam {
  std::vector<uint8_t> Key;
  bool operator==(const TolmEncParam&) const = default;
};

// An entry that names an object by its MID.
struct MidDesc {
  std::string Mid;   // 64 lowercase hexadecimal digits
  int64_t Version = 0;
  int64_t Size = 0;  // bytes
  std::string Type;  // kind text of the named object
  std::string Name;  // empty in chunk entries and in the trash entry
  bool operator==(const MidDesc&) const = default;
};

// An entry of a trash.
struct TrashMidDesc {
  int64_t Version = 0;
  std::string Mid;
  int64_t Size = 0;
  std::string Type;  // "Directory" or "File"
  std::string Name;
  std::string OriginalPath;
  std::string OriginalParentMid;
  std::string OriginalVolumeMid;
  int64_t TrashDate = 0;  // Unix seconds
  bool operator==(const TrashMidDesc&) const = default;
};

// The descriptor of one stored block.
struct CidDesc {
  std::string Cid;
  int64_t Version = 0;
  int64_t Size = 0;  // bytes of the stored block
  TolmEncParam Encryption;
  std::string Type;     // BlockType text
  std::string MPTR;     // MID of the record the block belongs to, or empty
  std::string HashCID;  // lowercase hex SHA-256 of the Cid text, or empty
  bool operator==(const CidDesc&) const = default;
};

// Numbers of data and parity shards of a chunk.
struct EccParam {
  int64_t Data = 0;
  int64_t Parity = 0;
  bool operator==(const EccParam&) const = default;
};

struct TolmWorkspaceDag {
  std::string Type;
  int64_t Version = 0;
  std::vector<MidDesc> Volumes;
  MidDesc Trash;
  bool operator==(const TolmWorkspaceDag&) const = default;
};

struct TolmTrashDag {
  int64_t Version = 0;
  std::string Type;
  std::vector<TrashMidDesc> Content;
  bool operator==(const TolmTrashDag&) const = default;
};

struct TolmFileDag {
  std::string Name;
  int64_t Version = 0;
  std::string Type;
  std::vector<MidDesc> Chunks;  // in chunk order
  bool operator==(const TolmFileDag&) const = default;
};

struct TolmVolumeDag {
  std::string Name;
  int64_t Version = 0;
  std::string Type;
  std::vector<MidDesc> Content;
  bool operator==(const TolmVolumeDag&) const = default;
};

// Shards: the data shards first, then the parity shards. Size: the length of the data they encode.
struct TolmChunkDag {
  std::string Type;
  int64_t Version = 0;
  tolmtypes::EccParam EccParam;
  std::vector<CidDesc> Shards;
  int64_t Size = 0;
  bool operator==(const TolmChunkDag&) const = default;
};

struct TolmFolderDag {
  std::string Name;
  int64_t Version = 0;
  std::string Type;
  std::vector<MidDesc> Content;
  std::string VolumeMid;  // MID of the volume that holds the folder
  bool operator==(const TolmFolderDag&) const = default;
};

}  // namespace tolm::tolmtypes
