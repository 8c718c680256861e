/*
 * Supplies the rune, quoting and padding helpers, and formats string arguments with them. Width
 * and precision count UTF-8 runes, except that the hex verbs apply precision to bytes. A string is
 * cut to its precision first, then quoted if asked, and padded last, so the width covers the
 * finished text. Malformed UTF-8 is taken one byte at a time, which keeps the loops moving over
 * arbitrary input.
 */
#include <string>

#include "lib/base/format_verbs.h"
#include "lib/base/utf8.h"

// Runes, quoting and padding, and the string verbs.
namespace base {
namespace fmtverbs {
namespace {

// Number of UTF-8 code points (invalid bytes count one each), as Go counts width.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four.
    // Anything else counts as a single byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        // Just the lead byte is consumed, so the byte that broke the sequence is examined afresh
        // as a possible start.
        len = 1;
        break;
      }
    }
    i += len;
    ++n;
  }
  return n;
}

// Close to Go's unicode.IsPrint for the runes that matter in messages.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Rejects the control characters from 0x80 to 0x9F, and the soft hyphen.
  if (r < 0xA0 || r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Catches the last two code points of every plane, such as U+FFFE and U+FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

void writePadding(std::string& out, size_t n, bool zero) { out.append(n, zero ? '0' : ' '); }

// Pads `s` to the width of `spec` (left unless '-'), with zeros when '0' is set.
void pad(std::string& out, std::string_view s, const FmtSpec& spec) {
  // A negative width means that none was given.
  if (spec.width < 0) {
    out.append(s);
    return;
  }
  size_t n = runeCount(s);
  size_t w = static_cast<size_t>(spec.width);
  // Width is a minimum; longer text is never cut.
  if (n >= w) {
    out.append(s);
    return;
  }
  if (spec.minus) {
    out.append(s);
    // Left-aligned text is filled with blanks even when '0' is set, as zeros on the right would
    // change a number.
    writePadding(out, w - n, false);
  } else {
    // Zeros go before the whole text, sign included, so callers with signed numbers must place
    // their own zeros first.
    writePadding(out, w - n, spec.zero);
    out.append(s);
  }
}

// Decodes one UTF-8 rune at s[i]; returns the rune (or -1 when invalid) and its byte length.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // The caller must ensure i is below s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len;
  int32_t r;
  // Smallest value that needs this length. It rejects overlong forms: C0 80 decodes to 0, below
  // 0x80.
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
    // Each continuation byte adds six bits: C3 A9 gives 3 shifted left by six, plus 0x29, which is
    // 0xE9.
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

void appendEscapedRune(std::string& out, int32_t r, char q) {
  // Tested before printability, because the quote and the backslash are printable and would
  // otherwise go out bare.
  if (r == q || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrintRune(r)) {
    base::appendUtf8(out, static_cast<uint32_t>(r));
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
    // An invalid byte is written as its own hex value, so it stays distinct from a genuine U+FFFD
    // in the input.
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

// ----- strings -----

namespace {

void fmtHexBytes(std::string& out, std::string_view s, const FmtSpec& spec, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string h;
  size_t n = s.size();
  // Precision limits the input bytes, not the hex digits: "%.1x" of "hi" gives "68".
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
  for (size_t i = 0; i < n; ++i) {
    if (spec.space && i > 0) h.push_back(' ');
    // The prefix appears once, or before every byte when blanks separate them: "0x6869" against
    // "0x68 0x69".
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
  // An invalid byte counts as one rune, and the end of the string stops the loop early.
  for (int n = 0; n < prec && i < s.size(); ++n) i += decodeRune(s, i).second;
  return s.substr(0, i);
}

}  // namespace

void fmtString(std::string& out, std::string_view s, const FmtSpec& spec, const FmtArg& a) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w':
      pad(out, truncateRunes(s, spec.precision), spec);
      return;
    case 'q':
      // Cutting before quoting keeps both quotes and never splits an escape: "%.1q" of "hi" gives
      // "h" in quotes.
      pad(out, quoteWith(truncateRunes(s, spec.precision), '"'), spec);
      return;
    case 'x':
    case 'X':
      // Passed uncut, since fmtHexBytes applies the precision itself, in bytes.
      fmtHexBytes(out, s, spec, spec.verb == 'X');
      return;
    default:
      badVerb(out, a, spec.verb);
  }
}

}  // namespace fmtverbs

std::string quote(std::string_view s) { return fmtverbs::quoteWith(s, '"'); }

}  // namespace base
