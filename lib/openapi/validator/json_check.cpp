// A one-pass checker of a JSON text against a schema: it parses the text without building a
// tree, checks each value against the schema that applies to it, and notes where the defaults of
// absent properties go, so that a body is rewritten only where a default is added.
#include <charconv>
#include <cmath>
#include <limits>

#include "lib/base/json/nlohmann.h"
#include "lib/base/utf8.h"
#include "lib/openapi/validator/rules.h"
#include "lib/openapi/validator/validator.h"

namespace openapi::detail {
namespace {

// Bounds the recursion of value(), object() and array(), and so the stack a deeply nested body can
// use. The outermost value has depth 0, so depth 128 still parses and 129 is a syntax error.
constexpr int kMaxDepth = 128;

// Where a value sits in the document: member names and item indexes, turned into text only
// when a rule is broken.
class Path {
 public:
  // Keeps only a view of the key, so the string behind it must stay alive and unmoved until the
  // matching pop().
  void pushKey(std::string_view key) { parts_.push_back({key, 0, false}); }
  void pushIndex(size_t i) { parts_.push_back({{}, i, true}); }
  void pop() { parts_.pop_back(); }
  bool empty() const { return parts_.empty(); }
  // Joins the parts into one text: key "items", index 2 and key "name" give "items[2].name". An
  // index never gets a dot before it.
  std::string text() const {
    std::string out;
    for (const auto& p : parts_) {
      if (p.isIndex) {
        out += "[" + std::to_string(p.index) + "]";
      } else {
        // The first key has nothing to be separated from, so it gets no dot.
        if (!out.empty()) out.push_back('.');
        out.append(p.key);
      }
    }
    return out;
  }

 private:
  struct Part {
    std::string_view key;
    size_t index;
    bool isIndex;
  };
  std::vector<Part> parts_;
};

// Recursive descent over s_ with pos_ as the only cursor: every reader starts at the first byte of
// its item and leaves pos_ just after it. Errors are kept in syntax_ and schema_ rather than
// returned; the callers test syntax_ to unwind. An instance keeps its position and errors, so it
// serves for one run.
class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  // With a null schema only the syntax is checked. A syntax error hides any schema error, because
  // a text that isn't JSON cannot be judged by the schema. An empty `rewritten` tells the caller
  // to keep the body as it is.
  JsonCheck run(const Schema* schema) {
    Path path;
    ws();
    value(schema, path, 0);
    if (!syntax_) {
      ws();
      if (pos_ != s_.size()) syntaxError("unexpected data after the JSON value");
    }
    JsonCheck out;
    out.syntaxError = syntax_;
    if (!syntax_) out.schemaError = schema_;
    if (!syntax_ && !schema_ && !insertions_.empty()) {
      std::string rewritten;
      rewritten.reserve(s_.size() + 64);
      size_t from = 0;
      // Copies the text between insertion points unchanged, which needs the points in ascending
      // order. For {"a":1} and the insertion ,"b":2 at byte 6 the result is {"a":1,"b":2}. Two
      // insertions at the same byte copy an empty stretch between them and keep their order.
      for (const auto& [at, text] : insertions_) {
        rewritten.append(s_.substr(from, at - from));
        rewritten.append(text);
        from = at;
      }
      rewritten.append(s_.substr(from));
      out.rewritten = std::move(rewritten);
    }
    return out;
  }

 private:
  // Once a rule is broken the rest is still parsed, since a later syntax error takes precedence,
  // but no more schema work is done.
  bool checking() const { return !schema_ && !syntax_; }
  // The first error wins, and pos_ is read here, so callers report before moving on.
  void syntaxError(std::string why) {
    if (!syntax_) syntax_ = why + " at byte " + std::to_string(pos_);
  }
  // Keeps only the first broken rule. At the top of the document the path is empty and the rule
  // stands alone, without a property name.
  void ruleBroken(const Path& path, std::string_view rule) {
    if (schema_) return;
    schema_ = path.empty() ? std::string(rule) : "property \"" + path.text() + "\": " + std::string(rule);
  }
  // The absent property has no entry on the path, so its name is pushed just long enough to build
  // the text.
  void missing(Path& path, std::string_view name) {
    if (schema_) return;
    path.pushKey(name);
    schema_ = "property \"" + path.text() + "\" is missing";
    path.pop();
  }

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  static const Schema* resolve(const Schema* s) { return s ? &s->resolved() : nullptr; }

  // Checks the kind of the value against the schema's type; true when it fits.
  bool kindFits(const Schema* s, Schema::Type kind, const Path& path) {
    // No schema, an untyped schema or an earlier failure all count as a fit, so the callers go on
    // parsing without reporting anything.
    if (!s || !checking() || s->type == Schema::Type::Unspecified) return true;
    if (s->type == kind) return true;
    if (s->type == Schema::Type::Number && kind == Schema::Type::Integer) return true;
    ruleBroken(path, mustBe(s->type));
    return false;
  }

  // Dispatches on the first byte, which must not be white space: the callers skip that beforehand.
  // A schema of nullptr means that the value is only parsed.
  void value(const Schema* schema, Path& path, int depth) {
    if (syntax_) return;
    if (depth > kMaxDepth) return syntaxError("nesting too deep");
    const Schema* s = resolve(schema);
    if (pos_ >= s_.size()) return syntaxError("unexpected end of JSON input");
    const char c = s_[pos_];
    if (c == '{') return object(s, path, depth);
    if (c == '[') return array(s, path, depth);
    if (c == '"') {
      std::string decoded;
      // Decoding costs a copy, so it happens only when the enumeration, the maximum length or the
      // "byte" format needs the text. The escapes are verified either way.
      const bool want = s && checking() && (!s->enumValues.empty() || s->maxLength || s->format == "byte");
      if (!string(want ? &decoded : nullptr)) return;
      if (!kindFits(s, Schema::Type::String, path) || !want) return;
      if (auto broken = checkString(*s, decoded)) ruleBroken(path, *broken);
      return;
    }
    if (c == 't' || c == 'f') {
      const bool v = c == 't';
      if (!literal(v ? "true" : "false")) return;
      // The type comes first: kindFits() reports a mismatch itself, and the enumeration is looked
      // at only when the type is right.
      if (kindFits(s, Schema::Type::Boolean, path) && s && checking() && !s->enumValues.empty() &&
          !enumHolds(*s, nlohmann::json(v))) {
        ruleBroken(path, kNotAllowedValue);
      }
      return;
    }
    if (c == 'n') {
      if (!literal("null")) return;
      // null passes where the schema has no type or is nullable; its enumeration is not consulted.
      if (s && checking() && s->type != Schema::Type::Unspecified && !s->nullable) ruleBroken(path, "value must not be null");
      return;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(s, path);
    syntaxError("invalid character");
  }

  // Compares only the word's own length. In "truex" the word matches, and the caller then fails on
  // the "x".
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      syntaxError("invalid literal");
      return false;
    }
    pos_ += word.size();
    return true;
  }

  // Follows the JSON grammar by hand, then passes the exact source text on, so that large integers
  // are not rounded before their range is checked.
  void number(const Schema* s, const Path& path) {
    const size_t start = pos_;
    bool whole = true;
    eat('-');
    // A leading zero ends the integer part. In "01" the number is "0", and the caller rejects the
    // "1" that follows.
    if (eat('0')) {
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      return syntaxError("invalid number");
    }
    if (eat('.')) {
      whole = false;
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return syntaxError("invalid number");
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      whole = false;
      ++pos_;
      if (!eat('+')) eat('-');
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return syntaxError("invalid number");
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (!s || !checking()) return;
    const std::string_view text = s_.substr(start, pos_ - start);
    // Whether a number is an integer depends on its value, not its spelling, so only non-numeric
    // types are turned away here; checkNumberText() accepts 1e2 as an integer and refuses 1.5.
    if (s->type != Schema::Type::Unspecified && s->type != Schema::Type::Integer && s->type != Schema::Type::Number) {
      return ruleBroken(path, mustBe(s->type));
    }
    if (auto broken = checkNumberText(*s, text, whole)) ruleBroken(path, *broken);
  }

  // Reads a string; fills `decoded` when given.
  bool string(std::string* decoded) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) {
        syntaxError("unterminated string");
        return false;
      }
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON requires control characters to be escaped. Bytes from 0x80 up pass through unchanged.
      if (c < 0x20) {
        syntaxError("invalid character in string");
        return false;
      }
      if (c != '\\') {
        if (decoded) decoded->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) {
        syntaxError("unterminated string");
        return false;
      }
      const char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/':
          if (decoded) decoded->push_back(e);
          break;
        case 'b': if (decoded) decoded->push_back('\b'); break;
        case 'f': if (decoded) decoded->push_back('\f'); break;
        case 'n': if (decoded) decoded->push_back('\n'); break;
        case 'r': if (decoded) decoded->push_back('\r'); break;
        case 't': if (decoded) decoded->push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            auto low = hex4();
            if (!low) return false;
            if (*low >= 0xDC00 && *low < 0xE000) code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            else code = 0xFFFD;
          } else if (code >= 0xD800 && code < 0xE000) {
            // A lone surrogate has no UTF-8 form, so the replacement character takes its place.
            code = 0xFFFD;
          }
          if (decoded) base::appendUtf8(*decoded, code);
          break;
        }
        default:
          syntaxError("invalid escape in string");
          return false;
      }
    }
  }

  // Moves pos_ only after all four digits are good, so an error is reported at the first digit's
  // position.
  std::optional<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) {
      syntaxError("invalid escape in string");
      return std::nullopt;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_ + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= uint32_t(h - '0');
      else if (h >= 'a' && h <= 'f') v |= uint32_t(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= uint32_t(h - 'A' + 10);
      else {
        syntaxError("invalid escape in string");
        return std::nullopt;
      }
    }
    pos_ += 4;
    return v;
  }


  // Checks the members as they are read, then adds defaults, then looks for required names. When
  // the type doesn't fit, `shape` is null and the members are parsed for syntax only.
  void object(const Schema* s, Path& path, int depth) {
    const bool fits = kindFits(s, Schema::Type::Object, path);
    const Schema* shape = fits ? s : nullptr;
    ++pos_;  // '{'
    ws();
    std::vector<std::string> seen;
    size_t members = 0;
    if (!eat('}')) {
      for (;;) {
        ws();
        if (pos_ >= s_.size() || s_[pos_] != '"') return syntaxError("expected a member name");
        std::string key;
        if (!string(&key)) return;
        ws();
        if (!eat(':')) return syntaxError("expected ':' after a member name");
        ws();
        const Schema* member = nullptr;
        path.pushKey(key);
        // Looked up only while checking; otherwise `member` stays null and the whole subtree is
        // parsed without rules.
        if (shape && checking()) {
          member = shape->property(key);
          if (!member) {
            if (!shape->additionalPropertiesAllowed) ruleBroken(path, "property is not allowed");
            member = shape->additionalProperties;
          }
        }
        value(member, path, depth + 1);
        // Must come before the move of `key` below, because the path holds a view of it.
        path.pop();
        if (syntax_) return;
        if (shape) seen.push_back(std::move(key));
        ++members;
        ws();
        // A comma demands another member, so {"a":1,} fails at the closing brace with "expected a
        // member name".
        if (eat(',')) continue;
        if (pos_ < s_.size() && s_[pos_] == '}') break;
        return syntaxError("expected ',' or '}' in an object");
      }
      // pos_ is at '}'
    } else {
      --pos_;  // back onto '}' so the insertion point is before it
    }
    const size_t close = pos_;
    ++pos_;
    if (!shape || !checking()) return;
    auto isSeen = [&](const std::string& n) { return std::find(seen.begin(), seen.end(), n) != seen.end(); };
    for (const auto& [name, ps] : shape->properties) {
      if (isSeen(name)) continue;
      const Schema& r = ps->resolved();
      // A default set on the property itself wins over one on the schema it resolves to.
      const auto& dflt = ps->defaultValue ? ps->defaultValue : r.defaultValue;
      if (!dflt) continue;
      auto encoded = base::json::encode(*dflt);
      if (!encoded) {
        path.pushKey(name);
        ruleBroken(path, "default cannot be written");
        path.pop();
        return;
      }
      // The comma depends on `members`, which also counts the defaults added so far. For {} with
      // defaults a=1 and b=2 the two texts are "a":1 and ,"b":2.
      std::string text = (members > 0 ? "," : "") + base::json::quote(name) + ":" + *encoded;
      insertions_.emplace_back(close, std::move(text));
      ++members;
      // Counts the property as present, so a required property with a default is not reported as
      // missing.
      seen.push_back(name);
    }
    for (const auto& name : shape->required) {
      if (!isSeen(name)) return missing(path, name);
    }
  }

  // Each item is checked against the same item schema, or parsed without one if the type doesn't
  // fit or no item schema is declared.
  void array(const Schema* s, Path& path, int depth) {
    const bool fits = kindFits(s, Schema::Type::Array, path);
    const Schema* items = fits && s ? s->items : nullptr;
    ++pos_;  // '['
    ws();
    // Only an empty array may close here. After a comma a value must follow, so [1,] ends in a
    // syntax error.
    if (eat(']')) return;
    for (size_t i = 0;; ++i) {
      ws();
      path.pushIndex(i);
      value(items, path, depth + 1);
      path.pop();
      if (syntax_) return;
      ws();
      if (eat(',')) continue;
      if (eat(']')) return;
      return syntaxError("expected ',' or ']' in an array");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::optional<std::string> syntax_;
  std::optional<std::string> schema_;
  // An inner object closes before the one around it, which is what keeps the positions ascending.
  std::vector<std::pair<size_t, std::string>> insertions_;  // in text order
};

}  // namespace

JsonCheck checkJson(std::string_view body, const Schema* schema) { return Checker(body).run(schema); }

}  // namespace openapi::detail
