#include "lib/openapi/client/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace openapi {

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

namespace {

constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<JsonValue> parseAll() {
    skipWs();
    JsonValue v;
    if (!value(v, 0)) return std::unexpected(*err_);
    skipWs();
    if (pos_ != s_.size()) return std::unexpected(errorAt("after top-level value"));
    return v;
  }

 private:
  void skipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  base::Error errorAt(std::string_view looking) {
    if (pos_ >= s_.size()) return base::Error("unexpected end of JSON input");
    char c = s_[pos_];
    std::string shown = (c >= 0x20 && c < 0x7f) ? std::string("'") + c + "'" : "\\x" + std::to_string(static_cast<unsigned char>(c));
    return base::Error("invalid character " + shown + " " + std::string(looking));
  }
  bool failWith(base::Error e) {
    if (!err_) err_ = std::move(e);
    return false;
  }

  bool value(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return failWith(base::Error("exceeded max depth"));
    if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
    size_t start = pos_;
    char c = s_[pos_];
    bool ok;
    if (c == '{') ok = object(v, depth);
    else if (c == '[') ok = array(v, depth);
    else if (c == '"') { v.kind = JsonValue::Kind::String; ok = string(v.string); }
    else if (c == 't') ok = literal("true", v, JsonValue::Kind::Bool, true);
    else if (c == 'f') ok = literal("false", v, JsonValue::Kind::Bool, false);
    else if (c == 'n') ok = literal("null", v, JsonValue::Kind::Null, false);
    else if (c == '-' || (c >= '0' && c <= '9')) ok = number(v);
    else return failWith(errorAt("looking for beginning of value"));
    if (!ok) return false;
    v.raw = s_.substr(start, pos_ - start);
    return true;
  }

  bool literal(std::string_view word, JsonValue& v, JsonValue::Kind kind, bool b) {
    for (char w : word) {
      if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
      if (s_[pos_] != w) return failWith(errorAt("in literal " + std::string(word)));
      ++pos_;
    }
    v.kind = kind;
    v.boolean = b;
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(JsonValue& v) {
    v.kind = JsonValue::Kind::Number;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return failWith(errorAt("in numeric literal"));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return failWith(errorAt("after decimal point in numeric literal"));
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return failWith(errorAt("in exponent of numeric literal"));
    }
    return true;
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return failWith(base::Error("unexpected end of JSON input"));
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) {
        --pos_;
        return failWith(errorAt("in \\u hexadecimal character escape"));
      }
      out = out * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return failWith(errorAt("in string literal"));
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          --pos_;
          return failWith(errorAt("in string escape code"));
      }
    }
  }

  bool array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Array;
    ++pos_;
    skipWs();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipWs();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skipWs();
      if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == ']') { ++pos_; return true; }
      return failWith(errorAt("after array element"));
    }
  }

  bool object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    skipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipWs();
      if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
      if (s_[pos_] != '"') return failWith(errorAt("looking for beginning of object key string"));
      std::string key;
      if (!string(key)) return false;
      skipWs();
      if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
      if (s_[pos_] != ':') return failWith(errorAt("after object key"));
      ++pos_;
      skipWs();
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      skipWs();
      if (pos_ >= s_.size()) return failWith(base::Error("unexpected end of JSON input"));
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == '}') { ++pos_; return true; }
      return failWith(errorAt("after object key:value pair"));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
};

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
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        // Sorted output keeps only the last of repeated keys, as a decoded map would.
        if (sorted && i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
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

void mergeInto(std::string& out, const JsonValue& base, const JsonValue* patch);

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
  if (!patch || patch->kind != JsonValue::Kind::Object || base.kind != JsonValue::Kind::Object) {
    out += sortedJson(base);
    return;
  }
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
    if (pair.first && pair.second) mergeMember(out, *pair.first, *pair.second);
    else out += sortedJson(pair.first ? *pair.first : *pair.second);
  }
  out.push_back('}');
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

std::string_view JsonValue::kindName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

base::Result<JsonValue> parseJson(std::string_view text) { return Parser(text).parseAll(); }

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
  if (!error_) error_ = e;
}
base::Result<std::string> JsonWriter::finish() {
  if (error_) return std::unexpected(*error_);
  return w_.finish();
}

// ---- typed values ----

void JsonDecoder::typeError(const JsonValue& v, std::string_view goType, std::string_view field) {
  if (error) return;
  std::string text = "json: cannot unmarshal " + std::string(v.kindName()) + " into ";
  if (!field.empty()) text += "field " + std::string(field) + " of type ";
  else text += "value of type ";
  text += goType;
  error = base::Error(text);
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

void readJson(const JsonValue& v, std::string& out, JsonDecoder& d, std::string_view field) {
  if (v.kind == JsonValue::Kind::Null) return;
  if (v.kind != JsonValue::Kind::String) return d.typeError(v, "string", field);
  out = v.string;
}

namespace {
template <typename T>
void readInteger(const JsonValue& v, T& out, JsonDecoder& d, std::string_view field, std::string_view name) {
  if (v.kind == JsonValue::Kind::Null) return;
  if (v.kind != JsonValue::Kind::Number) return d.typeError(v, name, field);
  T value{};
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), value);
  if (r.ec != std::errc() || r.ptr != v.raw.data() + v.raw.size()) {
    if (!d.error) {
      d.error = base::Error("json: cannot unmarshal number " + std::string(v.raw) + " into " +
                            (field.empty() ? std::string("value") : "field " + std::string(field)) + " of type " +
                            std::string(name));
    }
    return;
  }
  out = value;
}

template <typename T>
void readFloat(const JsonValue& v, T& out, JsonDecoder& d, std::string_view field, std::string_view name) {
  if (v.kind == JsonValue::Kind::Null) return;
  if (v.kind != JsonValue::Kind::Number) return d.typeError(v, name, field);
  T value{};
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), value);
  if (r.ec != std::errc()) {
    if (!d.error) d.error = base::Error("json: cannot unmarshal number " + std::string(v.raw) + " into " + std::string(name));
    return;
  }
  out = value;
}
}  // namespace

void readJson(const JsonValue& v, int32_t& out, JsonDecoder& d, std::string_view field) {
  readInteger(v, out, d, field, "int32");
}
void readJson(const JsonValue& v, int64_t& out, JsonDecoder& d, std::string_view field) {
  readInteger(v, out, d, field, "int64");
}
void readJson(const JsonValue& v, bool& out, JsonDecoder& d, std::string_view field) {
  if (v.kind == JsonValue::Kind::Null) return;
  if (v.kind != JsonValue::Kind::Bool) return d.typeError(v, "bool", field);
  out = v.boolean;
}
void readJson(const JsonValue& v, float& out, JsonDecoder& d, std::string_view field) {
  readFloat(v, out, d, field, "float32");
}
void readJson(const JsonValue& v, double& out, JsonDecoder& d, std::string_view field) {
  readFloat(v, out, d, field, "float64");
}
void readJson(const JsonValue& v, std::map<std::string, std::string>& out, JsonDecoder& d, std::string_view field) {
  if (v.kind == JsonValue::Kind::Null) return;
  if (v.kind != JsonValue::Kind::Object) return d.typeError(v, "map[string]string", field);
  for (const auto& [k, m] : v.members) {
    std::string s;
    readJson(m, s, d, field);
    out[k] = std::move(s);
  }
}

int matchMember(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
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
  auto b = parseJson(base.empty() ? std::string_view("{}") : base);
  if (!b) return base::fail("error in data JSON: " + b.error().text());
  auto p = parseJson(patch.empty() ? std::string_view("{}") : patch);
  if (!p) return base::fail("error in patch JSON: " + p.error().text());
  std::string out;
  mergeInto(out, *b, &*p);
  return out;
}

}  // namespace openapi
