// JSON forms of the DAG records and block descriptors for storage-probe: objects keyed by the
// records' field names (keys in hexadecimal). Reading takes absent members as empty and throws
// nlohmann::json::exception on a member of the wrong type.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/tolmtypes/dag.h"

namespace storageprobe {

nlohmann::json toJson(const tolm::tolmtypes::CidDesc& d);
nlohmann::json toJson(const tolm::tolmtypes::MidDesc& d);
nlohmann::json toJson(const tolm::tolmtypes::TrashMidDesc& d);
nlohmann::json toJson(const tolm::tolmtypes::TolmChunkDag& r);
nlohmann::json toJson(const tolm::tolmtypes::TolmFileDag& r);
nlohmann::json toJson(const tolm::tolmtypes::TolmFolderDag& r);
nlohmann::json toJson(const tolm::tolmtypes::TolmVolumeDag& r);
nlohmann::json toJson(const tolm::tolmtypes::TolmTrashDag& r);
nlohmann::json toJson(const tolm::tolmtypes::TolmWorkspaceDag& r);

tolm::tolmtypes::CidDesc cidDescFromJson(const nlohmann::json& j);
std::vector<tolm::tolmtypes::CidDesc> cidDescsFromJson(const nlohmann::json& j);
tolm::tolmtypes::MidDesc midDescFromJson(const nlohmann::json& j);
std::vector<tolm::tolmtypes::MidDesc> midDescsFromJson(const nlohmann::json& j);
std::vector<tolm::tolmtypes::TrashMidDesc> trashDescsFromJson(const nlohmann::json& j);

}  // namespace storageprobe
