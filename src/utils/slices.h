// Small list and map helpers. Pure except ShuffleStringSlice, which draws from the process-wide
// random source (safe for concurrent use).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tolm::utils {

// A new list with the same texts in a uniformly random order; the input is not changed.
std::vector<std::string> ShuffleStringSlice(const std::vector<std::string>& list);

// The elements not equal to `value`, in their order.
std::vector<std::string> RemoveInSliceByValue(const std::vector<std::string>& list, std::string_view value);

// Element i, or T{} when i is at or past the end.
template <typename T>
T SliceAt(const std::vector<T>& list, size_t i) {
  return i < list.size() ? list[i] : T{};
}

// The text value of an entry of the JSON object `map` whose key equals `key` without regard to
// case (simple case folding); the empty text when there is none or `map` is not an object.
std::string ExtractStringFromMap(const nlohmann::json& map, std::string_view key);

// True when `a` and `b` are equal under simple case folding (UTF-8 texts).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tolm::utils
