/*
 * Turns a Go-style template and a list of type-erased arguments into text. vsprintf parses each
 * directive into a FmtSpec and passes it with the next argument to fmtValue, which picks a
 * formatter by the argument's kind. Containers, stringers and time points go through a callback
 * stored in the argument; it reaches one of the append helpers, which call fmtValue again for the
 * elements or for the finished text. A wrong verb or argument count leaves a marker in the output
 * instead of failing.
 */
#include "lib/base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "lib/base/format_verbs.h"

// The dispatch of one argument on its kind, the containers' texts and the reading of a template.
namespace base {
namespace fmtverbs {

// Writes the mismatch marker, such as "%!d(bool=true)" for true under %d. The value is printed
// with a default spec, whose verb 'v' is accepted by the kinds that report here, so the two
// functions do not call each other endlessly.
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
  // Handled before the kind is looked at, so %T works for any argument; a Nil one gives its
  // default type name "<nil>".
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
      // Under the other verbs a duration is its count of nanoseconds: %d of 320ms prints
      // 320000000.
      [[fallthrough]];
    case Kind::Int:
    case Kind::Uint: {
      bool neg = (a.kind != Kind::Uint) && a.i < 0;
      // The negation is done in unsigned arithmetic, so the smallest int64_t gives 2^63 without
      // signed overflow.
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
          // A negative number is no code point and becomes U+FFFD, the replacement character.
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
          // An absent precision stays -1 here, which asks for the fewest digits that read back
          // exactly; the 'e' and 'f' forms below default to six instead.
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
        // Works on a copy, so that '#' is forced for the address without touching the caller's
        // spec.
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

namespace {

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
}  // namespace fmtverbs


void formatArg(std::string& out, const FmtArg& arg, const FmtSpec& spec) { fmtverbs::fmtValue(out, arg, spec); }

namespace detail {

void appendSequence(std::string& out, std::span<const FmtArg> elems, const FmtSpec& spec, bool isBytes) {
  // Under these verbs bytes are one string, so %s of {104, 105} is "hi"; under others, such as %v,
  // they stay a list, "[104 105]".
  if (isBytes && (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X')) {
    std::string bytes;
    for (const auto& e : elems) bytes.push_back(static_cast<char>(e.u));
    FmtArg a;
    a.kind = FmtArg::Kind::Str;
    // Only a view: bytes has to live until fmtValue returns.
    a.str = bytes;
    a.typeName = "[]uint8";
    fmtverbs::fmtValue(out, a, spec);
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // The whole spec applies to each element, not to the list: %02d of {1, 2} gives "[01 02]".
    fmtverbs::fmtValue(out, elems[i], spec);
  }
  out.push_back(']');
}

void appendMap(std::string& out, std::span<const std::pair<FmtArg, FmtArg>> entries, const FmtSpec& spec) {
  // Keys in order, as Go prints maps: numbers by value, everything else by its text.
  std::vector<size_t> order(entries.size());
  // The entries are read-only, so positions are sorted in their place.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto numeric = [](const FmtArg& a) {
    return a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint || a.kind == FmtArg::Kind::Float64;
  };
  // A single key of another kind sends the whole map to the comparison by text.
  bool allNumeric = std::all_of(entries.begin(), entries.end(), [&](const auto& e) { return numeric(e.first); });
  if (allNumeric) {
    auto value = [](const FmtArg& a) -> long double {
      return a.kind == FmtArg::Kind::Int ? static_cast<long double>(a.i)
             : a.kind == FmtArg::Kind::Uint ? static_cast<long double>(a.u)
                                    : static_cast<long double>(a.f);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return value(entries[x].first) < value(entries[y].first); });
  } else {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    // Sort texts use plain %v whatever the caller's verb, so the order does not change with the
    // verb. They are built once, not at each comparison.
    FmtSpec v;
    for (const auto& e : entries) {
      std::string t;
      fmtverbs::fmtValue(t, e.first, v);
      texts.push_back(std::move(t));
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return texts[x] < texts[y]; });
  }
  out += "map[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(' ');
    fmtverbs::fmtValue(out, entries[order[i]].first, spec);
    out.push_back(':');
    fmtverbs::fmtValue(out, entries[order[i]].second, spec);
  }
  out.push_back(']');
}

// The text goes through the string formatter, so width, precision and verbs like %q act on the
// result of toString().
void appendStringer(std::string& out, const std::string& text, const FmtSpec& spec) {
  FmtArg a;
  a.kind = FmtArg::Kind::Str;
  a.str = text;
  a.typeName = "stringer";
  fmtverbs::fmtValue(out, a, spec);
}

void appendWallTime(std::string& out, int64_t nanos, const FmtSpec& spec) {
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  // Division truncates towards zero, but the fraction must count forward from a whole second. For
  // -1 ns, secs 0 and frac -1 become secs -1 and frac 999999999.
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
  // Trailing zeros are cut, so 500000000 prints as ".5". The fraction is not zero here, so the
  // trimming stops at a digit before it reaches the point.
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
  a.kind = FmtArg::Kind::Str;
  a.str = s;
  a.typeName = "time.Time";
  fmtverbs::fmtValue(out, a, spec);
}

}  // namespace detail

// Walks the template once, with argNum as the next unused argument. Widths and precisions given as
// '*' take arguments from the same sequence, ahead of the value they apply to.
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
        // Left alignment beats zero padding in either order: "%-05d" clears the flag here, and
        // "%0-5d" does too.
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') spec.space = true;
      else break;
    }
    // Width.
    if (i < end && tmpl[i] == '*') {
      ++i;
      if (argNum < args.size() && (args[argNum].kind == FmtArg::Kind::Int || args[argNum].kind == FmtArg::Kind::Uint)) {
        int64_t w = args[argNum].kind == FmtArg::Kind::Int ? args[argNum].i : static_cast<int64_t>(args[argNum].u);
        // A negative width means left alignment: "%*d" with -5 and 42 gives "42" followed by three
        // blanks.
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        spec.width = static_cast<int>(std::min<int64_t>(w, 1000000));
      } else {
        out += "%!(BADWIDTH)";
      }
      // Used up even when it was no integer, so the verb takes the argument after it.
      ++argNum;
    } else {
      int w = 0;
      bool any = false;
      while (i < end && tmpl[i] >= '0' && tmpl[i] <= '9') {
        // Capping at every digit keeps the product within int however long the number is.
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
        if (argNum < args.size() &&
            (args[argNum].kind == FmtArg::Kind::Int || args[argNum].kind == FmtArg::Kind::Uint)) {
          int64_t p = args[argNum].kind == FmtArg::Kind::Int ? args[argNum].i : static_cast<int64_t>(args[argNum].u);
          // A negative precision counts as absent.
          spec.precision = p < 0 ? -1 : static_cast<int>(std::min<int64_t>(p, 1000000));
        } else {
          out += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        // A point without digits means precision 0, so "%.f" of 2.7 prints "3".
        int p = 0;
        while (i < end && tmpl[i] >= '0' && tmpl[i] <= '9') {
          p = std::min(p * 10 + (tmpl[i] - '0'), 1000000);
          ++i;
        }
        spec.precision = p;
      }
    }
    if (i >= end) {
      // The template ended inside a directive. Arguments not used yet are still reported below:
      // "%" with 1 gives "%!(NOVERB)%!(EXTRA int=1)".
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto [r, len] = fmtverbs::decodeRune(tmpl, i);
    std::string_view verbText = tmpl.substr(i, len);
    i += len;
    // "%%" uses no argument, and any flags or width before the second sign have no effect.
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
    // FmtSpec holds its verb in one char, so a verb outside ASCII is reported here and never
    // reaches fmtValue. It still uses up its argument.
    if (r < 0 || r >= 0x80) {
      out += "%!";
      out += verbText;
      out += "(" + fmtverbs::argTypeAndValue(args[argNum]) + ")";
      ++argNum;
      continue;
    }
    spec.verb = static_cast<char>(r);
    fmtverbs::fmtValue(out, args[argNum], spec);
    ++argNum;
  }
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      out += fmtverbs::argTypeAndValue(args[k]);
    }
    out.push_back(')');
  }
  return out;
}

std::string vsprint(std::span<const FmtArg> args) {
  std::string out;
  FmtSpec v;
  for (size_t k = 0; k < args.size(); ++k) {
    // A string on either side suppresses the blank: "a", 1, 2, "b" gives "a1 2b". An Error is not
    // of kind Str, so it does not count as a string.
    if (k > 0 && !fmtverbs::isStringArg(args[k]) && !fmtverbs::isStringArg(args[k - 1])) out.push_back(' ');
    fmtverbs::fmtValue(out, args[k], v);
  }
  return out;
}

std::string vsprintln(std::span<const FmtArg> args) {
  std::string out;
  FmtSpec v;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.push_back(' ');
    fmtverbs::fmtValue(out, args[k], v);
  }
  out.push_back('\n');
  return out;
}

}  // namespace base
