/*
 * Builds JSON text by appending to one string while a stack of open brackets and two flags track
 * what may come next. Scalars pass through beforeValue(), which places the comma or records
 * misuse, and then set needComma_ for the next sibling. Errors do not stop the calls: the first
 * one is kept, writing goes on, and finish() returns it instead of the text.
 */
#include "lib/base/json/writer.h"

#include <cmath>

#include "lib/base/format.h"

namespace base::json {

namespace {
const char kHex[] = "0123456789abcdef";
}

void appendQuoted(std::string& out, std::string_view s, bool escapeHtml) {
  out.push_back('"');
  size_t start = 0;
  // Copies the pending run of unescaped bytes, from start up to i. Each escape flushes first and
  // then moves start past the bytes it replaced.
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.substr(start, i - start));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && (!escapeHtml || (b != '<' && b != '>' && b != '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    // Multi-byte: validate.
    size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Keeps the payload bits of the lead byte: five for a two-byte sequence, four for three bytes,
    // three for four. With len 0 the result is unused, as valid is already false.
    uint32_t r = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      r = (r << 6) | (c & 0x3F);
    }
    if (valid) {
      static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
      // below the 0x80 minimum for two bytes; ED A0 80 decodes to 0xD800, a surrogate.
      if (r < minFor[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

std::string quote(std::string_view s, bool escapeHtml) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, escapeHtml);
  return out;
}

Result<std::string> formatNumber(double v, int bitSize) {
  if (std::isnan(v) || std::isinf(v)) {
    return fail(base::sprintf("json: unsupported value: %s", base::formatFloat(v, 'g', -1, bitSize)));
  }
  double abs = std::fabs(v);
  char fmt = 'f';
  if (abs != 0) {
    if (bitSize == 64 && (abs < 1e-6 || abs >= 1e21)) fmt = 'e';
    // The comparison is made in float because 1e-6f widened to double is slightly below 1e-6 and
    // would wrongly get an exponent.
    if (bitSize == 32 && (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)) fmt = 'e';
  }
  std::string s = base::formatFloat(v, fmt, -1, bitSize);
  if (fmt == 'e') {
    size_t n = s.size();
    // "1e-07" loses its zero and becomes "1e-7", while "1e-10" has a '1' there and stays. Positive
    // exponents start at 21, so they have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string base64(std::span<const uint8_t> data) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(table[v >> 18]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back(table[v & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One or two bytes are left over. The single byte 0xde gives indexes 55 and 32, so "3g" and
    // two '=' signs.
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(table[v >> 18]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(rest == 2 ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Must run before the text of a value is appended. After a key it only clears the flag, since
// key() has already written the comma and the colon.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) {
    if (!out_.empty() && error_.empty()) error_ = "json: more than one top-level value";
    return;
  }
  if (stack_.back() == '{' && error_.empty()) error_ = "json: value inside an object without a key";
  if (needComma_) out_.push_back(',');
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  // A pending key also counts as unbalanced, because closing now would leave a name without a
  // value.
  if (stack_.empty() || stack_.back() != '{' || afterKey_) {
    if (error_.empty()) error_ = "json: unbalanced object";
  } else {
    stack_.pop_back();
  }
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  if (stack_.empty() || stack_.back() != '[') {
    if (error_.empty()) error_ = "json: unbalanced array";
  } else {
    stack_.pop_back();
  }
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (stack_.empty() || stack_.back() != '{' || afterKey_) {
    if (error_.empty()) error_ = "json: key outside an object";
  }
  // The comma belongs before the name, so needComma_ is cleared below and the member's value adds
  // none.
  if (needComma_) out_.push_back(',');
  appendQuoted(out_, name, escapeHtml_);
  out_.push_back(':');
  afterKey_ = true;
  needComma_ = false;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s, escapeHtml_);
  needComma_ = true;
  return *this;
}

Writer& Writer::value(bool b) { return raw(b ? "true" : "false"); }

Writer& Writer::value(double d) {
  auto n = formatNumber(d, 64);
  if (!n) {
    if (error_.empty()) error_ = n.error().text();
    // A placeholder keeps the comma and key state consistent; the recorded error makes finish()
    // refuse the text.
    return raw("null");
  }
  return raw(*n);
}

Writer& Writer::value(float f) {
  auto n = formatNumber(f, 32);
  if (!n) {
    if (error_.empty()) error_ = n.error().text();
    return raw("null");
  }
  return raw(*n);
}

Writer& Writer::integer(int64_t v) { return raw(std::to_string(v)); }
Writer& Writer::unsignedInteger(uint64_t v) { return raw(std::to_string(v)); }
Writer& Writer::null() { return raw("null"); }

Writer& Writer::bytes(std::span<const uint8_t> data) {
  beforeValue();
  out_.push_back('"');
  out_ += base64(data);
  out_.push_back('"');
  needComma_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  needComma_ = true;
  return *this;
}

Result<std::string> Writer::finish() const {
  if (!error_.empty()) return fail(error_);
  // Catches a bracket still open or a key still waiting for its value, which no earlier call could
  // tell was a mistake.
  if (!stack_.empty() || afterKey_) return fail("json: unfinished value");
  return out_;
}

}  // namespace base::json
