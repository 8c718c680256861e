// Converters between the DAG records (dag.h) and their messages ("tolm-dag.proto", C++ namespace
// ::tolmtypes::dag). They are the one place where the two forms correspond:
//   ToLegacy(message)           -> a new record of the same kind; the message is unchanged.
//   FromLegacy(message, record) -> sets the message's version, kind and scalar fields from the
//                                  record and appends one entry message per record entry (apply
//                                  it to a fresh message; entries already there stay in front).
// Neither fails. Each writes the fixed kind of its type, whatever the source holds; entry kinds
// are normalised (folder, volume and trash entries are "Directory" or "File", file entries
// "FileChunk", workspace entries "Volume" and "Trash"). Versions and shard counts keep their low 32
// bits in a message and widen with the sign in a record. Shards lose Type, MPTR and HashCID.
// FromLegacy always sets the workspace's trash, the chunk's eccParam and every shard's encryption.
// Both work on values owned by the caller and may run on any thread.
#pragma once

#include "src/tolmtypes/dag.h"
#include "src/tolmtypes/tolm-dag.pb.h"

namespace tolm::tolmtypes {

TolmWorkspaceDag ToLegacy(const ::tolmtypes::dag::TolmWorkspaceDag& message);
TolmTrashDag ToLegacy(const ::tolmtypes::dag::TolmTrashDag& message);
TolmVolumeDag ToLegacy(const ::tolmtypes::dag::TolmVolumeDag& message);
TolmFolderDag ToLegacy(const ::tolmtypes::dag::TolmFolderDag& message);
TolmFileDag ToLegacy(const ::tolmtypes::dag::TolmFileDag& message);
TolmChunkDag ToLegacy(const ::tolmtypes::dag::TolmChunkDag& message);

void FromLegacy(::tolmtypes::dag::TolmWorkspaceDag& message, const TolmWorkspaceDag& record);
void FromLegacy(::tolmtypes::dag::TolmTrashDag& message, const TolmTrashDag& record);
void FromLegacy(::tolmtypes::dag::TolmVolumeDag& message, const TolmVolumeDag& record);
void FromLegacy(::tolmtypes::dag::TolmFolderDag& message, const TolmFolderDag& record);
void FromLegacy(::tolmtypes::dag::TolmFileDag& message, const TolmFileDag& record);
void FromLegacy(::tolmtypes::dag::TolmChunkDag& message, const TolmChunkDag& record);

}  // namespace tolm::tolmtypes
