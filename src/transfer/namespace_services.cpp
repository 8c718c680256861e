/*
 * Keeps the process-wide namespace implementation behind a mutex and supplies the polling default
 * for taking MID locks. Namespace() hands out a shared_ptr copy, so a caller can go on using it
 * after a replacement.
 */
#include "src/transfer/namespace_services.h"

#include <mutex>

#include "lib/base/clock.h"

namespace tolm::transfer {
namespace {

std::mutex nsMu;
std::shared_ptr<NamespaceInterface> installedNamespace;  // guarded by nsMu

}  // namespace

base::Result<void> NamespaceInterface::AddMIDLocksWaiting(const base::Context& ctx, const std::vector<std::string>& mids,
                                                          int tries, std::chrono::nanoseconds pause) {
  base::Result<void> added = AddMIDLocks(mids);
  // With tries = 3 this makes three attempts and three pauses, the last pause after the final
  // refusal; with 1 or less, one attempt and no pause.
  for (int n = 1; !added && n <= tries && tries > 1; ++n) {
    if (!base::clock().sleepFor(ctx, pause)) break;
    if (n < tries) added = AddMIDLocks(mids);
  }
  return added;
}

void installNamespace(std::shared_ptr<NamespaceInterface> ns) {
  std::lock_guard lock(nsMu);
  installedNamespace = std::move(ns);
}

std::shared_ptr<NamespaceInterface> Namespace() {
  std::lock_guard lock(nsMu);
  return installedNamespace;
}

}  // namespace tolm::transfer
