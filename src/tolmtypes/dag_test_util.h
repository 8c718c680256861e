// Hexadecimal helpers of the DAG tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::tolmtypes {

inline std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Expects lowercase digits as toHex writes them: characters up to '9' count as decimal digits, the
// rest from 'a' as 10. "a8" gives 10 << 4 | 8 = 168.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out;
  // A last digit without a partner is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

}  // namespace tolm::tolmtypes
