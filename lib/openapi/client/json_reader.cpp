/*
 * Walks JSON text with one forward cursor and hands out a value, item or key at a time. peek skips
 * white space and classifies the next value by its first byte, and the typed reads rely on the
 * cursor then standing on that byte. They share one error slot: once fail has filled it, peek
 * yields nothing and the container loops end, so a caller can check once, at finish. A container
 * is opened with beginArray or beginObject, then nextItem or nextMember is called until it gives
 * false, with the item or value read in between.
 */
#include "lib/openapi/client/json_reader.h"

#include "lib/base/utf8.h"

namespace openapi {
namespace {

// The 1000th nested container still opens and the 1001st fails. skip calls itself for nested
// values, so this also bounds stack use on a long run of "[".
constexpr int kMaxDepth = 1000;

const base::Error& endOfInput() {
  static const base::Error e("unexpected end of JSON input");
  return e;
}

}  // namespace

std::string_view kindName(JsonKind k) {
  switch (k) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "bool";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
  }
  return "value";
}

void JsonReader::skipWs() {
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

base::Error JsonReader::errorAt(std::string_view looking) const {
  if (pos_ >= s_.size()) return endOfInput();
  const char c = s_[pos_];
  std::string shown = (c >= 0x20 && c < 0x7f) ? std::string("'") + c + "'"
                                               : "\\x" + std::to_string(static_cast<unsigned char>(c));
  return base::Error("invalid character " + shown + " " + std::string(looking));
}

// Returns false so that a bool read can fail in one return statement. Errors after the first are
// dropped.
bool JsonReader::fail(base::Error e) {
  if (!error_) error_ = std::move(e);
  return false;
}

size_t JsonReader::valueStart() {
  skipWs();
  return pos_;
}

std::optional<JsonKind> JsonReader::peek() {
  if (error_) return std::nullopt;
  skipWs();
  if (pos_ >= s_.size()) {
    fail(endOfInput());
    return std::nullopt;
  }
  switch (s_[pos_]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't': case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    default: break;
  }
  const char c = s_[pos_];
  if (c == '-' || (c >= '0' && c <= '9')) return JsonKind::Number;
  fail(errorAt("looking for beginning of value"));
  return std::nullopt;
}

// Compares byte by byte so that the error names the exact spot: "nul" gives the end-of-input
// error, "nux" complains of the x. What follows the word is left to the next read.
bool JsonReader::literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= s_.size()) return fail(endOfInput());
    if (s_[pos_] != w) return fail(errorAt("in literal " + std::string(word)));
    ++pos_;
  }
  return true;
}

bool JsonReader::null() {
  // A stopped reader's empty peek also compares unequal, so the error slot tells it from a value
  // of another kind, which stops the reader here.
  if (peek() != JsonKind::Null) return error_ ? false : fail(errorAt("looking for beginning of value"));
  return literal("null");
}

bool JsonReader::boolean(bool& out) {
  if (peek() != JsonKind::Bool) return error_ ? false : fail(errorAt("looking for beginning of value"));
  out = s_[pos_] == 't';
  return literal(out ? "true" : "false");
}

bool JsonReader::digits() {
  const size_t start = pos_;
  while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  return pos_ > start;
}

bool JsonReader::number(std::string_view& raw) {
  if (peek() != JsonKind::Number) return error_ ? false : fail(errorAt("looking for beginning of value"));
  const size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return fail(endOfInput());
  // A leading zero stands alone: "01" reads as "0", and the 1 is left to fail in the next step,
  // such as finish.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return fail(errorAt("in numeric literal"));
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digits()) return fail(errorAt("after decimal point in numeric literal"));
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digits()) return fail(errorAt("in exponent of numeric literal"));
  }
  raw = s_.substr(start, pos_ - start);
  return true;
}

bool JsonReader::hex4(uint32_t& out) {
  if (pos_ + 4 > s_.size()) return fail(endOfInput());
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s_[pos_++];
    const int h = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (h < 0) {
      // Step back onto the bad digit so that errorAt shows it and not the byte after it.
      --pos_;
      return fail(errorAt("in \\u hexadecimal character escape"));
    }
    out = out * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

bool JsonReader::string(std::string& out) {
  if (peek() != JsonKind::String) return error_ ? false : fail(errorAt("looking for beginning of value"));
  out.clear();
  ++pos_;  // opening quote
  for (;;) {
    // The plain run up to the next quote, escape or control byte goes in one append.
    const size_t run = pos_;
    while (pos_ < s_.size()) {
      // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative and
      // pass for a control byte.
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(s_.substr(run, pos_ - run));
    if (pos_ >= s_.size()) return fail(endOfInput());
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail(errorAt("in string literal"));
    ++pos_;
    if (pos_ >= s_.size()) return fail(endOfInput());
    const char e = s_[pos_++];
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
          const size_t save = pos_;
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
        base::appendUtf8(out, cp);
        break;
      }
      default:
        --pos_;
        return fail(errorAt("in string escape code"));
    }
  }
}

bool JsonReader::open() {
  if (error_) return false;
  if (++depth_ > kMaxDepth) return fail(base::Error("exceeded max depth"));
  ++pos_;
  // One flag serves all depths: nextItem and nextMember clear it before anything nested can open,
  // so once an inner container closes, the outer one asks for a comma.
  first_ = true;
  return true;
}

bool JsonReader::beginArray() {
  if (peek() != JsonKind::Array) return error_ ? false : fail(errorAt("looking for beginning of value"));
  return open();
}

bool JsonReader::beginObject() {
  if (peek() != JsonKind::Object) return error_ ? false : fail(errorAt("looking for beginning of value"));
  return open();
}

bool JsonReader::nextItem() {
  if (error_) return false;
  const bool first = first_;
  first_ = false;
  skipWs();
  if (pos_ >= s_.size()) return fail(endOfInput());
  if (s_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  // No comma stands before the first item. "[,1]" passes here and fails when the caller reads the
  // item, as "[1,]" does on its "]".
  if (first) return true;
  if (s_[pos_] != ',') return fail(errorAt("after array element"));
  ++pos_;
  return true;
}

bool JsonReader::nextMember(std::string& key) {
  if (error_) return false;
  const bool first = first_;
  first_ = false;
  skipWs();
  if (pos_ >= s_.size()) return fail(endOfInput());
  if (s_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (s_[pos_] != ',') return fail(errorAt("after object key:value pair"));
    ++pos_;
    // A key must follow the comma, so {"a":1,} fails on the "}" below instead of closing the
    // object.
    skipWs();
    if (pos_ >= s_.size()) return fail(endOfInput());
  }
  if (s_[pos_] != '"') return fail(errorAt("looking for beginning of object key string"));
  if (!string(key)) return false;
  skipWs();
  if (pos_ >= s_.size()) return fail(endOfInput());
  if (s_[pos_] != ':') return fail(errorAt("after object key"));
  ++pos_;
  return true;
}

// Skipped values get the full syntax check, strings included, but entry is not called, so what
// lies inside them does not count towards the bound.
std::string_view JsonReader::skip() {
  auto kind = peek();
  if (!kind) return {};
  const size_t start = pos_;
  bool ok = true;
  switch (*kind) {
    case JsonKind::Null: ok = null(); break;
    case JsonKind::Bool: {
      bool b = false;
      ok = boolean(b);
      break;
    }
    case JsonKind::Number: {
      std::string_view raw;
      ok = number(raw);
      break;
    }
    case JsonKind::String: {
      std::string s;
      ok = string(s);
      break;
    }
    case JsonKind::Array:
      // A value has at least one byte of text, so an empty result from the inner skip means an
      // error and ends the loop.
      ok = beginArray();
      while (ok && nextItem()) ok = !skip().empty() || !error_;
      break;
    case JsonKind::Object: {
      ok = beginObject();
      std::string key;
      while (ok && nextMember(key)) ok = !skip().empty() || !error_;
      break;
    }
  }
  // nextItem and nextMember give false for the closing bracket and for an error alike, so ok alone
  // would miss an error from them.
  if (!ok || error_) return {};
  return s_.substr(start, pos_ - start);
}

bool JsonReader::entry() {
  if (error_) return false;
  // With a bound of 3, the fourth call fails.
  if (++entries_ > maxEntries_) {
    return fail(base::Error("json: more than " + std::to_string(maxEntries_) + " entries in one answer"));
  }
  return true;
}

base::Result<void> JsonReader::finish() {
  if (error_) return std::unexpected(*error_);
  skipWs();
  if (pos_ != s_.size()) return std::unexpected(errorAt("after top-level value"));
  return base::ok();
}

}  // namespace openapi
