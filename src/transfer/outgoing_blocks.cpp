// The outgoing-block directory and the holds of the chunk attempts on its files: a file goes when
// the last attempt that holds it lets it go, and removal runs under the holds' lock, so a new
// holder never loses its file.
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

#include "src/transfer/storage.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer {

std::string tmpBlockStorageDir() { return dataLocation() + "/tmpStorage/"; }

namespace {
std::mutex heldMu;
std::map<std::string, int> held;  // guarded by heldMu
}  // namespace

void holdOutgoingBlocks(const std::vector<std::string>& cids) {
  std::lock_guard lock(heldMu);
  for (const auto& cid : cids) ++held[cid];
}

namespace {
// Under heldMu.
void removeBlockFile(const base::Context& ctx, const std::string& dir, const std::string& cid) {
  if (cid.empty() || cid.find('/') != std::string::npos || cid == "." || cid == "..") return;
  const std::string path = dir + cid;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log().Errorf(ctx, "Can't remove block %s from tmp blockstorage", path);
}
}  // namespace

void releaseOutgoingBlocks(const base::Context& ctx, const std::vector<std::string>& cids) {
  if (cids.empty()) return;
  const std::string dir = tmpBlockStorageDir();
  std::lock_guard lock(heldMu);  // held over the removal: a new holder cannot lose its file
  for (const auto& cid : cids) {
    auto it = held.find(cid);
    if (it != held.end() && --it->second > 0) continue;
    if (it != held.end()) held.erase(it);
    removeBlockFile(ctx, dir, cid);
  }
}

void releaseOutgoingBlock(const std::string& cid, bool removeWhenUnheld, const std::function<void()>& remove) {
  std::lock_guard lock(heldMu);  // held over the removal: a new holder cannot lose its file
  auto it = held.find(cid);
  if (it != held.end() && --it->second > 0) return;
  if (it != held.end()) held.erase(it);
  if (removeWhenUnheld) remove();
}

void removeUnheldOutgoingBlocks(const base::Context& ctx, const std::vector<std::string>& cids) {
  if (cids.empty()) return;
  const std::string dir = tmpBlockStorageDir();
  std::lock_guard lock(heldMu);
  for (const auto& cid : cids) {
    if (!held.count(cid)) removeBlockFile(ctx, dir, cid);
  }
}

int outgoingBlockHolds(const std::string& cid) {
  std::lock_guard lock(heldMu);
  auto it = held.find(cid);
  return it == held.end() ? 0 : it->second;
}

void OutgoingBlocksGuard::hold(std::vector<std::string> cids) {
  holdOutgoingBlocks(cids);
  cids_.insert(cids_.end(), std::make_move_iterator(cids.begin()), std::make_move_iterator(cids.end()));
}

}  // namespace tolm::transfer
