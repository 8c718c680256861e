/*
 * Keeps the offered and the counted bytes as two process-wide atomics. Each is read, set or added
 * to on its own, so a reader of both may see one changed before the other.
 */
#include "src/contentnode/contribution/space.h"

#include <atomic>

namespace tolm::contribute {
namespace {

std::atomic<uint64_t> claimed_{0};
std::atomic<int64_t> effective_{0};

}  // namespace

uint64_t ClaimedContributedSpace() { return claimed_.load(); }
int64_t EffectiveContributedSpace() { return effective_.load(); }
void addEffectiveContributedSpace(int64_t bytes) { effective_ += bytes; }
void setContributedSpaceForTesting(uint64_t claimed, int64_t effective) {
  claimed_ = claimed;
  effective_ = effective;
}
void setClaimedContributedSpace(uint64_t bytes) { claimed_ = bytes; }
void setEffectiveContributedSpace(int64_t bytes) { effective_ = bytes; }

}  // namespace tolm::contribute
