// The contributed-space figures of this device: the space it offers and the space the platform
// counts for it, in bytes. The contribution command and the local API's settings set the offer;
// the device record read from the platform sets the counted figure, and the content node adds to
// it once the platform has counted its pinned blocks. Held beside the accounting that admits
// blocks against them, so that the content node, the metrics and the reporters read them without
// depending on the commands that set them. Safe to use from any thread.
#pragma once

#include <cstdint>

namespace tolm::contribute {

// The space offered and the space the platform counts for this device, in bytes.
uint64_t ClaimedContributedSpace();
int64_t EffectiveContributedSpace();
// Adds to the effective figure (the content node, once the platform has counted pinned blocks).
void addEffectiveContributedSpace(int64_t bytes);
// Sets both figures. For tests.
void setContributedSpaceForTesting(uint64_t claimed, int64_t effective);
// Set by the settings of the local API (the offer) and by the device record it reads.
void setClaimedContributedSpace(uint64_t bytes);
void setEffectiveContributedSpace(int64_t bytes);

}  // namespace tolm::contribute
