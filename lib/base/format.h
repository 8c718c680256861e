// Go-style text formatting, so that message templates can be written exactly as the agent's
// messages are given.
//
//   base::sprintf("Agent started in : %v", elapsed)      -> "Agent started in : 1.52s"
//   base::sprintf("%s: %d of %d", "peers", 3, 5)         -> "peers: 3 of 5"
//   base::sprint("count: ", 5)                           -> "count: 5"
//
// Verbs: %v %s %q %d %x %X %o %b %c %t %f %F %e %E %g %G %w (like %v) %T %p and %%, with the
// flags '-', '+', ' ', '0', '#', a width and a precision (`%5d`, `%-10s`, `%02d`, `%.2f`, `%*d`).
// Arguments: strings (std::string, std::string_view, const char*, char), integers, float and
// double (%v is Go's shortest 'g' form: 1e+06, 0.1, 123456), bool, base::Error (its text),
// std::chrono durations (Go's duration text: "1.52s", "1m30s", "320ms", "0s"), nullptr and empty
// std::optional ("<nil>"), sequences ("[a b]"), maps ("map[k:v]"), and any type with a member
// `toString()` or an ADL-found free `toString(const T&)` (like Go's Stringer).
// Mismatches read like Go: "%!d(string=abc)", "%!d(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)".
// Formatting is pure and thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace base {

// The parsed directive of one verb: flags, width and precision.
struct FmtSpec {
  char verb = 'v';
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;      // -1 when absent
  int precision = -1;  // -1 when absent
};

// One argument, type-erased. Made by makeFmtArg; refers to the caller's value, which must outlive it.
struct FmtArg {
  enum class Kind : uint8_t { Str, Int, Uint, Float64, Float32, Bool, Error, Duration, Nil, Pointer, Custom };
  Kind kind = Kind::Nil;
  std::string_view str;  // Str, Error
  int64_t i = 0;         // Int, Duration (nanoseconds)
  uint64_t u = 0;        // Uint, Pointer
  double f = 0;          // Float64, Float32
  bool b = false;
  const char* typeName = "<nil>";  // Go's name of the type, for %T and mismatch texts
  const void* obj = nullptr;       // Custom
  void (*custom)(std::string& out, const void* obj, const FmtSpec& spec) = nullptr;
};

// Appends one argument formatted under `spec` (used by sequence formatters).
void formatArg(std::string& out, const FmtArg& arg, const FmtSpec& spec);

// Go's Duration.String() of `d`: "0s", "100ns", "1.5µs", "320ms", "1.52s", "1m30s", "2h0m0s".
std::string durationText(std::chrono::nanoseconds d);

namespace detail {

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasToStringMember = requires(const T& v) {
  { v.toString() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasToStringFree = requires(const T& v) {
  { toString(v) } -> std::convertible_to<std::string>;
};
template <typename T>
concept PathLike = requires(const T& v) {
  { v.native() } -> std::convertible_to<const std::string&>;
};
template <typename T>
concept ExceptionLike = std::is_base_of_v<std::exception, T>;
template <typename T>
struct IsSystemTimePoint : std::false_type {};
template <typename D>
struct IsSystemTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <typename T>
concept MapLike = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
concept SequenceLike = std::ranges::range<T> && !std::is_convertible_v<const T&, std::string_view> && !MapLike<T>;

void appendSequence(std::string& out, std::span<const FmtArg> elems, const FmtSpec& spec, bool isBytes);
void appendMap(std::string& out, std::span<const std::pair<FmtArg, FmtArg>> entries, const FmtSpec& spec);
void appendStringer(std::string& out, const std::string& text, const FmtSpec& spec);
// Go's Time.String() in local time: "2006-01-02 15:04:05.999999999 -0700 MST".
void appendWallTime(std::string& out, int64_t nanosSinceEpoch, const FmtSpec& spec);

}  // namespace detail

template <typename T>
FmtArg makeFmtArg(const T& v);

namespace detail {

template <typename T>
void formatSequence(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& seq = *static_cast<const T*>(obj);
  std::vector<FmtArg> elems;
  for (const auto& e : seq) elems.push_back(makeFmtArg(e));
  using E = std::remove_cvref_t<std::ranges::range_value_t<T>>;
  constexpr bool isBytes = std::is_same_v<E, uint8_t> || std::is_same_v<E, std::byte>;
  appendSequence(out, elems, spec, isBytes);
}

template <typename T>
void formatMap(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& m = *static_cast<const T*>(obj);
  std::vector<std::pair<FmtArg, FmtArg>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(makeFmtArg(k), makeFmtArg(v));
  appendMap(out, entries, spec);
}

template <typename T>
void formatStringer(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (std::is_pointer_v<T>) {
    // A pointer to a type with toString(): its text, as Go calls String() through pointers.
    if constexpr (HasToStringMember<std::remove_pointer_t<T>>) {
      appendStringer(out, std::string(v->toString()), spec);
    } else {
      appendStringer(out, std::string(toString(*v)), spec);
    }
    return;
  }
  else if constexpr (HasToStringMember<T>) {
    appendStringer(out, std::string(v.toString()), spec);
  } else {
    appendStringer(out, std::string(toString(v)), spec);
  }
}

template <typename T>
void formatTimePoint(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& t = *static_cast<const T*>(obj);
  appendWallTime(out, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), spec);
}

template <typename T>
constexpr const char* intTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

}  // namespace detail

template <typename T>
FmtArg makeFmtArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, FmtArg>) {
    return v;
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    a.kind = FmtArg::Kind::Nil;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
    a.typeName = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::Str;
    a.str = std::string_view(&v, 1);
    a.typeName = "string";
  } else if constexpr (std::is_same_v<D, std::byte>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = static_cast<uint8_t>(v);
    a.typeName = "uint8";
  } else if constexpr (std::is_enum_v<D> && !detail::HasToStringFree<D>) {
    return makeFmtArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      a.kind = FmtArg::Kind::Int;
      a.i = v;
    } else {
      a.kind = FmtArg::Kind::Uint;
      a.u = v;
    }
    a.typeName = detail::intTypeName<D>();
  } else if constexpr (std::is_same_v<D, float>) {
    a.kind = FmtArg::Kind::Float32;
    a.f = v;
    a.typeName = "float32";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float64;
    a.f = static_cast<double>(v);
    a.typeName = "float64";
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::Error;
    a.str = v.text();
    a.typeName = "*errors.errorString";
  } else if constexpr (detail::IsDuration<D>::value) {
    a.kind = FmtArg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.typeName = "time.Duration";
  } else if constexpr (detail::IsOptional<D>::value) {
    if (!v) return a;
    return makeFmtArg(*v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) return a;
    }
    a.kind = FmtArg::Kind::Str;
    a.str = std::string_view(v);
    a.typeName = "string";
  } else if constexpr (detail::PathLike<D>) {
    a.kind = FmtArg::Kind::Str;
    a.str = std::string_view(v.native());
    a.typeName = "string";
  } else if constexpr (detail::ExceptionLike<D>) {
    a.kind = FmtArg::Kind::Error;
    a.str = std::string_view(v.what());
    a.typeName = "*errors.errorString";
  } else if constexpr (detail::IsSystemTimePoint<D>::value) {
    a.kind = FmtArg::Kind::Custom;
    a.obj = &v;
    a.custom = &detail::formatTimePoint<D>;
    a.typeName = "time.Time";
  } else if constexpr (std::is_pointer_v<D> &&
                       (detail::HasToStringMember<std::remove_cv_t<std::remove_pointer_t<D>>> ||
                        detail::HasToStringFree<std::remove_cv_t<std::remove_pointer_t<D>>>)) {
    if (v == nullptr) return a;
    a.kind = FmtArg::Kind::Custom;
    a.obj = &v;
    a.custom = &detail::formatStringer<D>;
    a.typeName = "stringer";
  } else if constexpr (detail::HasToStringMember<D> || detail::HasToStringFree<D>) {
    a.kind = FmtArg::Kind::Custom;
    a.obj = &v;
    a.custom = &detail::formatStringer<D>;
    a.typeName = "stringer";
  } else if constexpr (detail::MapLike<D>) {
    a.kind = FmtArg::Kind::Custom;
    a.obj = &v;
    a.custom = &detail::formatMap<D>;
    a.typeName = "map";
  } else if constexpr (detail::SequenceLike<D>) {
    a.kind = FmtArg::Kind::Custom;
    a.obj = &v;
    a.custom = &detail::formatSequence<D>;
    a.typeName = "slice";
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return a;
    a.kind = FmtArg::Kind::Pointer;
    a.u = reinterpret_cast<uintptr_t>(v);
    a.typeName = "pointer";
  } else {
    static_assert(sizeof(D) == 0, "base::sprintf: unsupported argument type");
  }
  return a;
}

// The non-template cores.
std::string vsprintf(std::string_view tmpl, std::span<const FmtArg> args);
std::string vsprint(std::span<const FmtArg> args);
std::string vsprintln(std::span<const FmtArg> args);

// Go's fmt.Sprintf.
template <typename... Args>
std::string sprintf(std::string_view tmpl, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vsprintf(tmpl, {});
  } else {
    const FmtArg a[] = {makeFmtArg(args)...};
    return vsprintf(tmpl, a);
  }
}

// Go's fmt.Sprint: each operand as by %v, a blank between two neighbouring operands only when
// neither is a string.
template <typename... Args>
std::string sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    const FmtArg a[] = {makeFmtArg(args)...};
    return vsprint(a);
  }
}

// Go's fmt.Sprintln: operands as by %v, always separated by a blank, then a line break.
template <typename... Args>
std::string sprintln(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return "\n";
  } else {
    const FmtArg a[] = {makeFmtArg(args)...};
    return vsprintln(a);
  }
}

// Go's strconv.FormatFloat: `fmt` is 'e', 'E', 'f', 'g' or 'G'; `prec` -1 gives the fewest
// digits that read back exactly; `bitSize` 32 formats `v` as a float32.
std::string formatFloat(double v, char fmt, int prec, int bitSize);

// Go's strconv.Quote: a double-quoted Go string literal of `s`.
std::string quote(std::string_view s);

}  // namespace base
