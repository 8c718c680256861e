// The JSON reader and writer of the typed service clients.
//
// `parseJson` reads one JSON value into a tree that keeps every value's own text, so that a
// value can be passed on byte for byte (numbers as written) or compacted. `JsonWriter` writes
// compact JSON through the shared writer of lib/base/json (the services' escaping, also of "<",
// ">", "&", U+2028 and U+2029, and their number forms: integers in decimal, floats in the
// shortest form that reads back as the same 32- or 64-bit value, in exponent form only below 1e-6
// and from 1e21 up; a float that is not finite cannot be written). The `readJson` overloads decode a
// tree into typed values; a member of the wrong JSON type is a type error that is remembered while
// the other members are still read. Plain values; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json/writer.h"

namespace openapi {

struct JsonValue {
  // Declared here and defaulted in json.cpp: the members hold JsonValue itself, which clang with
  // libstdc++ only accepts when the special members are not defined inside the class.
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;

  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string_view raw;  // this value's text in the parsed input
  bool boolean = false;
  std::string string;    // decoded text of a String
  std::vector<JsonValue> items;                             // Array
  std::vector<std::pair<std::string, JsonValue>> members;   // Object, decoded keys, in order

  // The member of that key (the last one when repeated), or nullptr.
  const JsonValue* find(std::string_view key) const;
  std::string_view kindName() const;  // "string", "number", "object", "array", "bool", "null"
};

// Parses exactly one JSON value (white space around it allowed). The tree points into `text`,
// which must outlive it.
base::Result<JsonValue> parseJson(std::string_view text);

// The value's text without insignificant white space; members in their order, scalars as written.
std::string compactJson(const JsonValue& v);
// Like compactJson, with the members of every object in ascending key order.
std::string sortedJson(const JsonValue& v);

// Checks that `text` is one JSON value and returns it compacted.
base::Result<std::string> compactJsonText(std::string_view text);

// Shortest round-trip texts of floats in the services' number forms. Non-finite values fail.
base::Result<std::string> formatFloat32(float v);
base::Result<std::string> formatFloat64(double v);

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void key(std::string_view k);
  void beginArray();
  void endArray();
  void string(std::string_view s);
  void integer(int64_t v);
  void boolean(bool v);
  void null();
  void float32(float v);
  void float64(double v);
  // Writes already valid, compact JSON as it is.
  void raw(std::string_view json);
  // Makes `finish` fail with `e` (the first failure counts).
  void fail(const base::Error& e);
  bool failed() const { return error_.has_value(); }

  base::Result<std::string> finish();

 private:
  base::json::Writer w_;
  std::optional<base::Error> error_;
};

// Decoding state: the first type error, kept while decoding goes on.
struct JsonDecoder {
  std::optional<base::Error> error;
  void typeError(const JsonValue& v, std::string_view goType, std::string_view field);
};

void writeJson(JsonWriter& w, const std::string& v);
void writeJson(JsonWriter& w, int32_t v);
void writeJson(JsonWriter& w, int64_t v);
void writeJson(JsonWriter& w, bool v);
void writeJson(JsonWriter& w, float v);
void writeJson(JsonWriter& w, double v);
void writeJson(JsonWriter& w, const std::map<std::string, std::string>& v);

template <typename T>
void writeJson(JsonWriter& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& item : v) writeJson(w, item);
  w.endArray();
}

// An absent optional is written as null (where a member is left out instead, the caller skips it).
template <typename T>
void writeJson(JsonWriter& w, const std::optional<T>& v) {
  if (v) writeJson(w, *v);
  else w.null();
}

void readJson(const JsonValue& v, std::string& out, JsonDecoder& d, std::string_view field);
void readJson(const JsonValue& v, int32_t& out, JsonDecoder& d, std::string_view field);
void readJson(const JsonValue& v, int64_t& out, JsonDecoder& d, std::string_view field);
void readJson(const JsonValue& v, bool& out, JsonDecoder& d, std::string_view field);
void readJson(const JsonValue& v, float& out, JsonDecoder& d, std::string_view field);
void readJson(const JsonValue& v, double& out, JsonDecoder& d, std::string_view field);
void readJson(const JsonValue& v, std::map<std::string, std::string>& out, JsonDecoder& d, std::string_view field);

template <typename T>
void readJson(const JsonValue& v, std::vector<T>& out, JsonDecoder& d, std::string_view field) {
  if (v.kind == JsonValue::Kind::Null) {
    out.clear();
    return;
  }
  if (v.kind != JsonValue::Kind::Array) {
    d.typeError(v, "array", field);
    return;
  }
  out.clear();
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) readJson(v.items[i], out[i], d, field);
}

template <typename T>
void readJson(const JsonValue& v, std::optional<T>& out, JsonDecoder& d, std::string_view field) {
  if (v.kind == JsonValue::Kind::Null) {
    out.reset();
    return;
  }
  T value{};
  readJson(v, value, d, field);
  out = std::move(value);
}

// The index of the name in `names` that an object member called `key` decodes into: the one equal
// to `key`, else the first equal to it ignoring ASCII case; -1 when none matches.
int matchMember(std::string_view key, std::span<const std::string_view> names);

// Encodes a value to compact JSON.
template <typename T>
base::Result<std::string> encodeJson(const T& value) {
  JsonWriter w;
  writeJson(w, value);
  return w.finish();
}

// Decodes JSON text into `out`: a syntax error or the first type error fails (members that could
// be read are filled all the same).
template <typename T>
base::Result<void> decodeJson(std::string_view text, T& out) {
  auto tree = parseJson(text);
  if (!tree) return std::unexpected(tree.error());
  JsonDecoder d;
  readJson(*tree, out, d, "");
  if (d.error) return std::unexpected(*d.error);
  return base::ok();
}

// The merge of two JSON texts used by the unions' Merge conversions: `patch` merged into `base`
// where the stored content (`patch`) wins; empty texts count as "{}". Objects come out with their
// members in ascending key order.
base::Result<std::string> mergeJson(std::string_view base, std::string_view patch);

}  // namespace openapi
