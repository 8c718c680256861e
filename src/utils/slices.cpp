#include "src/utils/slices.h"

#include <nlohmann/json.hpp>

#include "lib/base/random.h"

namespace tolm::utils {
namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte reads as itself (and compares as such).
char32_t decode(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xDC00 + b;  // lone surrogate range: never equal to a real character
  }
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      ++i;
      return 0xDC00 + b;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += len;
  return c;
}

// Lower-case partner of the letters of the Latin, Greek and Cyrillic blocks; others unchanged.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c == 0x17F) return 's';      // long s
  if (c == 0x212A) return 'k';     // Kelvin sign
  if (c == 0x212B) return 0xE5;    // Angstrom sign
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x3C2) return 0x3C3;    // final sigma
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF)) return c | 1;
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
  return c;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (fold(decode(a, i)) != fold(decode(b, j))) return false;
  return i == a.size() && j == b.size();
}

std::vector<std::string> ShuffleStringSlice(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[base::randomBelow(i)]);
  return out;
}

std::vector<std::string> RemoveInSliceByValue(const std::vector<std::string>& list, std::string_view value) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (s != value) out.push_back(s);
  return out;
}

std::string ExtractStringFromMap(const nlohmann::json& map, std::string_view key) {
  if (!map.is_object()) return "";
  for (const auto& [k, v] : map.items())
    if (v.is_string() && equalFold(k, key)) return v.get<std::string>();
  return "";
}

}  // namespace tolm::utils
