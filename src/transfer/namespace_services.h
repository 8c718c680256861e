// What the upload commit calls in the file-system namespace, which installs its implementation
// at start-up (the namespace is built on this package, so it cannot be called directly): the MID
// lock table, the status check of a record just read, and the two routines that append one entry
// to a folder or a volume DAG and store it. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/mutable/volumes.h"
#include "src/tolmtypes/dag.h"

namespace tolm::transfer {

// A stored parent DAG: its new key and the descriptor of the new block.
struct ParentDag {
  std::vector<uint8_t> key;
  tolmtypes::CidDesc desc;
};

// A stored volume DAG: the volume record (re-read, with the new Cid and BlockKey) and the
// descriptor of the new block.
struct VolumeDag {
  mutablelayer::Volume volume;
  tolmtypes::CidDesc desc;
};

class NamespaceInterface {
 public:
  virtual ~NamespaceInterface() = default;
  // Takes every MID or none; fails ("MID %s is already locked") when one is held. Never waits.
  virtual base::Result<void> AddMIDLocks(const std::vector<std::string>& mids) = 0;
  virtual void RemoveMIDLocks(const std::vector<std::string>& mids) = 0;
  // AddMIDLocks retried: up to `tries` tries, each refused one followed by `pause` on
  // base::clock(); fails with the last refusal, at once when `ctx` ends. This form polls; the
  // namespace's own wakes up as soon as one of the MIDs is released.
  virtual base::Result<void> AddMIDLocksWaiting(const base::Context& ctx, const std::vector<std::string>& mids,
                                                int tries, std::chrono::nanoseconds pause);
  // Holds the workspace of `readKey` against every other structural change of this agent until
  // the returned value goes; waits for the change that holds it, and fails when it cannot be had.
  virtual base::Result<std::shared_ptr<void>> LockWorkspace(const base::Context& ctx,
                                                            const mutablelayer::ReadKey& readKey) {
    (void)ctx;
    (void)readKey;
    return std::shared_ptr<void>();
  }
  // The trash of the workspace of `readKey` as this process last opened it, empty when unknown:
  // the commit writes it back under the hash it read, so it meets a crossing trash or deletion.
  virtual std::string WorkspaceTrash(const mutablelayer::ReadKey& readKey) {
    (void)readKey;
    return {};
  }
  // "Invalid Operation" for a trashed record, "Invalid Request" for a deleted one.
  virtual base::Result<void> CheckMidStatus(const base::Context& ctx, const mutablelayer::MutableRecord& record) = 0;
  // Appends `entry` to the folder DAG and stores it under the dedup key.
  virtual base::Result<ParentDag> BuildDirectoryCIDDesc(const base::Context& ctx, const std::string& folderMid,
                                                        std::span<const uint8_t> dedupKey,
                                                        const tolmtypes::TolmFolderDag& folder,
                                                        const tolmtypes::MidDesc& entry) = 0;
  // Appends `entry` to the volume DAG and stores it under the volume's dedup key.
  virtual base::Result<VolumeDag> BuildVolumeMIDsAndCIDDesc(const base::Context& ctx, const std::string& volumeMid,
                                                            const mutablelayer::ReadKey& readKey,
                                                            const tolmtypes::TolmVolumeDag& volume,
                                                            const tolmtypes::MidDesc& entry) = 0;
};

// What the commit fails with while no namespace is installed.
inline const base::Error ErrNoNamespace = base::Error::sentinel("the file-system namespace is not installed");

// Installs the namespace's implementation (nullptr removes it).
void installNamespace(std::shared_ptr<NamespaceInterface> ns);
// The installed namespace, or nullptr.
std::shared_ptr<NamespaceInterface> Namespace();

}  // namespace tolm::transfer
