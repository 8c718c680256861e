// The control plane dissemination goes through (installed by the agent, a fake in tests) and the
// peer selection the uploads running side by side share: one selection at a time, kept for
// SharedSelectionLife for the uploads of objects no larger, dropped when a peer leaves an upload.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "src/transfer/upload_handler.h"

namespace tolm::transfer {
namespace {

using Steady = std::chrono::steady_clock;

std::mutex networkMu;
std::shared_ptr<UploadNetworkInterface> network;  // guarded by networkMu

}  // namespace

void installUploadNetwork(std::shared_ptr<UploadNetworkInterface> n) {
  {
    std::lock_guard lock(networkMu);
    network = std::move(n);
  }
  forgetSharedSelection();
}

std::shared_ptr<UploadNetworkInterface> uploadNetwork() {
  std::lock_guard lock(networkMu);
  return network;
}

// ---- the shared selection ----

namespace {

struct SharedSelection {
  std::mutex mu;
  std::condition_variable cv;
  bool selecting = false;   // guarded by mu
  int64_t selectingSize = 0;  // guarded by mu
  uint64_t flight = 0;       // guarded by mu: the number of the last selection started
  // Guarded by mu: the outcome of the last selection (kept only while `kept`).
  uint64_t doneFlight = 0;
  int64_t doneSize = 0;
  std::optional<base::Result<tolmtypes::FinalPeersStruct>> outcome;
  Steady::time_point doneAt{};
  const void* doneBy = nullptr;  // the network that selected it
  bool kept = false;
};

SharedSelection& sharedSelection() {
  static SharedSelection s;
  return s;
}

base::Result<tolmtypes::FinalPeersStruct> copyOf(const base::Result<tolmtypes::FinalPeersStruct>& r) {
  if (!r) return std::unexpected(r.error());
  return r->DeepCopy();
}

}  // namespace

base::Result<tolmtypes::FinalPeersStruct> sharedPeerSelection(const base::Context& ctx, int64_t size, bool fresh) {
  auto net = uploadNetwork();
  if (!net) return std::unexpected(ErrNoUploadNetwork);
  SharedSelection& s = sharedSelection();
  std::unique_lock lock(s.mu);
  std::optional<uint64_t> joined;  // the selection this caller waits for
  for (;;) {
    if (joined && s.doneFlight >= *joined && s.outcome) return copyOf(*s.outcome);
    if (!fresh && !joined && s.kept && s.outcome && *s.outcome && s.doneSize >= size && s.doneBy == net.get() &&
        Steady::now() - s.doneAt < SharedSelectionLife) {
      return copyOf(*s.outcome);
    }
    if (!s.selecting) break;
    if (!fresh && !joined && s.selectingSize >= size) joined = s.flight;
    if (ctx.done()) return std::unexpected(*ctx.err());
    s.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  s.selecting = true;
  s.selectingSize = size;
  const uint64_t mine = ++s.flight;
  lock.unlock();
  auto selected = net->SelectPeers(ctx, size, false);
  lock.lock();
  s.selecting = false;
  s.doneFlight = mine;
  s.doneSize = size;
  s.outcome = copyOf(selected);
  s.doneAt = Steady::now();
  s.doneBy = net.get();
  s.kept = bool(selected);
  s.cv.notify_all();
  return selected;
}

void forgetSharedSelection() {
  SharedSelection& s = sharedSelection();
  std::lock_guard lock(s.mu);
  s.kept = false;
}

}  // namespace tolm::transfer
