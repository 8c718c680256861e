// The bytes of a text, for the folder's tests (block contents, wire forms written as text).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ipfs::bitswap::testdata {

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace ipfs::bitswap::testdata
