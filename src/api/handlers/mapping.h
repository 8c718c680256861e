// The conversions of stored values into the local API's answers (JSON texts, keys in the order
// the answers carry them). Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "lib/base/json/writer.h"
#include "src/mutable/records.h"
#include "src/namespace/volume.h"
#include "src/tolmtypes/dag.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::api {

// The task answer: "errorMessage", "failReason", "id", "jsonMetadata" (the payload's members,
// non-text values as ""; null for JSON that is no object; absent for invalid JSON or null),
// "nbTentatives", "progress", "resultMid" (uploads and updates with a working state), "status",
// "timestamps" {"executions": [...], "submitted"}, "type".
std::string TaskDescToTaskInfo(const task::TaskDesc& task);

// A record's creation and update times, each replaced by the metadata "createDate" /
// "updateDate" when that parses as a base-10 signed 64-bit integer.
std::pair<int64_t, int64_t> recordTimes(const mutablelayer::MutableRecord& record);

// The directory answer of a listing: "children" (one item per entry of the window), "mid",
// "name", "totalItems", "createdAt", "updatedAt" (from the directory's own record among
// `records`, 0 when it is missing).
std::string FolderDagToDirectory(const std::string& mid,
                                 const std::map<std::string, mutablelayer::MutableRecord>& records, int64_t total,
                                 const tolmtypes::TolmFolderDag& dag);

// The volume answer: "children" (one item per entry in the descriptor's order, each with its own
// times; null without entries), "name", "size" (0 when negative), "version" 0, "volumeMID".
void VolumeDescriptorToApiVolume(base::json::Writer& w, const fsnamespace::VolumeDescriptor& volume);
std::string VolumeDescriptorToApiVolume(const fsnamespace::VolumeDescriptor& volume);

// "directory" for an entry of kind "Directory", else "file".
std::string itemKind(const std::string& type);

}  // namespace tolm::api
