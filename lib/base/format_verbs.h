// The verbs of base::sprintf behind its interface, shared by the files that implement it: the
// text helpers (runes, quoting, padding) and the string verbs (format_text.cpp), the integer,
// rune and float verbs (format_numbers.cpp), and the dispatch of one argument on its kind with
// the texts of a mismatch (format.cpp). Every function appends to `out`; none keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/format.h"

namespace base::fmtverbs {

using Kind = FmtArg::Kind;

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// ---- format_text.cpp ----

// `n` spaces, or zeros.
void writePadding(std::string& out, size_t n, bool zero);
// Pads `s` to the width of `spec` (left unless '-'), with zeros when '0' is set.
void pad(std::string& out, std::string_view s, const FmtSpec& spec);
// Decodes one UTF-8 rune at s[i]; returns the rune (or -1 when invalid) and its byte length.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);
// One rune inside a literal quoted with `q`, escaped as Go escapes it.
void appendEscapedRune(std::string& out, int32_t r, char q);
// `s` quoted with `q` as Go's strconv quotes it.
std::string quoteWith(std::string_view s, char q);
// A string argument under %v %s %w %q %x %X; any other verb is a mismatch.
void fmtString(std::string& out, std::string_view s, const FmtSpec& spec, const FmtArg& a);

// ---- format_numbers.cpp ----

// The digits of `mag` in `base`, with the sign, prefix, precision and padding of `spec`.
void fmtInteger(std::string& out, uint64_t mag, bool negative, int base, bool upper, const FmtSpec& spec,
                char verb);
// %c, or %q with `quoted`, of a code point (invalid ones print as U+FFFD).
void fmtRune(std::string& out, uint64_t r, const FmtSpec& spec, bool quoted);
// strconv.FormatFloat of |v| for 'e', 'E', 'f', 'g', 'G' with precision (-1 = shortest).
std::string formatFloatAbs(double v, bool isFloat32, char fmt, int prec);
// A float argument under one of the float verbs, signed and padded.
void fmtFloat(std::string& out, double v, bool isFloat32, char verb, int prec, const FmtSpec& spec);

// ---- format.cpp ----

// "%!v(type=value)": the text of a verb that does not fit its argument.
void badVerb(std::string& out, const FmtArg& a, char verb);
// One argument under `spec`, chosen on its kind.
void fmtValue(std::string& out, const FmtArg& a, const FmtSpec& spec);

}  // namespace base::fmtverbs
