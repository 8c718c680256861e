// HTTP messages shared by the client and the server: header lists with canonical names, requests
// and responses whose bodies are held whole in memory.
//
// Header names are stored in their canonical form (first letter and every letter after "-" upper
// case, the others lower case), so lookups do not depend on the case a peer used. Values are kept
// exactly; `validHeaderValue` tells whether a value may be sent at all. Plain values, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace http {

// Refused header names or values (a value holding CR, LF or NUL, a name that is no token).
inline const base::Error ErrInvalidHeader = base::Error::sentinel("invalid header");

// The canonical form of a header name: "x-trace-id" gives "X-Trace-Id", "MPTR" gives "Mptr".
// A name holding a character that is not allowed in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True for a name made of token characters only (and not empty).
bool validHeaderName(std::string_view name);
// True when the value holds no CR, LF or NUL.
bool validHeaderValue(std::string_view value);

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view statusText(int code);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a value under the canonical form of `name`, keeping earlier values.
  void add(std::string_view name, std::string value);
  // Replaces every value of `name` by this one.
  void set(std::string_view name, std::string value);
  void del(std::string_view name);

  // The first value of `name`, or nullptr.
  const std::string* get(std::string_view name) const;
  std::string value(std::string_view name) const;  // first value or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }

  // Every entry in the order added, names canonical.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// A request as the client sends it. `url` is absolute; an absent body sends none.
struct Request {
  std::string method;
  std::string url;
  Headers header;
  std::optional<std::string> body;
  // The client reads at most this many bytes of the answer's body and fails the call when the
  // answer is longer (0: no limit).
  size_t maxResponseBytes = 0;
};

// A response as the client received it: the body is read in full.
struct Response {
  int statusCode = 0;
  std::string status;  // code and reason phrase as received, e.g. "404 Not Found"
  Headers header;
  std::string body;
};

}  // namespace http
