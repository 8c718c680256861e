// Percent-decoding of request targets, shared by the request's accessors, the request built from
// its parsed head and the Router's path segments.
#pragma once

#include <string>
#include <string_view>

namespace http::detail {

// `s` with every "%XY" of two hex digits replaced by its byte (a malformed escape stays as it is);
// with `plusIsSpace` (query strings) "+" becomes a space.
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace http::detail
