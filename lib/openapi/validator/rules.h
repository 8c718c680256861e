// The schema rules that parameters, form parts and JSON values share. Each check returns the
// broken rule's text (never the value), or nothing when the value passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/openapi/document/document.h"

namespace openapi::detail {

inline constexpr std::string_view kNotAllowedValue = "value is not one of the allowed values";

// "value must be a string", "value must be an integer", ...
std::string mustBe(Schema::Type type);

bool enumHolds(const Schema& s, const nlohmann::json& value);

// A decoded text against the schema's enumeration, maximum length and "byte" format.
std::optional<std::string> checkString(const Schema& s, std::string_view text);

// A JSON number's text (already known to be well-formed); `plain` when it has neither fraction
// nor exponent.
std::optional<std::string> checkNumberText(const Schema& s, std::string_view text, bool plain);

// A text read by the schema's type, as parameters and form parts are.
std::optional<std::string> checkTextValue(const Schema& s, std::string_view text);

}  // namespace openapi::detail
