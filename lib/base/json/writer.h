// Byte-exact JSON text for values that are signed, hashed or compared: members in the order they
// are written, no white space, and the encoding rules of Go's encoding/json:
//  - strings: \" \\ \n \r \t, other bytes below 0x20 as \u00XX, "<" ">" "&" as \u003c \u003e
//    \u0026 (unless HTML escaping is turned off), U+2028 and U+2029 as \u2028 \u2029, invalid
//    UTF-8 as \ufffd; everything else as is;
//  - integers exactly; floats in the shortest form that reads back, as 'f' unless the magnitude is
//    below 1e-6 or at least 1e21, then as 'e' with a one-digit negative exponent kept short
//    ("1e-07" becomes "1e-7"); NaN and infinities are refused;
//  - byte strings as standard base64 with padding.
//
//   base::json::Writer w;
//   w.beginObject().key("a").value(1).key("b").beginArray().value("x").endArray().endObject();
//   w.str() == R"({"a":1,"b":["x"]})"
//
// Commas and colons are placed by the writer. A Writer is not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"

namespace base::json {

class Writer {
 public:
  explicit Writer(bool escapeHtml = true) : escapeHtml_(escapeHtml) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The next member's name; must be followed by one value.
  Writer& key(std::string_view name);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(double d);
  Writer& value(float f);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Writer& value(T v) {
    if constexpr (std::is_signed_v<T>) return integer(static_cast<int64_t>(v));
    else return unsignedInteger(static_cast<uint64_t>(v));
  }
  Writer& null();
  // A byte string, as base64.
  Writer& bytes(std::span<const uint8_t> data);
  // Text that is already JSON, copied as is.
  Writer& raw(std::string_view json);

  // The text so far.
  const std::string& str() const { return out_; }
  // The finished text, or the first error (a refused number, an unbalanced structure).
  Result<std::string> finish() const;

 private:
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  void beforeValue();

  bool escapeHtml_;
  std::string out_;
  std::vector<char> stack_;  // '{' or '['
  bool needComma_ = false;
  bool afterKey_ = false;
  std::string error_;
};

// The JSON string literal of `s` (with its quotes), escaped as above.
std::string quote(std::string_view s, bool escapeHtml = true);
void appendQuoted(std::string& out, std::string_view s, bool escapeHtml = true);

// The JSON number text of a float64 (or, with bitSize 32, a float32) as above; fails for NaN and
// infinities with "json: unsupported value: NaN".
Result<std::string> formatNumber(double v, int bitSize = 64);

// Standard base64 with padding.
std::string base64(std::span<const uint8_t> data);

}  // namespace base::json
