// Decoders of the older DAG records: one MessagePack map per record, keyed by the record's field
// names (dag.h). Names the reader does not know are skipped, missing ones stay empty, a nil value
// counts as missing. Anything else (another value than a map, a value of the wrong type, trailing
// bytes) is an error. Used by dag_codec.cpp; this system never writes older records.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "src/tolmtypes/dag.h"

namespace tolm::tolmtypes {

base::Result<TolmWorkspaceDag> decodeOlderWorkspaceDag(std::span<const uint8_t> bytes);
base::Result<TolmTrashDag> decodeOlderTrashDag(std::span<const uint8_t> bytes);
base::Result<TolmVolumeDag> decodeOlderVolumeDag(std::span<const uint8_t> bytes);
base::Result<TolmFolderDag> decodeOlderFolderDag(std::span<const uint8_t> bytes);
base::Result<TolmFileDag> decodeOlderFileDag(std::span<const uint8_t> bytes);
base::Result<TolmChunkDag> decodeOlderChunkDag(std::span<const uint8_t> bytes);

}  // namespace tolm::tolmtypes
