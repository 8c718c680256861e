/*
 * Builds the list of address ranges by copying the constant table in its order, skipping entries
 * also found in the loopback table when the environment setting is exactly "1".
 */
#include "src/config/ranges.h"

#include <algorithm>

#include "src/env/env.h"

namespace tolm::config {

bool allowLocalAddresses() { return env::setting("TOLM_ALLOW_LOCAL_ADDRESSES") == "1"; }

std::vector<std::string> NoAnnounceAddressRanges() {
  const bool allowLocal = allowLocalAddresses();
  std::vector<std::string> out;
  for (std::string_view range : kNoAnnounceAddressRanges) {
    if (allowLocal && std::find(kLoopbackRanges.begin(), kLoopbackRanges.end(), range) != kLoopbackRanges.end()) continue;
    out.emplace_back(range);
  }
  return out;
}

}  // namespace tolm::config
