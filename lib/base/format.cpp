#include "lib/base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace base {
namespace {

using Kind = FmtArg::Kind;

// Number of UTF-8 code points (invalid bytes count one each), as Go counts width.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    ++n;
  }
  return n;
}

void writePadding(std::string& out, size_t n, bool zero) { out.append(n, zero ? '0' : ' '); }

// Pads `s` to the width of `spec` (left unless '-'), with zeros when '0' is set.
void pad(std::string& out, std::string_view s, const FmtSpec& spec) {
  if (spec.width < 0) {
    out.append(s);
    return;
  }
  size_t n = runeCount(s);
  size_t w = static_cast<size_t>(spec.width);
  if (n >= w) {
    out.append(s);
    return;
  }
  if (spec.minus) {
    out.append(s);
    writePadding(out, w - n, false);
  } else {
    writePadding(out, w - n, spec.zero);
    out.append(s);
  }
}

// Decodes one UTF-8 rune at s[i]; returns the rune (or -1 when invalid) and its byte length.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len;
  int32_t r;
  int32_t min;
  if ((c >> 5) == 6) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c >> 4) == 14) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c >> 3) == 30) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

void appendUtf8(std::string& out, int32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Close to Go's unicode.IsPrint for the runes that matter in messages.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void appendEscapedRune(std::string& out, int32_t r, char q) {
  if (r == q || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrintRune(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHexLower[(r >> 4) & 0xF]);
    out.push_back(kHexLower[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  }
}

std::string quoteWith(std::string_view s, char q) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      unsigned char c = static_cast<unsigned char>(s[i]);
      out.push_back(kHexLower[c >> 4]);
      out.push_back(kHexLower[c & 0xF]);
    } else {
      appendEscapedRune(out, r, q);
    }
    i += len;
  }
  out.push_back(q);
  return out;
}

// ----- integers -----

void fmtInteger(std::string& out, uint64_t mag, bool negative, int base, bool upper, const FmtSpec& spec,
                char verb) {
  const char* digits = upper ? kHexUpper : kHexLower;
  char buf[80];
  int pos = sizeof(buf);
  uint64_t u = mag;
  if (u == 0) {
    if (!(spec.precision == 0)) buf[--pos] = '0';
  }
  while (u > 0) {
    buf[--pos] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  }
  std::string num(buf + pos, sizeof(buf) - static_cast<size_t>(pos));
  // Precision: minimum number of digits.
  int prec = spec.precision;
  bool zeroPad = false;
  if (prec < 0 && spec.zero && !spec.minus && spec.width > 0) zeroPad = true;
  if (prec > 0 && static_cast<int>(num.size()) < prec) num.insert(0, static_cast<size_t>(prec) - num.size(), '0');
  std::string prefix;
  if (spec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    else if (base == 8 && (num.empty() || num[0] != '0')) prefix = "0";
    else if (base == 2) prefix = "0b";
  }
  if (verb == 'O') prefix = "0o";
  std::string sign;
  if (negative) sign = "-";
  else if (spec.plus) sign = "+";
  else if (spec.space) sign = " ";
  if (zeroPad) {
    size_t total = sign.size() + num.size();  // like Go, the 0x prefix is not counted
    if (total < static_cast<size_t>(spec.width)) num.insert(0, static_cast<size_t>(spec.width) - total, '0');
  }
  std::string s = sign + prefix + num;
  FmtSpec p = spec;
  p.zero = false;
  pad(out, s, p);
}

void fmtRune(std::string& out, uint64_t r, const FmtSpec& spec, bool quoted) {
  int32_t rr = r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) ? 0xFFFD : static_cast<int32_t>(r);
  std::string s;
  if (quoted) {
    s.push_back('\'');
    appendEscapedRune(s, rr, '\'');
    s.push_back('\'');
  } else {
    appendUtf8(s, rr);
  }
  FmtSpec p = spec;
  p.zero = false;
  pad(out, s, p);
}

// ----- floats -----

// Shortest (or `prec` significant) decimal digits of |v| and the decimal point position.
struct Digits {
  std::string d;  // no leading zeros, no trailing zeros
  int dp = 0;     // value = 0.d * 10^dp
};

Digits decimalDigits(double v, bool isFloat32, int sigDigits /* -1 = shortest */) {
  char buf[64];
  std::to_chars_result r;
  if (sigDigits < 0) {
    r = isFloat32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  } else {
    int p = sigDigits > 0 ? sigDigits - 1 : 0;
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, p);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits out;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d.push_back(c);
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  } else {
    out.dp = exp + 1;
  }
  return out;
}

std::string fmtE(const Digits& dg, int prec, char e) {
  std::string s;
  s.push_back(dg.d.empty() ? '0' : dg.d[0]);
  if (prec > 0) {
    s.push_back('.');
    for (int i = 1; i <= prec; ++i) s.push_back(i < static_cast<int>(dg.d.size()) ? dg.d[static_cast<size_t>(i)] : '0');
  }
  s.push_back(e);
  int exp = dg.d.empty() ? 0 : dg.dp - 1;
  s.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) s.push_back('0');
  s += std::to_string(exp);
  return s;
}

std::string fmtF(const Digits& dg, int prec) {
  std::string s;
  int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) s.push_back(i < nd ? dg.d[static_cast<size_t>(i)] : '0');
  } else {
    s.push_back('0');
  }
  if (prec > 0) {
    s.push_back('.');
    for (int i = 0; i < prec; ++i) {
      int j = dg.dp + i;
      s.push_back(j >= 0 && j < nd ? dg.d[static_cast<size_t>(j)] : '0');
    }
  }
  return s;
}

// strconv.FormatFloat of |v| for 'e', 'E', 'f', 'g', 'G' with precision (-1 = shortest).
std::string formatFloatAbs(double v, bool isFloat32, char fmt, int prec) {
  bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Digits dg = decimalDigits(v, isFloat32, shortest ? -1 : prec + 1);
      if (shortest) prec = std::max(static_cast<int>(dg.d.size()) - 1, 0);
      return fmtE(dg, prec, fmt);
    }
    case 'f':
    case 'F': {
      if (shortest) {
        Digits dg = decimalDigits(v, isFloat32, -1);
        return fmtF(dg, std::max(static_cast<int>(dg.d.size()) - dg.dp, 0));
      }
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, prec);
      if (r.ec == std::errc()) return std::string(buf, r.ptr);
      Digits dg = decimalDigits(v, isFloat32, -1);
      return fmtF(dg, prec);
    }
    default: {  // 'g', 'G'
      if (prec == 0) prec = 1;
      Digits dg = decimalDigits(v, isFloat32, shortest ? -1 : prec);
      int nd = static_cast<int>(dg.d.size());
      if (dg.d.empty()) {
        dg.d = "0";
        dg.dp = 1;
        nd = 1;
      }
      int eprec = prec;
      if (eprec > nd && nd >= dg.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      if (exp < -4 || exp >= eprec) {
        int p = shortest ? nd : std::min(prec, nd);
        return fmtE(dg, p - 1, fmt == 'G' ? 'E' : 'e');
      }
      int p = shortest ? nd : (prec > dg.dp ? nd : prec);
      return fmtF(dg, std::max(p - dg.dp, 0));
    }
  }
}

void fmtFloat(std::string& out, double v, bool isFloat32, char verb, int prec, const FmtSpec& spec) {
  std::string num;
  bool neg = std::signbit(v);
  if (std::isnan(v)) {
    num = "NaN";
    if (spec.plus) num = "+NaN";
    else if (spec.space) num = " NaN";
    FmtSpec p = spec;
    p.zero = false;
    pad(out, num, p);
    return;
  }
  if (std::isinf(v)) {
    num = neg ? "-Inf" : (spec.space && !spec.plus ? " Inf" : "+Inf");
    FmtSpec p = spec;
    p.zero = false;
    pad(out, num, p);
    return;
  }
  num = formatFloatAbs(std::fabs(v), isFloat32, verb, prec);
  if (spec.sharp && num.find('.') == std::string::npos) {
    size_t e = num.find_first_of("eE");
    if (e == std::string::npos) num.push_back('.');
    else num.insert(e, ".");
  }
  char sign = neg ? '-' : '+';
  if (spec.plus || neg) {
    if (spec.zero && !spec.minus && spec.width > static_cast<int>(num.size()) + 1) {
      out.push_back(sign);
      writePadding(out, static_cast<size_t>(spec.width) - num.size() - 1, true);
      out += num;
      return;
    }
    pad(out, std::string(1, sign) + num, spec);
    return;
  }
  if (spec.space) {
    num.insert(0, " ");
  }
  if (spec.zero && !spec.minus && spec.width > static_cast<int>(num.size())) {
    writePadding(out, static_cast<size_t>(spec.width) - num.size(), true);
    out += num;
    return;
  }
  pad(out, num, spec);
}

// ----- strings -----

void fmtHexBytes(std::string& out, std::string_view s, const FmtSpec& spec, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string h;
  size_t n = s.size();
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
  for (size_t i = 0; i < n; ++i) {
    if (spec.space && i > 0) h.push_back(' ');
    if (spec.sharp && (spec.space || i == 0)) h += upper ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(s[i]);
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 0xF]);
  }
  FmtSpec p = spec;
  pad(out, h, p);
}

std::string_view truncateRunes(std::string_view s, int prec) {
  if (prec < 0) return s;
  size_t i = 0;
  for (int n = 0; n < prec && i < s.size(); ++n) i += decodeRune(s, i).second;
  return s.substr(0, i);
}

void badVerb(std::string& out, const FmtArg& a, char verb);

void fmtString(std::string& out, std::string_view s, const FmtSpec& spec, const FmtArg& a) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w':
      pad(out, truncateRunes(s, spec.precision), spec);
      return;
    case 'q':
      pad(out, quoteWith(truncateRunes(s, spec.precision), '"'), spec);
      return;
    case 'x':
    case 'X':
      fmtHexBytes(out, s, spec, spec.verb == 'X');
      return;
    default:
      badVerb(out, a, spec.verb);
  }
}

void fmtValue(std::string& out, const FmtArg& a, const FmtSpec& spec);

void badVerb(std::string& out, const FmtArg& a, char verb) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (a.kind == Kind::Nil) {
    out += "<nil>";
  } else {
    out += a.typeName;
    out.push_back('=');
    FmtSpec v;
    fmtValue(out, a, v);
  }
  out.push_back(')');
}

void fmtValue(std::string& out, const FmtArg& a, const FmtSpec& spec) {
  char verb = spec.verb;
  if (verb == 'T') {
    pad(out, a.typeName, spec);
    return;
  }
  switch (a.kind) {
    case Kind::Nil:
      if (verb == 'v' || verb == 'w') pad(out, "<nil>", spec);
      else badVerb(out, a, verb);
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') pad(out, a.b ? "true" : "false", spec);
      else badVerb(out, a, verb);
      return;
    case Kind::Str:
    case Kind::Error:
      fmtString(out, a.str, spec, a);
      return;
    case Kind::Duration:
      if (verb == 'v' || verb == 's') {
        pad(out, durationText(std::chrono::nanoseconds(a.i)), spec);
        return;
      }
      if (verb == 'q') {
        pad(out, quoteWith(durationText(std::chrono::nanoseconds(a.i)), '"'), spec);
        return;
      }
      [[fallthrough]];
    case Kind::Int:
    case Kind::Uint: {
      bool neg = (a.kind != Kind::Uint) && a.i < 0;
      uint64_t mag = a.kind == Kind::Uint ? a.u : (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i));
      switch (verb) {
        case 'v':
        case 'd':
          fmtInteger(out, mag, neg, 10, false, spec, verb);
          return;
        case 'x':
        case 'X':
          fmtInteger(out, mag, neg, 16, verb == 'X', spec, verb);
          return;
        case 'o':
        case 'O':
          fmtInteger(out, mag, neg, 8, false, spec, verb);
          return;
        case 'b':
          fmtInteger(out, mag, neg, 2, false, spec, verb);
          return;
        case 'c':
          fmtRune(out, neg ? 0xFFFD : mag, spec, false);
          return;
        case 'q':
          fmtRune(out, neg ? 0xFFFD : mag, spec, true);
          return;
        default:
          badVerb(out, a, verb);
          return;
      }
    }
    case Kind::Float64:
    case Kind::Float32: {
      bool f32 = a.kind == Kind::Float32;
      switch (verb) {
        case 'v':
          fmtFloat(out, a.f, f32, 'g', spec.precision, spec);
          return;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          fmtFloat(out, a.f, f32, verb, spec.precision < 0 ? 6 : spec.precision, spec);
          return;
        case 'g':
        case 'G':
          fmtFloat(out, a.f, f32, verb, spec.precision, spec);
          return;
        default:
          badVerb(out, a, verb);
          return;
      }
    }
    case Kind::Pointer:
      if (verb == 'v' || verb == 'p') {
        FmtSpec p = spec;
        p.sharp = true;
        fmtInteger(out, a.u, false, 16, false, p, 'x');
      } else if (verb == 'd' || verb == 'x' || verb == 'X') {
        fmtInteger(out, a.u, false, verb == 'd' ? 10 : 16, verb == 'X', spec, verb);
      } else {
        badVerb(out, a, verb);
      }
      return;
    case Kind::Custom:
      a.custom(out, a.obj, spec);
      return;
  }
}

bool isStringArg(const FmtArg& a) { return a.kind == Kind::Str; }

std::string argTypeAndValue(const FmtArg& a) {
  std::string s;
  if (a.kind == Kind::Nil) return "<nil>";
  s += a.typeName;
  s.push_back('=');
  FmtSpec v;
  fmtValue(s, a, v);
  return s;
}

}  // namespace

void formatArg(std::string& out, const FmtArg& arg, const FmtSpec& spec) { fmtValue(out, arg, spec); }

namespace detail {

void appendSequence(std::string& out, std::span<const FmtArg> elems, const FmtSpec& spec, bool isBytes) {
  if (isBytes && (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X')) {
    std::string bytes;
    for (const auto& e : elems) bytes.push_back(static_cast<char>(e.u));
    FmtArg a;
    a.kind = Kind::Str;
    a.str = bytes;
    a.typeName = "[]uint8";
    fmtValue(out, a, spec);
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back(' ');
    fmtValue(out, elems[i], spec);
  }
  out.push_back(']');
}

void appendMap(std::string& out, std::span<const std::pair<FmtArg, FmtArg>> entries, const FmtSpec& spec) {
  // Keys in order, as Go prints maps: numbers by value, everything else by its text.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto numeric = [](const FmtArg& a) { return a.kind == Kind::Int || a.kind == Kind::Uint || a.kind == Kind::Float64; };
  bool allNumeric = std::all_of(entries.begin(), entries.end(), [&](const auto& e) { return numeric(e.first); });
  if (allNumeric) {
    auto value = [](const FmtArg& a) -> long double {
      return a.kind == Kind::Int ? static_cast<long double>(a.i)
             : a.kind == Kind::Uint ? static_cast<long double>(a.u)
                                    : static_cast<long double>(a.f);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return value(entries[x].first) < value(entries[y].first); });
  } else {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    FmtSpec v;
    for (const auto& e : entries) {
      std::string t;
      fmtValue(t, e.first, v);
      texts.push_back(std::move(t));
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return texts[x] < texts[y]; });
  }
  out += "map[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(' ');
    fmtValue(out, entries[order[i]].first, spec);
    out.push_back(':');
    fmtValue(out, entries[order[i]].second, spec);
  }
  out.push_back(']');
}

void appendStringer(std::string& out, const std::string& text, const FmtSpec& spec) {
  FmtArg a;
  a.kind = Kind::Str;
  a.str = text;
  a.typeName = "stringer";
  fmtValue(out, a, spec);
}

void appendWallTime(std::string& out, int64_t nanos, const FmtSpec& spec) {
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  std::string s(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    s += fs;
  }
  n = std::strftime(buf, sizeof(buf), " %z %Z", &tm);
  s.append(buf, n);
  FmtArg a;
  a.kind = Kind::Str;
  a.str = s;
  a.typeName = "time.Time";
  fmtValue(out, a, spec);
}

}  // namespace detail

std::string quote(std::string_view s) { return quoteWith(s, '"'); }

std::string formatFloat(double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  std::string s = formatFloatAbs(std::fabs(v), bitSize == 32, fmt, prec);
  if (std::signbit(v)) s.insert(0, "-");
  return s;
}

std::string durationText(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto frac = [](uint64_t value, int prec, std::string& tail) -> uint64_t {
    // Appends ".ddd" of value's last `prec` digits without trailing zeros; returns value / 10^prec.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) tail = "." + digits + tail;
    return value;
  };
  std::string s;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail = unit;
    uint64_t whole = frac(u, prec, tail);
    s = std::to_string(whole) + tail;
  } else {
    std::string tail = "s";
    uint64_t secs = frac(u, 9, tail);
    s = std::to_string(secs % 60) + tail;
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
  }
  if (neg) s.insert(0, "-");
  return s;
}

std::string vsprintf(std::string_view tmpl, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  size_t argNum = 0;
  const size_t end = tmpl.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && tmpl[i] != '%') ++i;
    if (i > lasti) out.append(tmpl.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    FmtSpec spec;
    // Flags.
    for (; i < end; ++i) {
      char c = tmpl[i];
      if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = !spec.minus;
      else if (c == '+') spec.plus = true;
      else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') spec.space = true;
      else break;
    }
    // Width.
    if (i < end && tmpl[i] == '*') {
      ++i;
      if (argNum < args.size() && (args[argNum].kind == Kind::Int || args[argNum].kind == Kind::Uint)) {
        int64_t w = args[argNum].kind == Kind::Int ? args[argNum].i : static_cast<int64_t>(args[argNum].u);
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        spec.width = static_cast<int>(std::min<int64_t>(w, 1000000));
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argNum;
    } else {
      int w = 0;
      bool any = false;
      while (i < end && tmpl[i] >= '0' && tmpl[i] <= '9') {
        w = std::min(w * 10 + (tmpl[i] - '0'), 1000000);
        any = true;
        ++i;
      }
      if (any) spec.width = w;
    }
    // Precision.
    if (i < end && tmpl[i] == '.') {
      ++i;
      if (i < end && tmpl[i] == '*') {
        ++i;
        if (argNum < args.size() && (args[argNum].kind == Kind::Int || args[argNum].kind == Kind::Uint)) {
          int64_t p = args[argNum].kind == Kind::Int ? args[argNum].i : static_cast<int64_t>(args[argNum].u);
          spec.precision = p < 0 ? -1 : static_cast<int>(std::min<int64_t>(p, 1000000));
        } else {
          out += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        int p = 0;
        while (i < end && tmpl[i] >= '0' && tmpl[i] <= '9') {
          p = std::min(p * 10 + (tmpl[i] - '0'), 1000000);
          ++i;
        }
        spec.precision = p;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto [r, len] = decodeRune(tmpl, i);
    std::string_view verbText = tmpl.substr(i, len);
    i += len;
    if (r == '%') {
      out.push_back('%');
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    if (r < 0 || r >= 0x80) {
      out += "%!";
      out += verbText;
      out += "(" + argTypeAndValue(args[argNum]) + ")";
      ++argNum;
      continue;
    }
    spec.verb = static_cast<char>(r);
    fmtValue(out, args[argNum], spec);
    ++argNum;
  }
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      out += argTypeAndValue(args[k]);
    }
    out.push_back(')');
  }
  return out;
}

std::string vsprint(std::span<const FmtArg> args) {
  std::string out;
  FmtSpec v;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && !isStringArg(args[k]) && !isStringArg(args[k - 1])) out.push_back(' ');
    fmtValue(out, args[k], v);
  }
  return out;
}

std::string vsprintln(std::span<const FmtArg> args) {
  std::string out;
  FmtSpec v;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.push_back(' ');
    fmtValue(out, args[k], v);
  }
  out.push_back('\n');
  return out;
}

}  // namespace base
