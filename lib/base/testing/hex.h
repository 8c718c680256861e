// Hexadecimal text for test vectors: lower-case encoding, and a decoder that throws on anything
// that is not an even run of hex digits (a broken vector should stop the test, not pass quietly).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

std::string hex(std::span<const uint8_t> bytes);
std::vector<uint8_t> unhex(std::string_view text);

}  // namespace base::testing
