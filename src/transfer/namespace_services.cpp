#include "src/transfer/namespace_services.h"

#include <mutex>

namespace tolm::transfer {
namespace {

std::mutex nsMu;
std::shared_ptr<NamespaceInterface> installedNamespace;  // guarded by nsMu

}  // namespace

void installNamespace(std::shared_ptr<NamespaceInterface> ns) {
  std::lock_guard lock(nsMu);
  installedNamespace = std::move(ns);
}

std::shared_ptr<NamespaceInterface> Namespace() {
  std::lock_guard lock(nsMu);
  return installedNamespace;
}

}  // namespace tolm::transfer
