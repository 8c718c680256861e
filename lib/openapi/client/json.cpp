/*
 * Parses JSON into a tree, prints the tree compactly or with sorted keys, merges two documents,
 * and writes and reads typed values. parseJson builds the tree through build, and each finished
 * node keeps its source text in raw, which the printers copy for scalars. Merging works on two
 * such trees and writes sorted text directly. The typed readers take values straight from a
 * JsonReader and record their first error in a shared JsonDecoder, while JsonWriter holds its
 * first error until finish().
 */
#include "lib/openapi/client/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lib/openapi/client/json_reader.h"

namespace openapi {

// Defined here, where the type is complete, because a JsonValue holds containers of further
// JsonValues.
JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

namespace {

// Reads one value and, by recursion, all it contains. False means the reading stopped; the error
// itself stays with the reader, and parseJson fetches it through finish().
bool build(JsonReader& r, JsonValue& v) {
  const auto kind = r.peek();
  if (!kind) return false;
  const size_t start = r.valueStart();
  v.kind = *kind;
  bool ok = true;
  switch (*kind) {
    case JsonKind::Null: ok = r.null(); break;
    case JsonKind::Bool: ok = r.boolean(v.boolean); break;
    case JsonKind::Number: {
      // The text read here is dropped, because the raw slice set at the end holds the number as it
      // was spelled.
      std::string_view raw;
      ok = r.number(raw);
      break;
    }
    case JsonKind::String: ok = r.string(v.string); break;
    case JsonKind::Array:
      ok = r.beginArray();
      while (ok && r.nextItem()) ok = build(r, v.items.emplace_back());
      break;
    case JsonKind::Object: {
      ok = r.beginObject();
      // Moved into each member, then filled again by the next nextMember call.
      std::string key;
      while (ok && r.nextMember(key)) ok = build(r, v.members.emplace_back(std::move(key), JsonValue{}).second);
      break;
    }
  }
  // ok stays true when a loop ends because the reader stopped, so stopped() has to be asked as
  // well.
  if (!ok || r.stopped()) return false;
  v.raw = r.text().substr(start, r.offset() - start);
  return true;
}

// Containers are rebuilt, since their raw text may hold spaces; scalars are copied from raw, so
// 1.0 stays 1.0 and string escapes keep their spelling. Without `sorted`, members keep their order
// and repeated keys all appear.
void appendCompact(std::string& out, const JsonValue& v, bool sorted) {
  switch (v.kind) {
    case JsonValue::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        appendCompact(out, v.items[i], sorted);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      std::vector<const std::pair<std::string, JsonValue>*> members;
      for (const auto& m : v.members) members.push_back(&m);
      if (sorted) {
        // The sort must be stable: equal keys then stay in source order, and the loop below can
        // keep the last. {"b":1,"a":2,"a":3} becomes {"a":3,"b":1}.
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        // Sorted output keeps only the last of repeated keys, as a decoded map would.
        if (sorted && i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        // A flag decides on the comma rather than the index, because repeated keys at the front
        // may have been skipped.
        if (!first) out.push_back(',');
        first = false;
        JsonWriter w;
        w.string(members[i]->first);
        out += *w.finish();
        out.push_back(':');
        appendCompact(out, members[i]->second, sorted);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append(v.raw);
  }
}

void appendEscapedString(std::string& out, std::string_view s) { base::json::appendQuoted(out, s); }

// Declared ahead because mergeMember and mergeInto call each other.
void mergeInto(std::string& out, const JsonValue& base, const JsonValue* patch);

// Merges a value present on both sides, by kind. Two objects are merged member by member; a base
// object stays unchanged against any other kind, null included; a base array takes an object patch
// as replacements by index. In the remaining cases the patch value wins, so an array replaces an
// array whole, and a null replaces a scalar instead of removing the member.
void mergeMember(std::string& out, const JsonValue& b, const JsonValue& p) {
  using K = JsonValue::Kind;
  if (b.kind == K::Object && p.kind == K::Object) {
    mergeInto(out, b, &p);
  } else if (b.kind == K::Object) {
    out += sortedJson(b);
  } else if (b.kind == K::Array && p.kind == K::Object) {
    out.push_back('[');
    for (size_t i = 0; i < b.items.size(); ++i) {
      if (i) out.push_back(',');
      // The patch keys are decimal indexes: [1,2] patched with {"1":5} gives [1,5]. Only the
      // base's indexes are looked up, so a key such as "2" is ignored here and the array never
      // grows.
      const JsonValue* pi = p.find(std::to_string(i));
      if (pi) mergeMember(out, b.items[i], *pi);
      else out += sortedJson(b.items[i]);
    }
    out.push_back(']');
  } else {
    out += sortedJson(p);
  }
}

void mergeInto(std::string& out, const JsonValue& base, const JsonValue* patch) {
  // Unless both sides are objects there is nothing to merge, and the base is written alone.
  if (!patch || patch->kind != JsonValue::Kind::Object || base.kind != JsonValue::Kind::Object) {
    out += sortedJson(base);
    return;
  }
  // Holds the base value first and the patch value second, either of them null when that side
  // lacks the key. The map sorts the output keys, and assigning into it lets the last of repeated
  // keys win on each side.
  std::map<std::string, std::pair<const JsonValue*, const JsonValue*>> keys;
  for (const auto& [k, v] : base.members) keys[k].first = &v;
  for (const auto& [k, v] : patch->members) keys[k].second = &v;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, pair] : keys) {
    if (!first) out.push_back(',');
    first = false;
    appendEscapedString(out, k);
    out.push_back(':');
    // {"a":1,"b":{"c":2}} patched with {"b":{"d":3},"e":4} gives {"a":1,"b":{"c":2,"d":3},"e":4}:
    // only "b" is on both sides and goes to mergeMember.
    if (pair.first && pair.second) mergeMember(out, *pair.first, *pair.second);
    else out += sortedJson(pair.first ? *pair.first : *pair.second);
  }
  out.push_back('}');
}

}  // namespace

// Scans to the end so that the last of repeated keys is found, in line with the sorted output. The
// pointer refers into `members` and is valid only while they are unchanged; null means no such
// key.
const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

// The qualifier is needed: inside the class the plain name finds this member, which takes no
// argument.
std::string_view JsonValue::kindName() const { return openapi::kindName(kind); }

base::Result<JsonValue> parseJson(std::string_view text) {
  JsonReader r(text);
  JsonValue v;
  // The return value can be ignored because finish() below reports the failure.
  build(r, v);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return v;
}

std::string compactJson(const JsonValue& v) {
  std::string out;
  appendCompact(out, v, false);
  return out;
}

std::string sortedJson(const JsonValue& v) {
  std::string out;
  appendCompact(out, v, true);
  return out;
}

base::Result<std::string> compactJsonText(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return std::unexpected(v.error());
  return compactJson(*v);
}

base::Result<std::string> formatFloat32(float v) { return base::json::formatNumber(v, 32); }
base::Result<std::string> formatFloat64(double v) { return base::json::formatNumber(v, 64); }

// ---- JsonWriter ----

void JsonWriter::beginObject() { w_.beginObject(); }
void JsonWriter::endObject() { w_.endObject(); }
void JsonWriter::key(std::string_view k) { w_.key(k); }
void JsonWriter::beginArray() { w_.beginArray(); }
void JsonWriter::endArray() { w_.endArray(); }
void JsonWriter::string(std::string_view s) { w_.value(s); }
void JsonWriter::integer(int64_t v) { w_.value(v); }
void JsonWriter::boolean(bool v) { w_.value(v); }
void JsonWriter::null() { w_.null(); }
// A number that cannot be formatted is recorded as the writer's error, and a null takes its place
// so that the calls that follow still find a value there. That null is not seen by the caller, as
// finish() then returns the error.
void JsonWriter::float32(float v) {
  auto t = formatFloat32(v);
  if (!t) {
    fail(t.error());
    w_.null();
    return;
  }
  w_.raw(*t);
}
void JsonWriter::float64(double v) {
  auto t = formatFloat64(v);
  if (!t) {
    fail(t.error());
    w_.null();
    return;
  }
  w_.raw(*t);
}
void JsonWriter::raw(std::string_view json) { w_.raw(json); }
void JsonWriter::fail(const base::Error& e) {
  // Later errors are dropped, so finish() reports the earliest cause.
  if (!error_) error_ = e;
}
base::Result<std::string> JsonWriter::finish() {
  if (error_) return std::unexpected(*error_);
  return w_.finish();
}

// ---- typed values ----

void JsonDecoder::typeError(JsonKind kind, std::string_view goType, std::string_view field) {
  // Reading goes on after a mismatch, so only the first one is kept.
  if (error) return;
  std::string text = "json: cannot unmarshal " + std::string(kindName(kind)) + " into ";
  if (!field.empty()) text += "field " + std::string(field) + " of type ";
  else text += "value of type ";
  text += goType;
  error = base::Error(text);
}

// True leaves the value unread, for the caller to take. A null is consumed without an error, so
// the target keeps what it held. Any other kind is recorded and skipped, which leaves the reader
// past the value and able to go on with the rest.
bool JsonDecoder::expect(JsonReader& r, JsonKind want, std::string_view goType, std::string_view field) {
  const auto kind = r.peek();
  if (!kind) return false;
  if (*kind == want) return true;
  if (*kind == JsonKind::Null) {
    r.null();
    return false;
  }
  typeError(*kind, goType, field);
  r.skip();
  return false;
}

bool JsonDecoder::object(JsonReader& r, std::string_view goType, std::string_view field) {
  return expect(r, JsonKind::Object, goType, field) && r.beginObject();
}

void writeJson(JsonWriter& w, const std::string& v) { w.string(v); }
void writeJson(JsonWriter& w, int32_t v) { w.integer(v); }
void writeJson(JsonWriter& w, int64_t v) { w.integer(v); }
void writeJson(JsonWriter& w, bool v) { w.boolean(v); }
void writeJson(JsonWriter& w, float v) { w.float32(v); }
void writeJson(JsonWriter& w, double v) { w.float64(v); }
void writeJson(JsonWriter& w, const std::map<std::string, std::string>& v) {
  w.beginObject();
  for (const auto& [k, val] : v) {
    w.key(k);
    w.string(val);
  }
  w.endObject();
}

void readJson(JsonReader& r, std::string& out, JsonDecoder& d, std::string_view field) {
  if (d.expect(r, JsonKind::String, "string", field)) r.string(out);
}

namespace {
template <typename T>
void readInteger(JsonReader& r, T& out, JsonDecoder& d, std::string_view field, std::string_view name) {
  std::string_view raw;
  if (!d.expect(r, JsonKind::Number, name, field) || !r.number(raw)) return;
  T value{};
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The whole text must be used: "1.5" and "1e3" stop at the point and the exponent, and are
  // refused though the second is a whole number. 2147483648 fails for int32 by range. `out` is
  // written only on success.
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) {
    if (!d.error) {
      d.error = base::Error("json: cannot unmarshal number " + std::string(raw) + " into " +
                            (field.empty() ? std::string("value") : "field " + std::string(field)) + " of type " +
                            std::string(name));
    }
    return;
  }
  out = value;
}

template <typename T>
void readFloat(JsonReader& r, T& out, JsonDecoder& d, std::string_view field, std::string_view name) {
  std::string_view raw;
  if (!d.expect(r, JsonKind::Number, name, field) || !r.number(raw)) return;
  T value{};
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // Catches values outside the type's range, such as 1e39 for a float, and leaves `out` untouched.
  if (res.ec != std::errc()) {
    if (!d.error) d.error = base::Error("json: cannot unmarshal number " + std::string(raw) + " into " + std::string(name));
    return;
  }
  out = value;
}
}  // namespace

void readJson(JsonReader& r, int32_t& out, JsonDecoder& d, std::string_view field) {
  readInteger(r, out, d, field, "int32");
}
void readJson(JsonReader& r, int64_t& out, JsonDecoder& d, std::string_view field) {
  readInteger(r, out, d, field, "int64");
}
void readJson(JsonReader& r, bool& out, JsonDecoder& d, std::string_view field) {
  if (d.expect(r, JsonKind::Bool, "bool", field)) r.boolean(out);
}
void readJson(JsonReader& r, float& out, JsonDecoder& d, std::string_view field) {
  readFloat(r, out, d, field, "float32");
}
void readJson(JsonReader& r, double& out, JsonDecoder& d, std::string_view field) {
  readFloat(r, out, d, field, "float64");
}
void readJson(JsonReader& r, std::map<std::string, std::string>& out, JsonDecoder& d, std::string_view field) {
  // A null or a value of another kind ends here with the map unchanged; entries read below are
  // added to what it already holds.
  if (!d.object(r, "map[string]string", field)) return;
  std::string key;
  while (r.nextMember(key)) {
    if (!r.entry()) return;
    // Fresh for each entry, so a null or mistyped value stores an empty string under its key and
    // not the previous entry's text.
    std::string s;
    readJson(r, s, d, field);
    out[key] = std::move(s);
  }
}

int exactMember(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

int matchMember(std::string_view key, std::span<const std::string_view> names) {
  // Exact names go first, so that with both "id" and "ID" listed each key finds its own entry.
  if (const int exact = exactMember(key, names); exact >= 0) return exact;
  // Folds ASCII letters only, whatever the locale; other bytes must match exactly. "NAME" matches
  // "Name", for example.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view n = names[i];
    if (n.size() != key.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k) same = lower(n[k]) == lower(key[k]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::string> mergeJson(std::string_view base, std::string_view patch) {
  // Empty text stands for an empty object on either side, so an empty patch returns the base with
  // its keys sorted.
  auto b = parseJson(base.empty() ? std::string_view("{}") : base);
  if (!b) return base::fail("error in data JSON: " + b.error().text());
  auto p = parseJson(patch.empty() ? std::string_view("{}") : patch);
  if (!p) return base::fail("error in patch JSON: " + p.error().text());
  std::string out;
  mergeInto(out, *b, &*p);
  return out;
}

}  // namespace openapi
