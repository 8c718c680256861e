// The JSON reader and writer of the typed service clients.
//
// `parseJson` reads one JSON value into a tree that keeps every value's own text, so that a
// value can be passed on byte for byte (numbers as written) or compacted. `JsonWriter` writes
// compact JSON through the shared writer of lib/base/json (the services' escaping, also of "<",
// ">", "&", U+2028 and U+2029, and their number forms: integers in decimal, floats in the
// shortest form that reads back as the same 32- or 64-bit value, in exponent form only below 1e-6
// and from 1e21 up; a float that is not finite cannot be written). The `readJson` overloads decode a
// text into typed values as they go, through a `JsonReader`, with no tree in between; a member of
// the wrong JSON type is a type error that is remembered while the other members are still read.
// Plain values; no locks.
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
#include "lib/openapi/client/json_reader.h"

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

  using Kind = JsonKind;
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
  void typeError(JsonKind kind, std::string_view goType, std::string_view field);
  // True when the next value is of kind `want` (left for the caller to read). A null is taken and
  // gives false; so does any other kind, taken as a type error.
  bool expect(JsonReader& r, JsonKind want, std::string_view goType, std::string_view field);
  // `expect` of an object, whose "{" is then taken: members follow with `r.nextMember`.
  bool object(JsonReader& r, std::string_view goType, std::string_view field);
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

// Each array item and map member counts as one entry of the reader's bound.
void readJson(JsonReader& r, std::string& out, JsonDecoder& d, std::string_view field);
void readJson(JsonReader& r, int32_t& out, JsonDecoder& d, std::string_view field);
void readJson(JsonReader& r, int64_t& out, JsonDecoder& d, std::string_view field);
void readJson(JsonReader& r, bool& out, JsonDecoder& d, std::string_view field);
void readJson(JsonReader& r, float& out, JsonDecoder& d, std::string_view field);
void readJson(JsonReader& r, double& out, JsonDecoder& d, std::string_view field);
void readJson(JsonReader& r, std::map<std::string, std::string>& out, JsonDecoder& d, std::string_view field);

template <typename T>
void readJson(JsonReader& r, std::vector<T>& out, JsonDecoder& d, std::string_view field) {
  const auto kind = r.peek();
  if (kind == JsonKind::Null) out.clear();
  if (!d.expect(r, JsonKind::Array, "array", field)) return;
  out.clear();
  r.beginArray();
  while (r.nextItem()) {
    if (!r.entry()) return;
    readJson(r, out.emplace_back(), d, field);
  }
}

template <typename T>
void readJson(JsonReader& r, std::optional<T>& out, JsonDecoder& d, std::string_view field) {
  const auto kind = r.peek();
  if (!kind) return;
  if (*kind == JsonKind::Null) {
    r.null();
    out.reset();
    return;
  }
  T value{};
  readJson(r, value, d, field);
  out = std::move(value);
}

// The index of the name in `names` that an object member called `key` decodes into: the one equal
// to `key`, else the first equal to it ignoring ASCII case; -1 when none matches.
int matchMember(std::string_view key, std::span<const std::string_view> names);
// The index of the name in `names` equal to `key`; -1 when none is.
int exactMember(std::string_view key, std::span<const std::string_view> names);

// Encodes a value to compact JSON.
template <typename T>
base::Result<std::string> encodeJson(const T& value) {
  JsonWriter w;
  writeJson(w, value);
  return w.finish();
}

// The entries (array items and map members, at any depth) that one decoded text may carry when
// the caller names no bound of its own.
inline constexpr size_t kDefaultMaxEntries = 100000;

// Decodes JSON text into `out` as it is read: a syntax error, more than `maxEntries` entries or
// the first type error fails (members that could be read are filled all the same).
template <typename T>
base::Result<void> decodeJson(std::string_view text, T& out, size_t maxEntries = kDefaultMaxEntries) {
  JsonReader r(text, maxEntries);
  JsonDecoder d;
  readJson(r, out, d, "");
  if (auto done = r.finish(); !done) return done;
  if (d.error) return std::unexpected(*d.error);
  return base::ok();
}

// The merge of two JSON texts used by the unions' Merge conversions: `patch` merged into `base`
// where the stored content (`patch`) wins; empty texts count as "{}". Objects come out with their
// members in ascending key order.
base::Result<std::string> mergeJson(std::string_view base, std::string_view patch);

}  // namespace openapi
