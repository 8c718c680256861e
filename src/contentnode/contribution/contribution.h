// The node's contributed space: whether a block may be pinned here, whether the user may upload
// a file within the account's quota, and the report of pinned sizes to the platform.
//
// The offered and used figures (`ClaimedContributedSpace` and `EffectiveContributedSpace`) are
// kept in space.h and set by the contribution command and the local API; this folder adds to the
// used one as the platform counts pinned blocks. Storage and super nodes belong to the network: only their free
// disk space counts and nothing is reported.
//
// Every function is safe to call from any thread; `UserCanPin` is called by every block intake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::contribution {

inline const base::Error ErrContributionFull =
    base::Error::sentinel("no more available space - all contributed space is occupied");

// A queue of byte counts without buffer: a sender waits until the one receiver takes its value.
class IncrementQueue {
 public:
  // Hands `bytes` over; false (nothing handed over) when `ctx` ends first.
  bool send(const base::Context& ctx, int64_t bytes);
  // The next value, waiting up to `timeout` of real time (or until `ctx` ends).
  std::optional<int64_t> receive(const base::Context& ctx, std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int64_t> slot_;  // GUARDED_BY(mu_): offered, not yet taken
  uint64_t offered_ = 0;         // GUARDED_BY(mu_): values put into the slot so far
  uint64_t taken_ = 0;           // GUARDED_BY(mu_): values taken so far
};

// The sizes of blocks written into "/pin", from the pin workers to the increaser.
IncrementQueue& ContributionIncrements();

// Sends the size of a block just pinned (waiting until the increaser takes it) and counts it as
// used until the platform has been told. False when `ctx` ended first.
bool reportPinnedBlock(const base::Context& ctx, int64_t size);

// May a block of `size` bytes be pinned here? The free space is the smaller of the file systems
// of TolmPath (where received blocks wait) and the data location (where they are pinned); it
// needs at least one byte to spare. Other than storage and super nodes, the offer must also hold
// the block with what is used and what was pinned but not yet reported. Never fails.
bool UserCanPin(int64_t size);

// May the user upload `size` bytes within the account's quota? False, after an ERROR line, when
// the account id is unknown, a platform call fails, the quota answer carries no available
// storage, or the upload would pass the quota.
bool UserCanUpload(const base::Context& ctx, uint64_t size);

// Reports `size` more used bytes to the platform and adds them to the effective figure; storage
// and super nodes succeed without a call. Fails with ErrContributionFull when the offer cannot hold
// them, or with the platform's error (the figure unchanged).
base::Result<void> IncreaseEffectiveContributedSpace(const base::Context& ctx, int64_t size);

// Adds up the sizes of ContributionIncrements and reports them at most once every 10 seconds of
// base::clock() (looking at least once a second), keeping a sum whose report failed. Runs until
// `ctx` is done.
void StartBackgroundContributionIncreaser(const base::Context& ctx);

// Bytes pinned but not yet reported.
int64_t pendingContribution();

// Replaces the free-space query (bytes available to unprivileged users on the file system of a
// path; nothing when it cannot be queried). nullptr restores statvfs. For tests.
void setFreeSpaceForTesting(std::function<std::optional<uint64_t>(const std::string& path)> freeSpace);
// Forgets the pending figure. For tests.
void resetForTesting();

}  // namespace tolm::contribution
