/*
 * Decides whether a block or an upload may be accepted and reports pinned bytes to the platform. A
 * pin worker adds its block to `pending` and hands the size through the queue to the increaser
 * loop, which sums the sizes and reports the sum. After a successful report the bytes leave
 * `pending`, and on nodes with an offer they have moved into the effective figure. UserCanPin
 * checks against both figures, so pinned bytes count from the moment they are handed over.
 */
#include "src/contentnode/contribution/contribution.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "src/config/config.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/mutable/accounts.h"
#include "src/mutable/devices.h"
#include "src/mutable/state.h"

namespace tolm::contribution {
namespace {

using namespace std::chrono_literals;

constexpr auto kReportInterval = 10s;
// Bounds each wait for a size, so that the loop notices a due report even when no more blocks
// arrive.
constexpr auto kPollInterval = 1s;
constexpr uint64_t kGiB = uint64_t(1) << 30;

base::Logger& log() {
  static base::Logger& l = base::logger("agent:storage/contribution");
  return l;
}
// The increaser logs with the content node.
base::Logger& increaserLog() {
  static base::Logger& l = base::logger("agent:storage/ipfs");
  return l;
}

// Raised before a size is handed over, lowered when the sender gives up or the increaser's report
// succeeds.
std::atomic<int64_t> pending{0};

std::mutex freeSpaceMu;
std::function<std::optional<uint64_t>(const std::string&)> freeSpaceHook;  // GUARDED_BY(freeSpaceMu)

std::optional<uint64_t> freeSpaceOf(const std::string& path) {
  {
    std::lock_guard lock(freeSpaceMu);
    // The hook runs with freeSpaceMu held, so it must not call setFreeSpaceForTesting: the mutex
    // is not recursive.
    if (freeSpaceHook) return freeSpaceHook(path);
  }
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize bytes; it is widened first so that the product is computed
  // in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The smaller free space of the staging and pinning file systems; 0 when either cannot be queried.
uint64_t freeSpace() {
  const config::AgentConfigStruct cfg = config::AgentConfig();
  const std::string home = config::TolmPath();
  auto staging = freeSpaceOf(home);
  auto pinning = freeSpaceOf(cfg.DataLocation.value_or(home));
  if (!staging || !pinning) return 0;
  return std::min(*staging, *pinning);
}

bool tolmNode() { return config::isTolmNodeClass(config::AgentConfig()); }

int64_t claimed() {
  const uint64_t c = contribute::ClaimedContributedSpace();
  // Clamped rather than cast, since an offer above INT64_MAX would turn negative and refuse
  // everything.
  return c > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(c);
}

// Whether the offer holds `used` bytes plus `size` more. A size from a peer (a declared block
// size near INT64_MAX) would make the sum overflow: a sum that does not fit is too large.
bool offerHolds(int64_t used, int64_t size) {
  int64_t total = 0;
  if (__builtin_add_overflow(used, size, &total)) return false;
  return total <= claimed();
}

}  // namespace

bool IncrementQueue::send(const base::Context& ctx, int64_t bytes) {
  // Registered before the lock is taken: with a context already done it runs at once, here.
  auto wake = ctx.onDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_ || ctx.done(); });
  if (ctx.done()) return false;
  slot_ = bytes;
  // The sender's ticket: with four values taken before, it gets 5 and waits until `taken_` reaches
  // 5.
  const uint64_t mine = ++offered_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine || ctx.done(); });
  // Checked before giving up: a value taken just as `ctx` ended counts as handed over, or the
  // caller would subtract bytes the receiver already has.
  if (taken_ >= mine) return true;
  slot_.reset();  // given up before anyone took it
  // Keeps both counters equal while the slot is empty; otherwise the next sender's ticket would be
  // one too high and wait for a take too many.
  --offered_;
  cv_.notify_all();
  return false;
}

std::optional<int64_t> IncrementQueue::receive(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  // Registered before the lock is taken: with a context already done it runs at once, here.
  auto wake = ctx.onDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // A value already in the slot is returned even if `ctx` has ended; the second test covers a
  // wake-up by `ctx` with an empty slot.
  if (!cv_.wait_for(lock, timeout, [&] { return slot_.has_value() || ctx.done(); }) || !slot_) return std::nullopt;
  const int64_t v = *slot_;
  slot_.reset();
  ++taken_;
  // Wakes all, because the sender of this value and senders waiting for a free slot share the
  // condition variable.
  cv_.notify_all();
  return v;
}

IncrementQueue& ContributionIncrements() {
  static IncrementQueue* q = new IncrementQueue();  // lives for the whole process
  return *q;
}

bool reportPinnedBlock(const base::Context& ctx, int64_t size) {
  // Added before the hand-over, so that the increaser cannot subtract bytes not yet counted.
  pending += size;
  if (ContributionIncrements().send(ctx, size)) return true;
  pending -= size;
  return false;
}

int64_t pendingContribution() { return pending.load(); }

bool UserCanPin(int64_t size) {
  // A failed query gives 0 here, which refuses even an empty block.
  const int64_t free = static_cast<int64_t>(std::min<uint64_t>(freeSpace(), uint64_t(INT64_MAX)));
  if (tolmNode()) return size < free;
  int64_t used = 0;
  if (__builtin_add_overflow(contribute::EffectiveContributedSpace(), pending.load(), &used)) return false;
  if (!offerHolds(used, size)) return false;
  return size < free;
}

bool UserCanUpload(const base::Context& ctx, uint64_t size) {
  if (mutablelayer::CurrentUserAccountID().empty()) {
    log().errorf("user account id is empty");
    return false;
  }
  auto quota = mutablelayer::GetAccountQuotaMaximumByAccountIDWithResponse(ctx);
  if (!quota) {
    log().errorf("GetAccountQuotaMaximumByAccountIDWithResponse failed: %s", quota.error());
    return false;
  }
  auto accounting = mutablelayer::GetDataAccountingByAccountIDWithResponse(ctx);
  if (!accounting) {
    log().errorf("GetDataAccountingByAccountIDWithResponse failed: %s", accounting.error());
    return false;
  }
  if (!quota->AvailableStorage) {
    log().errorf("the account quota gives no available storage: the upload of %v bytes is refused", size);
    return false;
  }
  const uint64_t allowed = static_cast<uint64_t>(*quota->AvailableStorage) * kGiB;
  // A negative stored size counts as nothing; cast directly it would become a huge figure.
  const uint64_t used = accounting->StorageSize < 0 ? 0 : static_cast<uint64_t>(accounting->StorageSize);
  if (allowed >= used + size) return true;
  log().errorf("User wants to upload %v but would go over allowed space: %v", size, allowed);
  return false;
}

base::Result<void> IncreaseEffectiveContributedSpace(const base::Context& ctx, int64_t size) {
  if (tolmNode()) return base::ok();
  // `pending` is left out of this check: the sum being reported is still part of it and would
  // count twice.
  if (!offerHolds(contribute::EffectiveContributedSpace(), size)) return std::unexpected(ErrContributionFull);
  if (auto r = mutablelayer::IncreaseEffectiveContribution(ctx, mutablelayer::CurrentUserID(), size); !r) return r;
  contribute::addEffectiveContributedSpace(size);
  return base::ok();
}

void StartBackgroundContributionIncreaser(const base::Context& ctx) {
  increaserLog().infof("Background Contribution Increaser -- Starting...");
  int64_t sum = 0;
  // Starts the interval now, so the first report also waits more than 10 seconds.
  base::WallTime lastAttempt = base::clock().now();
  while (!ctx.done()) {
    if (sum > 0 && base::clock().now() - lastAttempt > kReportInterval) {
      // Uses the background context, so that the end of `ctx` does not cut off a report under way.
      auto r = IncreaseEffectiveContributedSpace(base::Context::background(), sum);
      lastAttempt = base::clock().now();
      if (r) {
        increaserLog().infof("Background Contribution Increaser -- Successfully increased contribution by %d bytes", sum);
        // The effective figure has already grown, so the bytes briefly stand in both figures
        // rather than in neither.
        pending -= sum;
        sum = 0;
      } else {
        increaserLog().errorf("Background Contribution Increaser -- Error when attempting to increase contribution by %d bytes: %s",
                              sum, r.error());
      }
    }
    if (auto v = ContributionIncrements().receive(ctx, kPollInterval)) sum += *v;
  }
}

void setFreeSpaceForTesting(std::function<std::optional<uint64_t>(const std::string& path)> freeSpace) {
  std::lock_guard lock(freeSpaceMu);
  freeSpaceHook = std::move(freeSpace);
}

void resetForTesting() { pending = 0; }

}  // namespace tolm::contribution
