/*
 * Checks single values against the type, enumeration, length, format and range rules of a schema.
 * Plain text enters through checkTextValue, which picks the check by the schema's type; numbers go
 * through a syntax test and then checkNumberText, which can also be called directly with text
 * whose syntax is already known to be good. The functions keep no state, and a failed check
 * returns the message of the first broken rule.
 */
#include "lib/openapi/validator/rules.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace openapi::detail {
namespace {

// Counts the bytes that don't continue a UTF-8 sequence: "é" is C3 A9, where A9 matches the
// pattern 10xxxxxx, so the count is 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Accepts the standard alphabet with padding and no white space. "QQ==" passes, "QQ=A" does not,
// and the empty text passes.
bool isBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      // Padding may fill only the last two places. The subtraction cannot wrap, since a text that
      // reaches the loop has at least four bytes.
      if (i < s.size() - 2) return false;
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) {
      return false;
    }
  }
  return true;
}

std::optional<double> toDouble(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // A number too large for a double, such as 1e400, becomes infinite, and checkNumberText then
  // refuses it by its isfinite tests.
  if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Decimal number text: optional sign, digits with an optional fraction, an optional exponent.
bool numberSyntax(std::string_view t, bool& plain) {
  size_t i = 0;
  plain = true;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    plain = false;
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point, so ".5" and "5." pass but "." fails.
  // Words that from_chars would take, such as "inf" and "nan", fail here too.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    plain = false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

}  // namespace

std::string mustBe(Schema::Type type) {
  switch (type) {
    case Schema::Type::Object: return "value must be an object";
    case Schema::Type::Array: return "value must be an array";
    case Schema::Type::String: return "value must be a string";
    case Schema::Type::Integer: return "value must be an integer";
    case Schema::Type::Number: return "value must be a number";
    case Schema::Type::Boolean: return "value must be a boolean";
    case Schema::Type::Unspecified: break;
  }
  return "value has the wrong type";
}

bool enumHolds(const Schema& s, const nlohmann::json& value) {
  for (const auto& e : s.enumValues) {
    // Numbers compare by value, so an enumeration holding 1 also admits 1.0.
    if (e.is_number() && value.is_number()) {
      if (e.get<double>() == value.get<double>()) return true;
    } else if (e == value) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> checkString(const Schema& s, std::string_view text) {
  if (!s.enumValues.empty()) {
    bool found = false;
    for (const auto& e : s.enumValues) {
      if (e.is_string() && e.get_ref<const std::string&>() == text) {
        found = true;
        break;
      }
    }
    if (!found) return std::string(kNotAllowedValue);
  }
  // The limit is in code points, not bytes, so accented letters don't use it up faster.
  if (s.maxLength && codePoints(text) > *s.maxLength) {
    return "maximum string length is " + std::to_string(*s.maxLength);
  }
  if (s.format == "byte" && !isBase64(text)) return "value must be Base64-encoded bytes";
  return std::nullopt;
}

std::optional<std::string> checkNumberText(const Schema& s, std::string_view text, bool plain) {
  std::string_view t = text;
  // from_chars accepts a minus sign but not a plus sign.
  if (t.starts_with('+')) t.remove_prefix(1);
  std::optional<double> v = toDouble(t);
  if (!v) return mustBe(s.type == Schema::Type::Unspecified ? Schema::Type::Number : s.type);
  if (s.type == Schema::Type::Integer) {
    // Decides by value: "1e2" and "3.0" are integers, "1.5" is not.
    if (!std::isfinite(*v) || std::trunc(*v) != *v) return std::string("value must be an integer");
    if (s.format == "int32" || s.format == "int64") {
      const bool is32 = s.format == "int32";
      bool inRange;
      // Digits alone are parsed as int64_t, because a double cannot tell 9223372036854775807 from
      // 9223372036854775808. With a fraction or exponent the double is all there is, and the upper
      // bound for 64 bits is exclusive, as 2^63 itself doesn't fit.
      if (plain) {
        int64_t parsed = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
        inRange = ec == std::errc() && end == t.data() + t.size() &&
                  (!is32 || (parsed >= std::numeric_limits<int32_t>::min() && parsed <= std::numeric_limits<int32_t>::max()));
      } else {
        inRange = is32 ? (*v >= -2147483648.0 && *v <= 2147483647.0) : (*v >= -9223372036854775808.0 && *v < 9223372036854775808.0);
      }
      if (!inRange) return std::string(is32 ? "value must be a 32-bit integer" : "value must be a 64-bit integer");
    }
  } else if (!std::isfinite(*v)) {
    return std::string("value must be a number");
  }
  if (!s.enumValues.empty() && !enumHolds(s, nlohmann::json(*v))) return std::string(kNotAllowedValue);
  return std::nullopt;
}

// Objects and arrays have no plain text form here and fail with the message for their type. An
// untyped schema is treated as a string.
std::optional<std::string> checkTextValue(const Schema& s, std::string_view text) {
  switch (s.type) {
    case Schema::Type::Integer:
    case Schema::Type::Number: {
      bool plain = true;
      // Must run before checkNumberText, which relies on well-formed text and on the value of
      // `plain` set here.
      if (!numberSyntax(text, plain)) return mustBe(s.type);
      return checkNumberText(s, text, plain);
    }
    case Schema::Type::Boolean: {
      if (text != "true" && text != "false") return mustBe(s.type);
      if (!s.enumValues.empty() && !enumHolds(s, nlohmann::json(text == "true"))) return std::string(kNotAllowedValue);
      return std::nullopt;
    }
    case Schema::Type::String:
    case Schema::Type::Unspecified:
      return checkString(s, text);
    case Schema::Type::Object:
    case Schema::Type::Array:
      break;
  }
  return mustBe(s.type);
}

}  // namespace openapi::detail
