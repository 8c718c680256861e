// The value codecs of the upload job's checkpoint shared by its writing and its restore: times
// as RFC 3339 in UTC with nanoseconds, keys sealed under the local key (empty stays empty), and
// the task's metadata as JSON, key by key (the records' and parents' keys, the dedup key sealed).
// Internal to the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer::detail {

// Trailing zeros of the fraction are dropped; no fraction when it is zero.
std::string formatTime(std::chrono::system_clock::time_point t);
// Reads what formatTime writes, and an offset of "+hh:mm" or "-hh:mm" in place of "Z".
base::Result<std::chrono::system_clock::time_point> parseTime(const std::string& s);

// Encrypts (seal) or decrypts (open) under the local key.
base::Result<std::vector<uint8_t>> seal(std::span<const uint8_t> plain);
base::Result<std::vector<uint8_t>> open(std::span<const uint8_t> sealed);

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The caller holds the metadata's records lock (shared) for metadataJson.
base::Result<nlohmann::ordered_json> metadataJson(const task::FileUploadOrUpdateMetadata& m);
base::Result<task::FileUploadOrUpdateMetadata> metadataBack(const nlohmann::ordered_json& j);

}  // namespace tolm::transfer::detail
