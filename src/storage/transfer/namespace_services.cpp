/*
 * Keeps one process-wide namespace service under a lock; callers share ownership, so a replacement
 * cannot destroy it under them. Null until one is installed.
 */
#include "src/storage/transfer/namespace_services.h"

#include <mutex>

namespace tolm::transfer {
namespace {

std::mutex nsMu;
std::shared_ptr<NamespaceInterface> installed;  // guarded by nsMu

}  // namespace

void installNamespace(std::shared_ptr<NamespaceInterface> ns) {
  std::lock_guard lock(nsMu);
  installed = std::move(ns);
}

std::shared_ptr<NamespaceInterface> Namespace() {
  std::lock_guard lock(nsMu);
  return installed;
}

}  // namespace tolm::transfer
