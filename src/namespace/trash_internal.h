// What the trash operations share: the logged failure, the MID lock taken with retries and given
// back by its guard, and the collection of an entry's records with a new expiry.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace::trashdetail {

// Logs `message` (one %s for the error's text) at Error and returns the error.
std::unexpected<base::Error> logged(const base::Context& ctx, const char* message, const base::Error& error);

// Holds one MID of the lock table; releases it when it goes.
class HeldMid {
 public:
  explicit HeldMid(std::string mid) : mid_(std::move(mid)) {}
  ~HeldMid();
  HeldMid(const HeldMid&) = delete;
  HeldMid& operator=(const HeldMid&) = delete;

 private:
  std::string mid_;
};

// Takes the MID: up to LockTries tries, each refused one followed by a wait of 150 ms plus 0 to
// 149 ms that the MID's release ends at once (AddMIDLocksWaiting). Fails with "the required mids %s is locked, please retry later" (nothing logged), or
// early when the context ends.
base::Result<std::unique_ptr<HeldMid>> lockWithRetries(const base::Context& ctx, const std::string& mid);

// Appends the records of one trash entry (a folder's walk, or the item's own record), each MID not
// yet in `taken`, with `expiry` and their hash as previous hash. Failures are logged with the
// entry's MID and returned.
base::Result<void> collectEntryRecords(const base::Context& ctx, const std::string& mid, const std::string& type,
                                       const mutablelayer::ReadKey& readKey, int64_t expiry,
                                       std::set<std::string>& taken, std::vector<mutablelayer::MutableRecord>& out);

// The first trash entry of `mid`, removed from `entries`; false when there is none (logged).
bool takeTrashEntry(const base::Context& ctx, std::vector<tolmtypes::TrashMidDesc>& entries, const std::string& mid,
                    tolmtypes::TrashMidDesc& taken);

// The trash record rewritten to name the new block: size 0, no dedup key, type "TRASH".
mutablelayer::MutableRecord rewrittenTrashRecord(const mutablelayer::MutableRecord& asRead, const std::string& cid,
                                                 std::span<const uint8_t> key, int64_t expiry);

// The current Unix second of base::clock().
int64_t unixNow();

}  // namespace tolm::fsnamespace::trashdetail
