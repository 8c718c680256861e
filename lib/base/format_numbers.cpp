/*
 * Builds the text of integers, code points, floats and durations. The verb functions compose a
 * value first and hand it to pad for the width, but place zeros themselves where a sign must stay
 * in front. Floats usually pass from std::to_chars into a digit string with a decimal point
 * position, then into exponent or plain layout. The float verb and formatFloat both run this on
 * the absolute value and add the sign afterwards. Durations use integer arithmetic alone.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "lib/base/format_verbs.h"
#include "lib/base/utf8.h"

// The integer, rune and float verbs, the float and duration texts.
namespace base {
namespace fmtverbs {

// ----- integers -----

void fmtInteger(std::string& out, uint64_t mag, bool negative, int base, bool upper, const FmtSpec& spec,
                char verb) {
  const char* digits = upper ? kHexUpper : kHexLower;
  // Filled from the end, since division yields the lowest digit first. The longest case, 64 binary
  // digits, fits; base must be at least 2.
  char buf[80];
  int pos = sizeof(buf);
  uint64_t u = mag;
  if (u == 0) {
    // With precision 0 a zero value has no digits at all, which leaves just sign, prefix and
    // padding.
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
  // An explicit precision or '-' turns zero filling off, so "%05.3d" of 7 gives "  007".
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
    // For "%05d" of -42, sign and digits take 3 places, so two zeros go in front of the digits:
    // "-0042".
    if (total < static_cast<size_t>(spec.width)) num.insert(0, static_cast<size_t>(spec.width) - total, '0');
  }
  std::string s = sign + prefix + num;
  FmtSpec p = spec;
  // pad would put zeros ahead of the sign and prefix, so width still missing here is filled with
  // blanks.
  p.zero = false;
  pad(out, s, p);
}

void fmtRune(std::string& out, uint64_t r, const FmtSpec& spec, bool quoted) {
  // The range is tested on all 64 bits before narrowing, so a huge value cannot wrap round to a
  // valid code point.
  int32_t rr = r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) ? 0xFFFD : static_cast<int32_t>(r);
  std::string s;
  if (quoted) {
    s.push_back('\'');
    appendEscapedRune(s, rr, '\'');
    s.push_back('\'');
  } else {
    base::appendUtf8(s, static_cast<uint32_t>(rr));
  }
  FmtSpec p = spec;
  p.zero = false;
  pad(out, s, p);
}

// ----- floats -----

namespace {

// Shortest (or `prec` significant) decimal digits of |v| and the decimal point position.
struct Digits {
  std::string d;  // no leading zeros, no trailing zeros
  // 1234.5 is held as "12345" with dp 4, and 0.05 as "5" with dp -1. Zero has empty digits and dp
  // 0.
  int dp = 0;     // value = 0.d * 10^dp
};

Digits decimalDigits(double v, bool isFloat32, int sigDigits /* -1 = shortest */) {
  char buf[64];
  std::to_chars_result r;
  if (sigDigits < 0) {
    // The cast asks for the shortest digits that identify a float. 0.1f gives 0.1, while the same
    // value as a double would need many more digits.
    r = isFloat32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  } else {
    // Scientific precision counts the digits after the point, one fewer than the significant
    // digits.
    int p = sigDigits > 0 ? sigDigits - 1 : 0;
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, p);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits out;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // std::from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d.push_back(c);
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  } else {
    // The mantissa has one digit before the point while 0.d has none, so the exponent grows by
    // one.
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
  // Zero has dp 0, which would otherwise come out as exponent -1.
  int exp = dg.d.empty() ? 0 : dg.dp - 1;
  s.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) s.push_back('0');
  s += std::to_string(exp);
  return s;
}

// Lays digits out without rounding; positions outside the stored ones become zeros. For "5" with
// dp -1 and prec 2, the fraction reads indexes -1 and 0, giving "0.05".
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

}  // namespace

// strconv.FormatFloat of |v| for 'e', 'E', 'f', 'g', 'G' with precision (-1 = shortest).
std::string formatFloatAbs(double v, bool isFloat32, char fmt, int prec) {
  bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Digits dg = decimalDigits(v, isFloat32, shortest ? -1 : prec + 1);
      // Zero has no digits, so the count less one is clamped to 0.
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
      // Rounding works on the exact binary value; 2.5 with no decimals is a true tie and goes to
      // the even "2".
      auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, prec);
      if (r.ec == std::errc()) return std::string(buf, r.ptr);
      Digits dg = decimalDigits(v, isFloat32, -1);
      return fmtF(dg, prec);
    }
    default: {  // 'g', 'G'
      if (prec == 0) prec = 1;
      Digits dg = decimalDigits(v, isFloat32, shortest ? -1 : prec);
      int nd = static_cast<int>(dg.d.size());
      // Zero becomes one digit with exponent 0, so it takes the plain layout and prints as "0".
      if (dg.d.empty()) {
        dg.d = "0";
        dg.dp = 1;
        nd = 1;
      }
      int eprec = prec;
      if (eprec > nd && nd >= dg.dp) eprec = nd;
      // The shortest form switches at exponent 6 whatever the digit count: 123456 stays plain, 1e6
      // becomes "1e+06".
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // Trimmed zeros are not put back: 100000 under "%.3g" gives "1e+05".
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
  // '#' guarantees a point, placed ahead of an exponent: "1e+06" becomes "1.e+06".
  if (spec.sharp && num.find('.') == std::string::npos) {
    size_t e = num.find_first_of("eE");
    if (e == std::string::npos) num.push_back('.');
    else num.insert(e, ".");
  }
  char sign = neg ? '-' : '+';
  if (spec.plus || neg) {
    if (spec.zero && !spec.minus && spec.width > static_cast<int>(num.size()) + 1) {
      // The sign goes out before the zeros. -3.14159 under "%06.2f" has "3.14" and a sign, leaving
      // room for one zero: "-03.14".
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

}  // namespace fmtverbs

std::string formatFloat(double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  std::string s = fmtverbs::formatFloatAbs(std::fabs(v), bitSize == 32, fmt, prec);
  // signbit also catches negative zero, which a comparison with 0 would miss.
  if (std::signbit(v)) s.insert(0, "-");
  return s;
}

std::string durationText(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  bool neg = v < 0;
  // Negating as unsigned also works for the minimum int64_t, whose magnitude does not fit a signed
  // value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto frac = [](uint64_t value, int prec, std::string& tail) -> uint64_t {
    // Appends ".ddd" of value's last `prec` digits without trailing zeros; returns value / 10^prec.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      // Digits arrive lowest first, so zeros are skipped until the first nonzero one; later zeros
      // are kept.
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
    // Once a larger unit appears, the smaller ones stay even at zero: one hour is "1h0m0s".
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
  }
  if (neg) s.insert(0, "-");
  return s;
}

}  // namespace base
