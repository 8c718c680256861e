// Deep copies by a JSON round trip: only what the JSON form of T carries is copied.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace tolm::utils {

// Encodes `v` to JSON and decodes that into a new value; the error of either step.
template <typename T>
base::Result<T> Copy(const T& v) {
  try {
    nlohmann::json j = v;
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string("copy: ") + e.what());
  }
}

}  // namespace tolm::utils
