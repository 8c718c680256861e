// MessagePack encoding and decoding, byte for byte as the format defines it.
//
// Writer appends values to a byte buffer: `integer`/`uinteger` pick the smallest form (a
// non-negative signed value takes the unsigned forms, as common encoders do), the sized methods
// (`int8` ... `uint64`) write exactly that form; strings, byte strings and containers take the
// smallest length form; `timestamp` writes extension -1 in its smallest layout.
// Reader walks a buffer value by value without copying. Value is a decoded tree.
//
// Decoding input from peers is bounded: every length is checked against the bytes left before
// anything is allocated, containers cannot claim more elements than bytes remain, and nesting is
// limited (Limits::maxDepth). Errors say what was wrong and where ("msgpack: ... at offset N").
// Writers, Readers and Values are not thread-safe; distinct objects may be used concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace base::msgpack {

using Bytes = std::vector<uint8_t>;

inline constexpr int8_t kTimestampType = -1;

struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;  // below 1e9
  bool operator==(const Timestamp&) const = default;
};

class Writer {
 public:
  struct Options {
    // The format before str8 and bin existed, as some encoders still write it: strings of 32 to
    // 255 bytes take str16, and byte strings are written as strings.
    bool oldSpec = false;
  };
  Writer() = default;
  explicit Writer(Options options) : options_(options) {}

  void nil();
  void boolean(bool b);
  void integer(int64_t v);    // smallest form
  void uinteger(uint64_t v);  // smallest form
  // Smallest signed form (positive fixint up to 127, then int16, int32, int64), as encoders that
  // keep the sign of their integer types write it.
  void signedInteger(int64_t v);
  void int8(int8_t v);
  void int16(int16_t v);
  void int32(int32_t v);
  void int64(int64_t v);
  void uint8(uint8_t v);
  void uint16(uint16_t v);
  void uint32(uint32_t v);
  void uint64(uint64_t v);
  void float32(float v);
  void float64(double v);
  void str(std::string_view s);
  void bin(std::span<const uint8_t> b);
  void arrayHeader(uint32_t n);
  void mapHeader(uint32_t n);
  void ext(int8_t type, std::span<const uint8_t> data);
  void timestamp(Timestamp t);
  // Bytes that already are one or more encoded values.
  void raw(std::span<const uint8_t> encoded);

  void reserve(size_t n) { out_.reserve(n); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void put(uint8_t b) { out_.push_back(b); }
  void putBE(uint64_t v, int n);
  void strHeader(size_t n);
  void binHeader(size_t n);
  Options options_;
  Bytes out_;
};

enum class Type : uint8_t { Nil, Bool, Int, Uint, Float32, Float64, Str, Bin, Array, Map, Ext };
std::string_view typeName(Type t);

struct Limits {
  int maxDepth = 100;  // containers inside containers
};

struct ExtView {
  int8_t type = 0;
  std::span<const uint8_t> data;
};

class Value;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, Limits limits = {}) : data_(data), limits_(limits) {}
  // The Reader keeps a view of its input: a temporary buffer would dangle.
  Reader(Bytes&&, Limits = {}) = delete;

  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ >= data_.size(); }

  // The type of the next value, without consuming it.
  Result<Type> peekType() const;
  // True (and consumed) when the next value is nil.
  bool readNilIf();
  Result<void> readNil();
  Result<bool> readBool();
  // Any integer form whose value fits.
  Result<int64_t> readInt();
  Result<uint64_t> readUint();
  // float32, float64, or an integer.
  Result<double> readFloat();
  // A str (or bin) form; the view points into the input.
  Result<std::string_view> readStr();
  // A bin (or str) form; the view points into the input.
  Result<std::span<const uint8_t>> readBin();
  // Element count; that many values follow (twice that many for a map: key, value, ...).
  Result<uint32_t> readArrayHeader();
  Result<uint32_t> readMapHeader();
  Result<ExtView> readExt();
  Result<Timestamp> readTimestamp();
  // Skips one whole value.
  Result<void> skip();
  // Decodes one whole value.
  Result<Value> readValue();

 private:
  Result<uint8_t> code() const;
  Error error(std::string_view what) const;
  Error mismatch(std::string_view wanted) const;
  bool need(size_t n) const { return remaining() >= n; }
  uint64_t be(size_t at, int n) const;
  Result<size_t> lengthOf(size_t headerBytes, size_t lenBytes, size_t perItem);
  Result<void> skipDepth(int depth);
  Result<Value> readValueDepth(int depth);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  Limits limits_;
};

struct Ext {
  int8_t type = 0;
  Bytes data;
  bool operator==(const Ext&) const = default;
};

// A decoded value. Integers keep whether their form was signed (Int) or unsigned (Uint); maps keep
// their member order and may have keys of any type.
class Value {
 public:
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(uint64_t v) : v_(v) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(Ext e) : v_(std::move(e)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNil() const { return type() == Type::Nil; }

  // Typed access; integers convert between Int and Uint when the value fits.
  Result<bool> asBool() const;
  Result<int64_t> asInt() const;
  Result<uint64_t> asUint() const;
  Result<double> asFloat() const;
  Result<std::string_view> asStr() const;
  Result<std::span<const uint8_t>> asBin() const;
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  const Map* asMap() const { return std::get_if<Map>(&v_); }
  const Ext* asExt() const { return std::get_if<Ext>(&v_); }
  Result<Timestamp> asTimestamp() const;
  // The member of a map whose key is the string `key`, or nullptr.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, Bytes, Array, Map, Ext>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Integers in their smallest form, floats in their own width.
void write(Writer& w, const Value& v);
Bytes encode(const Value& v);
// Exactly one value; trailing bytes are an error.
Result<Value> decode(std::span<const uint8_t> data, Limits limits = {});

// The timestamp extension's payload as a Value.
Ext timestampExt(Timestamp t);

}  // namespace base::msgpack
