/*
 * Works out how far the platform's storage figure for an account is from the bytes actually held,
 * and reports the difference. DataAccountChecker keeps the schedule and calls
 * updateDataAccountInfo, which locks the volume and trash ids, decodes the keys, fetches both DAGs
 * and hands them to dataAccountDifference. The sums below it share one `counted` set, so a record
 * reached by two routes adds its size once. Locks come before reads, and sending comes last, after
 * every step has succeeded. The table of services is shared between threads and replaced as a
 * whole; functions work on a snapshot taken through svc().
 */
#include "src/scheduler/accounting.h"

#include <ctime>
#include <mutex>

#include "lib/base/clock.h"
#include "src/misc/logger.h"

namespace tolm::scheduler {
namespace {

// Built on first use, so logging does not depend on the order in which static objects of different
// files are initialised.
const misc::TolmEventLogger& log() {
  static const misc::TolmEventLogger l = misc::GenerateTolmLogger("agent:scheduler");
  return l;
}

// Guards the pointer only; the services themselves are called without this lock.
std::mutex servicesMu;
std::shared_ptr<const DataAccountingServices> services =
    std::make_shared<const DataAccountingServices>();  // guarded by servicesMu; never null

// Returns a copy of the pointer, which keeps that table alive for the caller even if another one
// is installed meanwhile.
std::shared_ptr<const DataAccountingServices> svc() {
  std::lock_guard lock(servicesMu);
  return services;
}

// Lets a missing function take the same error path as a call that failed.
base::Error notInstalled(std::string_view what) {
  return base::Error(std::string(what) + " is not available in this agent");
}

// A time as Go prints it with %v (to the second, in UTC).
std::string timeText(base::WallTime t) {
  // The floor drops the fraction first, so 12:00:00.9 prints as 12:00:00.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The text takes 29 characters plus the terminator for a four-digit year.
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// Attempt 0 starts at once; later ones pause first. The pause may be cut short by `ctx`, so the
// caller checks it again afterwards.
void sleepForError(const base::Context& ctx, int attempt) {
  if (attempt <= 0) return;
  log().Debug(ctx, "Sleeping for 1 Minute");
  base::clock().sleepFor(ctx, AttemptPause);
}

constexpr std::string_view kDirectory = "Directory";

}  // namespace

// The new table is built before the lock is taken. A caller that already holds the old snapshot
// can still call the old functions after this returns.
void installDataAccountingServices(DataAccountingServices s) {
  auto installed = std::make_shared<const DataAccountingServices>(std::move(s));
  std::lock_guard lock(servicesMu);
  services = std::move(installed);
}

// Empty text is not an error: it gives an empty vector.
base::Result<std::vector<uint8_t>> decodeHex(const std::string& text) {
  if (text.size() % 2 != 0) return base::fail("encoding/hex: odd length hex string");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    // One bad digit rejects the whole text; the bytes decoded so far are discarded.
    if (hi < 0 || lo < 0) return base::fail("encoding/hex: invalid byte in hex string");
    // The first digit is the high half: "0b" gives 0 * 16 + 11 = 11.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

base::Result<int64_t> getDirectorySize(const base::Context& ctx, const std::string& mid,
                                       const std::vector<uint8_t>& readKey, std::set<std::string>& counted) {
  auto s = svc();
  // Every subdirectory must be read: a partial sum would send a wrong difference.
  auto records = s->GetDescendantsMutableRecords
                     ? s->GetDescendantsMutableRecords(ctx, mid, readKey, false)
                     : base::Result<std::vector<RecordSize>>(std::unexpected(notInstalled("the namespace")));
  if (!records) {
    log().Errorf(ctx, "%v Error occured while getting the Descendants Mutable Records", records.error());
    return std::unexpected(records.error());
  }
  int64_t size = 0;
  for (const auto& r : *records) {
    // insert() reports true only for a new id. With f1 already counted, records d1 (1), f3 (100)
    // and f1 (10) add 101.
    if (counted.insert(r.Mid).second) size += r.Size;
  }
  return size;
}

// A template because volume and trash entries are different types; it needs only their Type, Mid
// and Size.
template <typename Entries>
static base::Result<int64_t> sumEntries(const base::Context& ctx, const Entries& entries,
                                        const std::vector<uint8_t>& readKey, std::set<std::string>& counted) {
  int64_t size = 0;
  for (const auto& e : entries) {
    // The directory entry's own Size is ignored and its id is not inserted here. Its record comes
    // back with the descendants, and marking it now would make getDirectorySize skip it.
    if (e.Type == kDirectory) {
      auto dir = getDirectorySize(ctx, e.Mid, readKey, counted);
      if (!dir) return std::unexpected(dir.error());
      size += *dir;
    } else if (counted.insert(e.Mid).second) {
      size += e.Size;
    }
  }
  return size;
}

base::Result<int64_t> calculateVolumeSize(const base::Context& ctx, const tolmtypes::TolmVolumeDag& volume,
                                          const std::vector<uint8_t>& readKey, std::set<std::string>& counted) {
  return sumEntries(ctx, volume.Content, readKey, counted);
}

base::Result<int64_t> calculateTrashSize(const base::Context& ctx, const tolmtypes::TolmTrashDag& trash,
                                         const std::vector<uint8_t>& readKey, std::set<std::string>& counted) {
  return sumEntries(ctx, trash.Content, readKey, counted);
}

// The volume is summed first, so an item found in both places counts there and adds nothing for
// the trash.
base::Result<int64_t> dataAccountDifference(const base::Context& ctx, const tolmtypes::TolmVolumeDag& volume,
                                            const tolmtypes::TolmTrashDag& trash,
                                            const std::vector<uint8_t>& readKey, std::set<std::string>& counted,
                                            const std::string& accountId) {
  auto v = calculateVolumeSize(ctx, volume, readKey, counted);
  if (!v) return std::unexpected(v.error());
  auto t = calculateTrashSize(ctx, trash, readKey, counted);
  if (!t) return std::unexpected(t.error());
  auto s = svc();
  auto platform = s->GetDataAccountingByAccountIDWithResponse
                      ? s->GetDataAccountingByAccountIDWithResponse(ctx, accountId)
                      : base::Result<int64_t>(std::unexpected(notInstalled("the mutable layer")));
  if (!platform) {
    log().Errorf(ctx, "GetDataAccountingByAccountIDWithResponse failed: %s", platform.error());
    return std::unexpected(platform.error());
  }
  // Negative when the platform's figure is too high: 123 held against 200 gives -77.
  return *v + *t - *platform;
}

// In this loop `continue` means a failed attempt that is tried again, while `return` ends the
// reconciliation until the next period.
void updateDataAccountInfo(const base::Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    if (ctx.done()) return;
    const auto s = svc();
    const Workspace ws = s->currentWorkspace ? s->currentWorkspace() : Workspace{};
    // Checked before any lock or pause, so a workspace that is not ready costs no retries.
    if (ws.volumeMid.empty() || ws.trashMid.empty() || ws.readKeyHex.empty()) {
      log().Debug(ctx, "Can not update data accounting, agent is not ready");
      return;
    }
    // Attempts 0 to 3 do the work, and the fifth pass only logs and leaves. The pauses add up to 3
    // * 60 = 180 seconds.
    if (attempt >= MaxAttempts) {
      log().Debug(ctx, "Failed to UpdateDataAccountInfo after all Retries. Will be Retried again after 12 Hours");
      return;
    }
    sleepForError(ctx, attempt);
    if (ctx.done()) return;
    // Must be new for each attempt: ids left from a failed one would be skipped and make the sum
    // too small.
    std::set<std::string> counted;
    const std::vector<std::string> locked = {ws.volumeMid, ws.trashMid};
    auto lock = s->AddMIDLocks ? s->AddMIDLocks(locked)
                               : base::Result<void>(std::unexpected(notInstalled("the MID lock table")));
    // Leaves before the guard below exists, so ids locked by someone else are not released here.
    if (!lock) {
      log().Errorf(ctx, "Unable to get Mid Lock. Failed with error %v", lock.error());
      continue;
    }
    // The two ids stay locked until this attempt ends, whatever its outcome.
    struct Unlock {
      // Both references point to locals declared earlier in this pass, which are destroyed after
      // the guard.
      const DataAccountingServices& s;
      const std::vector<std::string>& mids;
      ~Unlock() {
        if (s.RemoveMIDLocks) s.RemoveMIDLocks(mids);
      }
    } unlock{*s, locked};

    auto readKey = decodeHex(ws.readKeyHex);
    if (!readKey) {
      log().Errorf(ctx, "%v error occured decoding the workspace read key", readKey.error());
      continue;
    }
    // The workspace's own account, whichever profile was read last; none known, nothing is sent.
    const std::string account = s->workspaceAccountId ? s->workspaceAccountId(*readKey) : std::string();
    // Not retried, unlike the failures around it; the guard still releases the locks.
    if (account.empty()) {
      log().Error(ctx, "Can not update data accounting, the account that owns the workspace is not known");
      return;
    }
    auto volume = s->GetVolume ? s->GetVolume(ctx, ws.volumeMid, *readKey)
                               : base::Result<Volume>(std::unexpected(notInstalled("the mutable layer")));
    if (!volume) {
      log().Errorf(ctx, "%v error occured fetching the volume", volume.error());
      continue;
    }
    // The volume's DAG is read with this key and the record's Cid, whereas the trash is read with
    // the workspace key and its mid.
    auto blockKey = decodeHex(volume->BlockKey);
    if (!blockKey) {
      log().Errorf(ctx, "%v error occured fetching volumeInfo", blockKey.error());
      continue;
    }
    auto volumeDag = s->GetVolumeDag ? s->GetVolumeDag(ctx, volume->Cid, *blockKey)
                                     : base::Result<tolmtypes::TolmVolumeDag>(
                                           std::unexpected(notInstalled("the transfer engine")));
    if (!volumeDag) {
      log().Errorf(ctx, "%v error occured fetching volumeInfo", volumeDag.error());
      continue;
    }
    auto trashDag = s->GetTrashDagFromMid ? s->GetTrashDagFromMid(ctx, ws.trashMid, *readKey)
                                          : base::Result<tolmtypes::TolmTrashDag>(
                                                std::unexpected(notInstalled("the transfer engine")));
    if (!trashDag) {
      log().Errorf(ctx, "%v error occured fetching trashinfo", trashDag.error());
      continue;
    }
    auto difference = dataAccountDifference(ctx, *volumeDag, *trashDag, *readKey, counted, account);
    if (!difference) {
      log().Errorf(ctx, "%v error occured calculating difference", difference.error());
      continue;
    }
    log().Debugf(ctx, "Difference Value found: %d", *difference);
    if (*difference != 0) {
      auto sent = s->IncreaseDataAccounting
                      ? s->IncreaseDataAccounting(ctx, account, *difference)
                      : base::Result<void>(std::unexpected(notInstalled("the mutable layer")));
      // A failed send starts a whole new attempt, so the difference is worked out again from fresh
      // figures instead of being resent.
      if (!sent) {
        log().Errorf(ctx, "%v error occured while updating the DataAccounting", sent.error());
        continue;
      }
      log().Info(ctx, "DataAccounting info updated successfully");
    }
    return;
  }
}

void DataAccountChecker(const base::Context& ctx) {
  base::WallTime next = base::clock().now() + CheckPeriod;
  while (!ctx.done()) {
    auto wait = next - base::clock().now();
    if (wait > std::chrono::nanoseconds::zero() && !base::clock().sleepFor(ctx, wait)) return;
    // Holds the planned time, not the moment of waking, so the length of a run does not shift the
    // schedule.
    base::WallTime tick = next;
    log().Debugf(ctx, "Started DataAccountChecker at time %v", timeText(tick));
    updateDataAccountInfo(ctx);
    // If the 12:00 run takes 13 hours, `next` is first midnight, already an hour past, and the
    // loop below moves it to noon.
    next = tick + CheckPeriod;
    log().Debugf(ctx, "Nextschedule time is at %v", timeText(next));
    // Like a ticker, ticks missed while a reconciliation ran are dropped.
    while (next <= base::clock().now()) next += CheckPeriod;
  }
}

}  // namespace tolm::scheduler
