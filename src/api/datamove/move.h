// Moving the agent's data (content repository, key-value and reference stores, task files,
// outgoing blocks) to another data location, without ever losing it.
//
// The new location must be an absolute path of an existing directory; it is resolved (links,
// ".", "..", trailing "/"), so one that names the live location is no move. Refused with nothing
// touched: a location overlapping the live data, a target directory that is not empty, too
// little space (the data plus 5 %). Otherwise the stores are closed (an open store would copy
// torn), every directory is copied into a staging folder under the new location (files with their
// modes, directories, symbolic links as links; any other kind of file fails, named), the copy is
// checked entry by entry with SHA-256 digests, synced, renamed into place, and "config.yaml" is
// written whole (temporary file, sync, rename) naming the new location: that write is the commit
// point. Only then are the old directories removed. A failure before it removes what the move
// put at the new location and leaves the old data and "config.yaml" as they were; after a crash
// the agent starts from the untouched old location or the complete new one, and the next move
// clears what an interrupted one left at its target.
//
// One move at a time: a move asked while another runs fails at once. The hooks are called on the
// mover's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/config/config.h"

namespace tolm::api::datamove {

// The data directories under a location, in copy order, with the prefixes of their copy errors.
struct DataDirectory {
  std::string_view suffix;       // appended to the location text
  std::string_view name;         // the directory's own name
  std::string_view copyFailure;  // "Unable to copy local database :" ...
};
inline constexpr DataDirectory kDataDirectories[] = {
    {"/db", "db", "Unable to copy local database :"},
    {"/storage", "storage", "Unable to copy storage :"},
    {"/tmpTaskFiles/", "tmpTaskFiles", "Unable to copy task file storage :"},
    {"/tmpStorage/", "tmpStorage", "Unable to copy block storage :"},
};
// Under the new location while a move runs.
inline constexpr std::string_view kStagingName = ".tolm-move-staging";
inline constexpr std::string_view kPendingName = ".tolm-move-pending";
// Under TolmPath while a move runs: its old and new location, one a line.
inline constexpr std::string_view kJournalName = ".tolm-move-journal";

struct MoveHooks {
  // Closes the content repository (and the node on it); default: nothing is open.
  std::function<base::Result<void>()> closeRepository;
  // Closes the key-value store and the reference store; default: nothing.
  std::function<void()> closeStores;
  // Opens the key-value store in `dbDir`; default: nothing.
  std::function<void(const std::string& dbDir)> reopenKeyValueStore;
  // Writes the whole configuration to "config.yaml"; default: config::WriteConfigFile under
  // TolmPath.
  std::function<base::Result<void>(const config::AgentConfigStruct& config)> writeConfig;
};
void installMoveHooks(MoveHooks hooks);

// The canonical path of `location`: an absolute path of an existing directory, with links, ".",
// ".." and trailing "/" resolved.
base::Result<std::string> resolveLocation(const std::string& location);
// True when `requested` names the live location `live` (textually, or once both are resolved).
bool namesLiveLocation(const std::string& live, const std::string& requested);

// Whether `newLocation`'s file system offers the size of `oldDirectories` (missing ones count 0)
// plus 5 % of it, truncated.
bool hasEnoughSpace(const std::string& newLocation, const std::vector<std::string>& oldDirectories);

// Moves the data of the live location to `newLocation` and makes the live configuration name it.
// Sets SelfMonitoringPaused and the storage status "STARTING" first; the caller lifts the pause.
base::Result<void> moveDataLocation(const base::Context& ctx, const std::string& newLocation);

// Called once at start, before the stores open: removes what a move killed part way left. After
// its commit (the configuration names the new location) the data directories still at the old
// location go; before it, the staging copies and uncommitted directories at the target go. The
// live location is never touched. Nothing happens when no move was interrupted.
void clearInterruptedMove(const base::Context& ctx);

}  // namespace tolm::api::datamove
