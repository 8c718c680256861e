#include "src/tolmtypes/dag_older.h"

namespace tolm::tolmtypes {
// Temporary: older records not read yet.
base::Result<TolmWorkspaceDag> decodeOlderWorkspaceDag(std::span<const uint8_t>) { return base::fail("older record"); }
base::Result<TolmTrashDag> decodeOlderTrashDag(std::span<const uint8_t>) { return base::fail("older record"); }
base::Result<TolmVolumeDag> decodeOlderVolumeDag(std::span<const uint8_t>) { return base::fail("older record"); }
base::Result<TolmFolderDag> decodeOlderFolderDag(std::span<const uint8_t>) { return base::fail("older record"); }
base::Result<TolmFileDag> decodeOlderFileDag(std::span<const uint8_t>) { return base::fail("older record"); }
base::Result<TolmChunkDag> decodeOlderChunkDag(std::span<const uint8_t>) { return base::fail("older record"); }
}  // namespace tolm::tolmtypes
