/*
 * Turns encoded bytes into typed reads, skips or whole Values, moving a single cursor, `pos_`,
 * over the input view. The byte at the cursor decides the form: peekType classifies it, and the
 * typed reads switch on it, check that the header and payload are present, and only then advance.
 * skipDepth and readValueDepth dispatch on peekType to those reads and call themselves for the
 * members of arrays and maps. A typed read that fails leaves the cursor on its value, so another
 * read can be tried; a failed skip or whole-value read may stop part way into a container.
 */
#include "lib/base/msgpack/msgpack.h"

#include <bit>
#include <cstring>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/msgpack/timestamp_ext.h"

// The decoding of values: the Reader's checked reads of each type, skipping and whole values.
namespace base::msgpack {

using detail::parseTimestamp;

// ----- Reader -----

std::string_view typeName(Type t) {
  // Indexed by the enumerator's number, so the order must follow Type exactly.
  static constexpr std::string_view names[] = {"nil", "bool", "int", "uint", "float32", "float64",
                                               "str", "bin",  "array", "map", "ext"};
  return names[static_cast<int>(t)];
}

namespace {

// The comparisons depend on their order: each upper bound assumes the lower codes have already
// returned. One-byte integers split by sign, 0x00 to 0x7f as Uint and 0xe0 to 0xff as Int. When
// `valid` comes back false the returned Nil means nothing, so callers must test the flag first.
Type typeOfCode(uint8_t c, bool& valid) {
  valid = true;
  if (c <= 0x7f) return Type::Uint;
  if (c <= 0x8f) return Type::Map;
  if (c <= 0x9f) return Type::Array;
  if (c <= 0xbf) return Type::Str;
  if (c >= 0xe0) return Type::Int;
  switch (c) {
    case 0xc0: return Type::Nil;
    case 0xc2:
    case 0xc3: return Type::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6: return Type::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return Type::Ext;
    case 0xca: return Type::Float32;
    case 0xcb: return Type::Float64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: return Type::Uint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: return Type::Int;
    case 0xd9:
    case 0xda:
    case 0xdb: return Type::Str;
    case 0xdc:
    case 0xdd: return Type::Array;
    case 0xde:
    case 0xdf: return Type::Map;
    default: valid = false; return Type::Nil;  // 0xc1 is never used
  }
}

}  // namespace

// The offset is `pos_` at the time of the call. Code that has already advanced must step back
// before calling this, or the message points past the value at fault.
Error Reader::error(std::string_view what) const { return Error(sprintf("msgpack: %s at offset %d", what, pos_)); }

Error Reader::mismatch(std::string_view wanted) const {
  // At the end of the input, or on an invalid code, that error is returned instead, since there is
  // no found type to name.
  auto t = peekType();
  if (!t) return t.error();
  return error(sprintf("expected %s, found %s", wanted, typeName(*t)));
}

Result<uint8_t> Reader::code() const {
  if (atEnd()) return std::unexpected(error("unexpected end of input"));
  return data_[pos_];
}

// Folds `n` bytes, most significant first: 01 00 gives (1 << 8) | 0 = 256. It does no bounds
// check, so callers must first establish with need that the bytes exist. With `n` of 0 it reads
// nothing and returns 0.
uint64_t Reader::be(size_t at, int n) const {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | data_[at + static_cast<size_t>(i)];
  return v;
}

// Looks at the code byte alone, so success does not mean that the rest of the value is present.
Result<Type> Reader::peekType() const {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  bool valid;
  Type t = typeOfCode(*c, valid);
  if (!valid) return std::unexpected(error(sprintf("invalid code 0x%02x", *c)));
  return t;
}

// Reads a length of `lenBytes` after a header of `headerBytes` (the code included) and checks
// that `length * perItem` bytes can follow. Consumes the header.
Result<size_t> Reader::lengthOf(size_t headerBytes, size_t lenBytes, size_t perItem) {
  if (!need(headerBytes)) return std::unexpected(error("unexpected end of input"));
  // The length is the last field of the header. For d9, with a header of 2 and a length of 1 byte,
  // it is read from `pos_ + 1`.
  size_t n = static_cast<size_t>(be(pos_ + headerBytes - lenBytes, static_cast<int>(lenBytes)));
  size_t left = remaining() - headerBytes;
  // Divides the bytes left instead of multiplying the length, which cannot overflow. An element
  // takes at least one byte and a map pair at least two, so a claim of 4294967295 pairs with 3
  // bytes left fails as 4294967295 > 1.
  if (perItem > 0 && n > left / perItem) {
    return std::unexpected(error(sprintf("length %d exceeds the %d bytes left", n, left)));
  }
  pos_ += headerBytes;
  return n;
}

bool Reader::readNilIf() {
  if (!atEnd() && data_[pos_] == 0xc0) {
    ++pos_;
    return true;
  }
  return false;
}

Result<void> Reader::readNil() {
  if (readNilIf()) return ok();
  return std::unexpected(mismatch("nil"));
}

Result<bool> Reader::readBool() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  if (*c == 0xc2 || *c == 0xc3) {
    ++pos_;
    return *c == 0xc3;
  }
  return std::unexpected(mismatch("bool"));
}

Result<int64_t> Reader::readInt() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  uint8_t k = *c;
  // The code byte is itself the value. Going through int8_t gives it its sign: 0x7f stays 127 and
  // 0xe0 becomes -32.
  if (k <= 0x7f || k >= 0xe0) {
    ++pos_;
    return static_cast<int64_t>(static_cast<int8_t>(k));
  }
  int n;
  bool isSigned;
  switch (k) {
    case 0xcc: n = 1, isSigned = false; break;
    case 0xcd: n = 2, isSigned = false; break;
    case 0xce: n = 4, isSigned = false; break;
    case 0xcf: n = 8, isSigned = false; break;
    case 0xd0: n = 1, isSigned = true; break;
    case 0xd1: n = 2, isSigned = true; break;
    case 0xd2: n = 4, isSigned = true; break;
    case 0xd3: n = 8, isSigned = true; break;
    default: return std::unexpected(mismatch("int"));
  }
  if (!need(1 + static_cast<size_t>(n))) return std::unexpected(error("unexpected end of input"));
  uint64_t u = be(pos_ + 1, n);
  int64_t v;
  if (isSigned) {
    // Moves the sign bit of the narrow value to bit 63 and shifts back, which copies it downwards.
    // For d0 df the shift is 56, and 0xdf comes back as -33.
    int shift = 64 - 8 * n;
    v = static_cast<int64_t>(u << shift) >> shift;
  } else {
    // Only the 8-byte unsigned form can exceed this limit. The cursor has not moved yet, so the
    // caller can still use readUint on the same value.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(error(sprintf("integer %d overflows int64", u)));
    }
    v = static_cast<int64_t>(u);
  }
  pos_ += 1 + static_cast<size_t>(n);
  return v;
}

Result<uint64_t> Reader::readUint() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  uint8_t k = *c;
  if (k <= 0x7f) {
    ++pos_;
    return k;
  }
  // A width of 0 marks a code that is not an unsigned form; those go on to readInt below.
  int n = k == 0xcc ? 1 : k == 0xcd ? 2 : k == 0xce ? 4 : k == 0xcf ? 8 : 0;
  if (n > 0) {
    if (!need(1 + static_cast<size_t>(n))) return std::unexpected(error("unexpected end of input"));
    uint64_t u = be(pos_ + 1, n);
    pos_ += 1 + static_cast<size_t>(n);
    return u;
  }
  // readInt consumes a negative number successfully, so the start is kept to put the cursor back
  // before the error is built. A signed form with a value of zero or more is accepted: d001 reads
  // as 1.
  size_t start = pos_;
  auto s = readInt();
  if (!s) return std::unexpected(s.error());
  if (*s < 0) {
    pos_ = start;
    return std::unexpected(error(sprintf("negative integer %d where unsigned expected", *s)));
  }
  return static_cast<uint64_t>(*s);
}

Result<double> Reader::readFloat() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  if (*c == 0xca) {
    if (!need(5)) return std::unexpected(error("unexpected end of input"));
    // The bits are assembled by value, so the host's byte order plays no part. The narrowing to
    // uint32_t is needed because bit_cast requires equal sizes.
    float f = std::bit_cast<float>(static_cast<uint32_t>(be(pos_ + 1, 4)));
    pos_ += 5;
    return static_cast<double>(f);
  }
  if (*c == 0xcb) {
    if (!need(9)) return std::unexpected(error("unexpected end of input"));
    double d = std::bit_cast<double>(be(pos_ + 1, 8));
    pos_ += 9;
    return d;
  }
  auto t = peekType();
  // Unsigned forms go through readUint because readInt would refuse values above the int64
  // maximum. Large integers are rounded to the nearest double precision allows.
  if (t && *t == Type::Uint) {
    auto u = readUint();
    if (!u) return std::unexpected(u.error());
    return static_cast<double>(*u);
  }
  if (t && *t == Type::Int) {
    auto i = readInt();
    if (!i) return std::unexpected(i.error());
    return static_cast<double>(*i);
  }
  return std::unexpected(mismatch("float"));
}

Result<std::string_view> Reader::readStr() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  uint8_t k = *c;
  Result<size_t> n = 0;
  if (k >= 0xa0 && k <= 0xbf) {
    // This form keeps its length in the low five bits of the code, so the call serves only to
    // consume that byte. It cannot fail, since code() has found a byte, and the real length is
    // checked next.
    n = lengthOf(1, 0, 1);
    if (n) n = static_cast<size_t>(k & 0x1f);
    if (*n > remaining()) {
      // Steps back onto the code so that the offset is right. remaining() then counts the code
      // byte again, hence the - 1 in the message: a lone a5 reports 5 against 0 bytes.
      pos_ -= 1;
      return std::unexpected(error(sprintf("length %d exceeds the %d bytes left", *n, remaining() - 1)));
    }
  } else if (k == 0xd9 || k == 0xc4) {
    n = lengthOf(2, 1, 1);
  } else if (k == 0xda || k == 0xc5) {
    n = lengthOf(3, 2, 1);
  } else if (k == 0xdb || k == 0xc6) {
    n = lengthOf(5, 4, 1);
  } else {
    return std::unexpected(mismatch("str"));
  }
  if (!n) return std::unexpected(n.error());
  // The bytes are taken as they are, with no check that they form valid UTF-8.
  std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), *n);
  pos_ += *n;
  return s;
}

Result<std::span<const uint8_t>> Reader::readBin() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  auto t = peekType();
  // readStr takes both kinds of code, so this test is here to make the error for other types say
  // "bin" instead of "str".
  if (!t || (*t != Type::Bin && *t != Type::Str)) return std::unexpected(mismatch("bin"));
  auto s = readStr();
  if (!s) return std::unexpected(s.error());
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->data()), s->size());
}

Result<uint32_t> Reader::readArrayHeader() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  uint8_t k = *c;
  Result<size_t> n = 0;
  if (k >= 0x90 && k <= 0x9f) {
    ++pos_;
    n = static_cast<size_t>(k & 0x0f);
    // An element needs at least one byte, so a count above the bytes left cannot be met. Refusing
    // it here also bounds what readValueDepth reserves.
    if (*n > remaining()) {
      --pos_;
      return std::unexpected(error(sprintf("length %d exceeds the %d bytes left", *n, remaining() - 1)));
    }
  } else if (k == 0xdc) {
    n = lengthOf(3, 2, 1);
  } else if (k == 0xdd) {
    n = lengthOf(5, 4, 1);
  } else {
    return std::unexpected(mismatch("array"));
  }
  if (!n) return std::unexpected(n.error());
  return static_cast<uint32_t>(*n);
}

Result<uint32_t> Reader::readMapHeader() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  uint8_t k = *c;
  Result<size_t> n = 0;
  if (k >= 0x80 && k <= 0x8f) {
    ++pos_;
    n = static_cast<size_t>(k & 0x0f);
    // A pair needs two bytes, one for the key and one for the value. For 83 01, 3 > 1 / 2 = 0, so
    // the read fails.
    if (*n > remaining() / 2) {
      --pos_;
      return std::unexpected(error(sprintf("length %d exceeds the %d bytes left", *n, remaining() - 1)));
    }
  } else if (k == 0xde) {
    n = lengthOf(3, 2, 2);
  } else if (k == 0xdf) {
    n = lengthOf(5, 4, 2);
  } else {
    return std::unexpected(mismatch("map"));
  }
  if (!n) return std::unexpected(n.error());
  return static_cast<uint32_t>(*n);
}

Result<ExtView> Reader::readExt() {
  auto c = code();
  if (!c) return std::unexpected(c.error());
  uint8_t k = *c;
  size_t header;
  size_t n;
  // `header` counts the code, the length field if there is one, and the type byte. For c7 03 05 it
  // is 3, with 3 bytes of data to follow.
  switch (k) {
    case 0xd4: header = 2, n = 1; break;
    case 0xd5: header = 2, n = 2; break;
    case 0xd6: header = 2, n = 4; break;
    case 0xd7: header = 2, n = 8; break;
    case 0xd8: header = 2, n = 16; break;
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      size_t lenBytes = k == 0xc7 ? 1 : k == 0xc8 ? 2 : 4;
      header = 2 + lenBytes;
      // The length field must be present before be reads it; the check after the switch would come
      // too late for these forms.
      if (!need(header)) return std::unexpected(error("unexpected end of input"));
      n = static_cast<size_t>(be(pos_ + 1, static_cast<int>(lenBytes)));
      break;
    }
    default:
      return std::unexpected(mismatch("ext"));
  }
  if (!need(header)) return std::unexpected(error("unexpected end of input"));
  // need(header) has just passed, so the subtraction cannot wrap below zero.
  if (n > remaining() - header) {
    return std::unexpected(error(sprintf("length %d exceeds the %d bytes left", n, remaining() - header)));
  }
  ExtView e;
  // The type is the last byte of the header in both the fixed and the counted forms.
  e.type = static_cast<int8_t>(data_[pos_ + header - 1]);
  e.data = data_.subspan(pos_ + header, n);
  pos_ += header + n;
  return e;
}

Result<Timestamp> Reader::readTimestamp() {
  size_t start = pos_;
  auto e = readExt();
  if (!e) return std::unexpected(e.error());
  auto t = parseTimestamp(e->type, e->data);
  // readExt has already passed the value, so a wrong type or a bad payload puts the cursor back,
  // and the caller may still read it with readExt.
  if (!t) pos_ = start;
  return t;
}

namespace {

// Result<T> -> Result<U> through f (GCC 12's std::expected has no transform).
template <typename T, typename F>
auto mapResult(Result<T>&& r, F f) -> Result<decltype(f(std::move(*r)))> {
  using U = decltype(f(std::move(*r)));
  if (!r) return std::unexpected(r.error());
  // A callback that returns nothing, as in skipDepth, needs this branch: a void expression cannot
  // be returned as a Result<void>.
  if constexpr (std::is_void_v<U>) {
    f(std::move(*r));
    return {};
  } else {
    return f(std::move(*r));
  }
}

}  // namespace

Result<void> Reader::skip() { return skipDepth(0); }

Result<void> Reader::skipDepth(int depth) {
  auto t = peekType();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case Type::Nil: ++pos_; return ok();
    case Type::Bool: return mapResult(readBool(), [](bool) {});
    case Type::Int: return mapResult(readInt(), [](int64_t) {});
    case Type::Uint: return mapResult(readUint(), [](uint64_t) {});
    case Type::Float32:
    case Type::Float64: return mapResult(readFloat(), [](double) {});
    case Type::Str:
    case Type::Bin: return mapResult(readStr(), [](std::string_view) {});
    case Type::Ext: return mapResult(readExt(), [](ExtView) {});
    case Type::Array:
    case Type::Map: {
      // `depth` is the number of containers around this one, so with a limit of 100 the outermost
      // has depth 0 and the 101st is refused. Checking before the header is read makes the offset
      // point at the refused container.
      if (depth >= limits_.maxDepth) return std::unexpected(error(sprintf("nesting deeper than %d", limits_.maxDepth)));
      auto n = *t == Type::Array ? readArrayHeader() : readMapHeader();
      if (!n) return std::unexpected(n.error());
      // Widened to 64 bits before doubling, because twice a large uint32_t count would not fit in
      // 32 bits.
      uint64_t items = uint64_t{*n} * (*t == Type::Map ? 2 : 1);
      for (uint64_t i = 0; i < items; ++i) {
        auto r = skipDepth(depth + 1);
        if (!r) return r;
      }
      return ok();
    }
  }
  return ok();
}

Result<Value> Reader::readValue() { return readValueDepth(0); }

Result<Value> Reader::readValueDepth(int depth) {
  auto t = peekType();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case Type::Nil:
      ++pos_;
      return Value();
    case Type::Bool:
      return mapResult(readBool(), [](bool b) { return Value(b); });
    case Type::Int:
      return mapResult(readInt(), [](int64_t v) { return Value(v); });
    case Type::Uint:
      return mapResult(readUint(), [](uint64_t v) { return Value(v); });
    case Type::Float32: {
      auto f = readFloat();
      if (!f) return std::unexpected(f.error());
      // readFloat widened a float to double, so narrowing gives back the same number. Storing it
      // as float keeps the type Float32, and encoding the Value again gives the 4-byte form.
      return Value(static_cast<float>(*f));
    }
    case Type::Float64:
      return mapResult(readFloat(), [](double v) { return Value(v); });
    case Type::Str:
      return mapResult(readStr(), [](std::string_view s) { return Value(std::string(s)); });
    case Type::Bin:
      // Copies the bytes out of the view, so the Value does not depend on the input buffer.
      return mapResult(readBin(), [](std::span<const uint8_t> b) { return Value(Bytes(b.begin(), b.end())); });
    case Type::Ext:
      return mapResult(readExt(), [](ExtView e) { return Value(Ext{e.type, Bytes(e.data.begin(), e.data.end())}); });
    case Type::Array: {
      if (depth >= limits_.maxDepth) return std::unexpected(error(sprintf("nesting deeper than %d", limits_.maxDepth)));
      auto n = readArrayHeader();
      if (!n) return std::unexpected(n.error());
      Value::Array a;
      a.reserve(*n);  // bounded by the bytes left
      for (uint32_t i = 0; i < *n; ++i) {
        auto v = readValueDepth(depth + 1);
        // Elements decoded so far are dropped with the local array; no partial tree is returned.
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case Type::Map: {
      if (depth >= limits_.maxDepth) return std::unexpected(error(sprintf("nesting deeper than %d", limits_.maxDepth)));
      auto n = readMapHeader();
      if (!n) return std::unexpected(n.error());
      Value::Map m;
      // The header check allows at most one pair for every two bytes left, so a short input cannot
      // ask for a huge reservation.
      m.reserve(*n);
      for (uint32_t i = 0; i < *n; ++i) {
        // The key is decoded like any other value, so it may itself be a container and counts
        // towards the depth. Pairs are appended as they come, so repeated keys are all kept, in
        // input order.
        auto k = readValueDepth(depth + 1);
        if (!k) return k;
        auto v = readValueDepth(depth + 1);
        if (!v) return v;
        m.emplace_back(std::move(*k), std::move(*v));
      }
      return Value(std::move(m));
    }
  }
  // Not reached for the enumerators of Type, as each one returns inside the switch.
  return Value();
}

}  // namespace base::msgpack
