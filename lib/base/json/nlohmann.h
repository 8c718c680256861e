// Writes nlohmann JSON values through the exact writer: an nlohmann::json object's members come
// out sorted by name (as Go writes maps), an nlohmann::ordered_json object's in insertion order.
// Strings and numbers follow the writer's rules.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "lib/base/error.h"
#include "lib/base/json/writer.h"

namespace base::json {

void write(Writer& w, const nlohmann::json& v);
void write(Writer& w, const nlohmann::ordered_json& v);

// The exact text of `v`, or the writer's error (NaN or an infinity inside).
Result<std::string> encode(const nlohmann::json& v, bool escapeHtml = true);
Result<std::string> encode(const nlohmann::ordered_json& v, bool escapeHtml = true);

}  // namespace base::json
