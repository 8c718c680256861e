// storage-probe's actions of the file download, thumbnails and the namespace. Keys travel in
// hexadecimal ("readKey"); files are read from and written to paths given in the action.
//   {"action":"get-volume","mid":M,"readKey":K}          -> "volume" {Mid,Name,Size,Content:[...]}
//   {"action":"mkdir","parent":M,"name":N,"readKey":K}   -> "mid"
//   {"action":"ls","mid":M,"readKey":K,"limit":L,"offset":O} -> "total", "entries", "records" (MIDs)
//   {"action":"move","item":M,"from":F,"to":T,"readKey":K}
//   {"action":"rename","item":M,"parent":P,"name":N,"readKey":K}
//   {"action":"download","mid":M,"readKey":K,["offset":O,"limit":L,]"output":PATH}
//        -> "size" and the download event's counters; the output file is written only on success
//   {"action":"downloads","readKey":K,"reads":[{"mid":M,"output":PATH}...]}
//        -> "reads": the answer of each download, all run at once, each with its "seconds"
//   {"action":"file-dag","mid":M,"readKey":K}            -> "name", "numChunks" (the file's metadata)
//   {"action":"thumbnail-put","mid":M,"readKey":K,"file":PATH}
//   {"action":"thumbnails","mids":[...],"readKey":K}     -> "thumbnails": [{mid, thumbnail (hex) | error}]
//   {"action":"metadata","mid":M,"values":{...}}
//   {"action":"chunks","mid":M,"readKey":K}
//        -> "chunks": [{mid, chunkDag, key (the record's block key), data, parity, shards: [...]}], in the
//           file DAG's order
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/base/context.h"

namespace storageprobe {

// The answer to `action`, or nothing when the action is not one of these. Failures are answers
// {"ok":false,"error":TEXT}.
std::optional<nlohmann::json> downloadAction(const base::Context& ctx, const std::string& name,
                                             const nlohmann::json& action);

}  // namespace storageprobe
