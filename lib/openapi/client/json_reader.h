// The pull reader of the typed service clients: walks one JSON text value by value, so that an
// answer is decoded straight into its typed records without a document tree in between.
//
// Every read takes the next value (white space before it skipped); the first syntax error stops
// the reader, after which every read returns false and `finish` returns that error. The reader
// also counts the entries (array items and map members) that the typed layer takes from the text,
// and past `maxEntries` it stops with an error of its own: what decoding an answer may cost is
// bounded by its entries as well as by its bytes. Plain value; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace openapi {

enum class JsonKind { Null, Bool, Number, String, Array, Object };

// "string", "number", "object", "array", "bool", "null".
std::string_view kindName(JsonKind k);

class JsonReader {
 public:
  static constexpr size_t kNoBound = SIZE_MAX;
  explicit JsonReader(std::string_view text, size_t maxEntries = kNoBound) : s_(text), maxEntries_(maxEntries) {}

  // The kind of the next value; nullopt (and the reader stopped) when none can begin here.
  std::optional<JsonKind> peek();
  // The offset of the next value's first byte (white space skipped) and the offset reached.
  size_t valueStart();
  size_t offset() const { return pos_; }
  std::string_view text() const { return s_; }

  bool null();
  bool boolean(bool& out);
  bool number(std::string_view& raw);  // the number's text as written
  bool string(std::string& out);       // decoded text, replacing what `out` held

  // An array: `beginArray` takes "[", then `nextItem` is true before each item (which the caller
  // must read) and false once "]" is taken. An object likewise: `nextMember` reads the next key
  // and its ":" and is false once "}" is taken.
  bool beginArray();
  bool nextItem();
  bool beginObject();
  bool nextMember(std::string& key);

  // Reads past one value of any kind and returns its text ("" when stopped).
  std::string_view skip();

  // Counts one entry of the text; false (and the reader stopped) past the bound.
  bool entry();
  size_t entries() const { return entries_; }

  // Stops the reader with `e` (the first error counts).
  bool fail(base::Error e);
  bool stopped() const { return error_.has_value(); }
  // Only white space may follow the value read; the first error otherwise.
  base::Result<void> finish();

 private:
  void skipWs();
  base::Error errorAt(std::string_view looking) const;
  bool literal(std::string_view word);
  bool digits();
  bool hex4(uint32_t& out);
  bool open();

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;  // the container just opened has not had its first item or member yet
  size_t entries_ = 0;
  size_t maxEntries_;
  std::optional<base::Error> error_;
};

}  // namespace openapi
