// Standard Base64 (with padding) and lower-case hex, as every key, key record and signature of
// the agent is written. Decoding is strict: input that does not decode is an error, never a
// shorter result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolm::crypto {

std::string base64Encode(std::span<const uint8_t> data);
std::string base64Encode(std::string_view data);
// Fails on a character outside the alphabet, a length that is not a multiple of 4, misplaced
// padding or non-zero bits after the last character ("illegal base64 data at input byte N").
base::Result<std::vector<uint8_t>> base64Decode(std::string_view text);

std::string hexEncode(std::span<const uint8_t> data);
// Accepts upper- and lower-case digits; fails on an odd length or any other character.
base::Result<std::vector<uint8_t>> hexDecode(std::string_view text);

}  // namespace tolm::crypto
