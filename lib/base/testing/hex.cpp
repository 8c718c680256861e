/*
 * Turns bytes into two hex digits each, high half first, and parses such text back, accepting
 * either letter case.
 */
#include "lib/base/testing/hex.h"

#include <stdexcept>

namespace base::testing {

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("not a hex digit in test vector");
}
}  // namespace

std::vector<uint8_t> unhex(std::string_view text) {
  // Checked first so that the loop can read text[i + 1]; empty text passes and gives no bytes.
  if (text.size() % 2 != 0) throw std::invalid_argument("odd-length hex test vector");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // For "7f" this is 7 << 4 | 15, or 127.
  for (size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

}  // namespace base::testing
