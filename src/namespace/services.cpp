/*
 * Lets the transfer layer call namespace functions through an interface that it defines itself.
 * The class forwards each call to a free function, adapting types where the two sides differ, and
 * install() registers an instance of it.
 */
#include "src/namespace/services.h"

#include <memory>

#include "src/namespace/directories.h"
#include "src/namespace/midlock.h"
#include "src/namespace/validate_operation.h"
#include "src/namespace/volume.h"
#include "src/namespace/workspace_lock.h"
#include "src/transfer/namespace_services.h"

namespace tolm::fsnamespace {
namespace {

// Holds no fields, so one shared instance can serve all callers; any state belongs to the
// functions behind it.
class Namespace final : public transfer::NamespaceInterface {
 public:
  base::Result<void> AddMIDLocks(const std::vector<std::string>& mids) override {
    // The qualifier is required: inside the class the bare name finds this method, not the free
    // function.
    return fsnamespace::AddMIDLocks(mids);
  }
  void RemoveMIDLocks(const std::vector<std::string>& mids) override { fsnamespace::RemoveMIDLocks(mids); }
  base::Result<void> AddMIDLocksWaiting(const base::Context& ctx, const std::vector<std::string>& mids, int tries,
                                        std::chrono::nanoseconds pause) override {
    // The free function takes a callable for the pause, so the fixed duration is wrapped in one
    // that returns the same value on each call.
    return fsnamespace::AddMIDLocksWaiting(ctx, mids, tries, [pause] { return pause; });
  }
  base::Result<std::shared_ptr<void>> LockWorkspace(const base::Context& ctx,
                                                    const mutablelayer::ReadKey& readKey) override {
    auto held = lockWorkspace(ctx, readKey);
    if (!held) return std::unexpected(held.error());
    // Hides the lock's type from the transfer layer. The shared pointer still remembers how to
    // destroy the real object, so the lock lasts until the last copy is dropped, and callers must
    // keep one for as long as they need it.
    return std::shared_ptr<void>(std::move(*held));
  }
  std::string WorkspaceTrash(const mutablelayer::ReadKey& readKey) override { return workspaceTrash(readKey); }
  base::Result<void> CheckMidStatus(const base::Context& ctx, const mutablelayer::MutableRecord& record) override {
    return fsnamespace::CheckMidStatus(ctx, record);
  }
  base::Result<transfer::ParentDag> BuildDirectoryCIDDesc(const base::Context& ctx, const std::string& folderMid,
                                                          std::span<const uint8_t> dedupKey,
                                                          const tolmtypes::TolmFolderDag& folder,
                                                          const tolmtypes::MidDesc& entry) override {
    return fsnamespace::BuildDirectoryCIDDesc(ctx, folderMid, dedupKey, folder, entry);
  }
  base::Result<transfer::VolumeDag> BuildVolumeMIDsAndCIDDesc(const base::Context& ctx, const std::string& volumeMid,
                                                              const mutablelayer::ReadKey& readKey,
                                                              const tolmtypes::TolmVolumeDag& volume,
                                                              const tolmtypes::MidDesc& entry) override {
    return fsnamespace::BuildVolumeMIDsAndCIDDesc(ctx, volumeMid, readKey, volume, entry);
  }
};

}  // namespace

void install() { transfer::installNamespace(std::make_shared<Namespace>()); }

}  // namespace tolm::fsnamespace
