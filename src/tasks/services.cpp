/*
 * Process-wide holders for the two installed services, the account id source and the pause flag. A
 * getter copies the shared_ptr under servicesMu, so its caller keeps the service alive even if
 * another is installed meanwhile; before installation it gets null. The pause flag has a lock of
 * its own.
 */
#include "src/tasks/services.h"

#include <mutex>

namespace tolm::tasks {
namespace {

std::mutex servicesMu;
std::shared_ptr<TaskManagerInterface> manager;             // guarded by servicesMu
std::shared_ptr<TaskCancelRegistryInterface> registry;     // guarded by servicesMu
std::function<std::string()> accountIdSource;              // guarded by servicesMu
bool paused = false;                                       // guarded by TasksPausedMutex

}  // namespace

std::shared_mutex TasksPausedMutex;

void installTaskManager(std::shared_ptr<TaskManagerInterface> m) {
  std::lock_guard lock(servicesMu);
  manager = std::move(m);
}

void installTaskCancelRegistry(std::shared_ptr<TaskCancelRegistryInterface> r) {
  std::lock_guard lock(servicesMu);
  registry = std::move(r);
}

std::shared_ptr<TaskManagerInterface> TaskManager() {
  std::lock_guard lock(servicesMu);
  return manager;
}

std::shared_ptr<TaskCancelRegistryInterface> TaskCancelRegistry() {
  std::lock_guard lock(servicesMu);
  return registry;
}

void installAccountIdSource(std::function<std::string()> source) {
  std::lock_guard lock(servicesMu);
  accountIdSource = std::move(source);
}

std::string currentUserAccountId() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(servicesMu);
    source = accountIdSource;
  }
  // Called on the copy after servicesMu is released, so a slow source does not hold up the other
  // getters.
  return source ? source() : std::string();
}

bool tasksPaused() {
  std::shared_lock lock(TasksPausedMutex);
  return paused;
}

// Takes no lock, since locking a std::shared_mutex again in the thread that holds it is undefined
// behaviour.
bool tasksPausedWhileLocked() { return paused; }

void setTasksPaused(bool p) {
  std::unique_lock lock(TasksPausedMutex);
  paused = p;
}

void resetForTesting() {
  {
    std::lock_guard lock(servicesMu);
    manager.reset();
    registry.reset();
    accountIdSource = nullptr;
  }
  setTasksPaused(false);
}

}  // namespace tolm::tasks
