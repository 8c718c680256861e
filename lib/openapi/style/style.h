// OpenAPI parameter styles and the URL pieces that typed clients build requests from.
//
// "simple" (not exploded) writes a value as text; in a path it is escaped as one path segment
// ("a/b c" gives "a%2Fb%20c"), in a header it is not escaped. "form" (exploded) writes
// name=value with the value query-escaped ("a b&c" gives "a+b%26c"). "deepObject" writes each
// member of an object as name[key]=value. Integers are decimal, booleans "true"/"false".
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace openapi {

// Escapes `s` as one URL path segment: only letters, digits, "-._~" and "$&+:=@" stay as they are,
// and the dots of a whole "." or ".." are escaped too ("%2E", "%2E%2E"), so that the segment is
// never taken for a dot segment.
std::string pathEscape(std::string_view s);
// Escapes `s` for a query component: letters, digits and "-._~" stay, a space becomes "+".
std::string queryEscape(std::string_view s);
// Reverses queryEscape ("+" is a space); malformed escapes are kept as written.
std::string queryUnescape(std::string_view s);

inline std::string paramText(std::string_view v) { return std::string(v); }
inline std::string paramText(const std::string& v) { return v; }
inline std::string paramText(const char* v) { return v; }
inline std::string paramText(bool v) { return v ? "true" : "false"; }
inline std::string paramText(int32_t v) { return std::to_string(v); }
inline std::string paramText(int64_t v) { return std::to_string(v); }

// "simple" style of a path parameter: the value's text escaped as one segment.
template <typename T>
std::string styleSimplePath(const T& value) { return pathEscape(paramText(value)); }
// "simple" style of a header parameter: the value's text, unescaped.
template <typename T>
std::string styleSimpleHeader(const T& value) { return paramText(value); }

// A query under construction: pairs are kept in the order added; `encode` sorts them by name
// (stable, so the values of one name stay in the order added) and escapes them.
class Query {
 public:
  // "form" style, exploded: adds name=value.
  template <typename T>
  void addForm(std::string_view name, const T& value) { pairs_.emplace_back(name, paramText(value)); }
  // "deepObject" style: adds name[key]=value for every member.
  void addDeepObject(std::string_view name, const std::map<std::string, std::string>& members);
  // Adds every pair of an already encoded query ("a=1&b=2").
  void addEncoded(std::string_view encoded);

  bool empty() const { return pairs_.empty(); }
  std::string encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Resolves `reference` (a relative reference such as "./users/x") against the absolute URL
// `base`, keeping base's path as RFC 3986 says ("http://h/v1/" and "./a" give "http://h/v1/a").
// With a non-empty `encodedQuery` the result's query is replaced by it.
base::Result<std::string> resolveReference(std::string_view base, std::string_view reference,
                                           std::string_view encodedQuery = {});

}  // namespace openapi
