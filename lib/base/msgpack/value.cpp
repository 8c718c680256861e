/*
 * Reads a Value's variant through typed accessors, and turns whole values into bytes and back. The
 * accessors that return a Result try the alternatives they accept with std::get_if and, on a
 * mismatch, fail with the type expected and the one found. Integers may be held as int64_t or
 * uint64_t, so the numeric accessors look at both. encode() walks the tree with the recursive
 * write() into a Writer, while decode() leaves parsing to a Reader and adds its own check for
 * leftover bytes.
 */
#include "lib/base/msgpack/msgpack.h"

#include <bit>
#include <cstring>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/msgpack/timestamp_ext.h"

// The decoded value: its typed accessors, and whole-value encoding and decoding.
namespace base::msgpack {

using detail::parseTimestamp;

// ----- Value -----

Result<bool> Value::asBool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  return fail(sprintf("msgpack: expected bool, found %s", typeName(type())));
}

Result<int64_t> Value::asInt() const {
  if (auto i = std::get_if<int64_t>(&v_)) return *i;
  if (auto u = std::get_if<uint64_t>(&v_)) {
    // The bound is compared as unsigned: 9223372036854775807 still converts, while
    // 9223372036854775808 fails rather than turning negative.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
    return fail(sprintf("msgpack: integer %d overflows int64", *u));
  }
  return fail(sprintf("msgpack: expected int, found %s", typeName(type())));
}

Result<uint64_t> Value::asUint() const {
  if (auto u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto i = std::get_if<int64_t>(&v_)) {
    // Zero passes; -1 is refused, where a bare cast would give 18446744073709551615.
    if (*i >= 0) return static_cast<uint64_t>(*i);
    return fail(sprintf("msgpack: negative integer %d where unsigned expected", *i));
  }
  return fail(sprintf("msgpack: expected uint, found %s", typeName(type())));
}

Result<double> Value::asFloat() const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  if (auto f = std::get_if<float>(&v_)) return static_cast<double>(*f);
  // Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
  if (auto i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  return fail(sprintf("msgpack: expected float, found %s", typeName(type())));
}

Result<std::string_view> Value::asStr() const {
  // The view points into this Value's string, so it must not outlive the Value or a change to it.
  if (auto s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return fail(sprintf("msgpack: expected str, found %s", typeName(type())));
}

Result<std::span<const uint8_t>> Value::asBin() const {
  if (auto b = std::get_if<Bytes>(&v_)) return std::span<const uint8_t>(*b);
  // Text is accepted as bytes because a Writer with oldSpec writes binary data under str headers.
  // This span, too, borrows from the Value.
  if (auto s = std::get_if<std::string>(&v_)) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->data()), s->size());
  }
  return fail(sprintf("msgpack: expected bin, found %s", typeName(type())));
}

Result<Timestamp> Value::asTimestamp() const {
  if (auto e = std::get_if<Ext>(&v_)) return parseTimestamp(e->type, e->data);
  return fail(sprintf("msgpack: expected ext, found %s", typeName(type())));
}

const Value* Value::find(std::string_view key) const {
  const Map* m = asMap();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m) {
    // Keys that aren't strings are skipped, and with duplicate keys the first in the map's order
    // wins.
    if (auto s = std::get_if<std::string>(&k.v_); s && *s == key) return &v;
  }
  return nullptr;
}

void write(Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The exact type decides: a float stays at 32 bits and a double at 64, whereas a
        // non-negative integer is encoded the same whichever of the two integer types holds it.
        if constexpr (std::is_same_v<T, std::monostate>) w.nil();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, int64_t>) w.integer(x);
        else if constexpr (std::is_same_v<T, uint64_t>) w.uinteger(x);
        else if constexpr (std::is_same_v<T, float>) w.float32(x);
        else if constexpr (std::is_same_v<T, double>) w.float64(x);
        else if constexpr (std::is_same_v<T, std::string>) w.str(x);
        else if constexpr (std::is_same_v<T, Bytes>) w.bin(x);
        else if constexpr (std::is_same_v<T, Value::Array>) {
          // The header announces the count, so exactly that many elements must follow; for a map
          // it counts pairs, not single values.
          w.arrayHeader(static_cast<uint32_t>(x.size()));
          for (const auto& e : x) write(w, e);
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          w.mapHeader(static_cast<uint32_t>(x.size()));
          for (const auto& [k, e] : x) {
            write(w, k);
            write(w, e);
          }
        } else if constexpr (std::is_same_v<T, Ext>) {
          w.ext(x.type, x.data);
        }
      },
      v.variant());
}

Bytes encode(const Value& v) {
  Writer w;
  write(w, v);
  return w.take();
}

Result<Value> decode(std::span<const uint8_t> data, Limits limits) {
  Reader r(data, limits);
  auto v = r.readValue();
  if (!v) return v;
  // One value must use up the input: the bytes 01 02 decode to 1 and then fail with 1 trailing
  // byte.
  if (!r.atEnd()) return fail(sprintf("msgpack: %d trailing bytes after the value", r.remaining()));
  return v;
}

}  // namespace base::msgpack
