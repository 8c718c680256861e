// The stored form of a task: one MessagePack map keyed by the field names of TaskDesc, with the
// working state as a tagged map {"Kind": "FileUploadOrUpdateMetadata" | "FileUploadMetadata",
// "Value": {...}} (nil when there is none). Values of other parts' types are kept as the encoded
// values they are. `UserJWT` is always stored empty and ignored when read. The block key and the
// dedup key of the working state, and those of the records it keeps of the parents and of the
// updated file ("BlockKey", "DedupKey" of each `ParentMutables` record), are stored encrypted with
// the node's local key (the read key is encrypted before it reaches the task).
//
// Decoding skips names it does not know and treats nil as missing; a value of the wrong type is
// an error. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::task {

inline const base::Error ErrNoLocalKey = base::Error::sentinel("no local key installed to protect the task's keys");

// Installs the 32-byte key that protects the keys kept in stored tasks (the key derived from
// the node's data-plane key). The start-up installs it before any task is stored; an empty key
// removes it.
void installLocalKey(std::vector<uint8_t> key);

base::Result<std::vector<uint8_t>> encodeStoredTask(const TaskDesc& task);
base::Result<TaskDesc> decodeStoredTask(std::span<const uint8_t> bytes);

}  // namespace tolm::task
