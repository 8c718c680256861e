// Key identifiers by multihash.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"

namespace tolm::utils {

// For "sha256": the lower-case hex of the multihash of SHA-256(data) (0x12, 0x20, digest), 68
// characters beginning "1220". Any other algorithm gives the empty text. Safe from any thread.
std::string GenerateMultiHash(const base::Context& ctx, std::string_view data, std::string_view algorithm);

}  // namespace tolm::utils
