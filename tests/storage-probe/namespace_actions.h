// storage-probe's actions of workspaces, the trash, send records and the master-password change.
// Keys travel in hexadecimal; the probe takes no MID lock of its own (a route would hold the
// trash's and the parent's).
//   {"action":"workspace-create","userId":U,"masterKey":HEX,"volumeName":N}
//        -> "exists", "workspace" {Mid,ReadKey,Volumes:[{Mid,Name,Size,Content}],Trash:{Mid}}
//   {"action":"workspace-open","userId":U,"masterKey":HEX,"mid":W}  -> "status", "workspace"
//   {"action":"trash","trash":T,"item":M,"parent":P,"path":PATH,"volume":V,"readKey":K}
//   {"action":"view-trash","trash":T,"readKey":K}          -> "version", "type", "entries"
//   {"action":"restore","trash":T,"item":M,"readKey":K}    -> "intoOriginalParent", "target"
//   {"action":"delete","trash":T,"item":M,"readKey":K}
//   {"action":"empty-trash","trash":T,"readKey":K}
//   {"action":"send-create","mid":M,"readKey":K,"derivedKey":HEX,"zeroKnowledge":B} -> "record"
//   {"action":"send-update","sendItemId":S,"mid":M,"readKey":K,"derivedKey":HEX,"zeroKnowledge":B}
//        -> "record"
//   {"action":"password","userId":U,"old":HEX,"new":HEX}
//   {"action":"accounting"}  -> "storageSize": the signed-in account's data accounting
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/base/context.h"

namespace storageprobe {

// The answer to `action`, or nothing when the action is not one of these. Failures are answers
// {"ok":false,"error":TEXT} (with "status" for a refused opening).
std::optional<nlohmann::json> namespaceAction(const base::Context& ctx, const std::string& name,
                                              const nlohmann::json& action);

}  // namespace storageprobe
