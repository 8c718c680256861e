// Error helpers shared by the codecs of this folder; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace mf::internal {

// "<sentinel text>: <why>", with the sentinel as cause so callers can test it with is().
inline std::unexpected<base::Error> invalidAs(const base::Error& sentinel, std::string_view why) {
  return std::unexpected(base::Error::withCause(sentinel.text() + ": " + std::string(why), sentinel));
}
// The same for an error of a lower layer (a varint, a base, a multihash).
inline std::unexpected<base::Error> wrapAs(const base::Error& sentinel, const base::Error& inner) {
  if (inner.is(sentinel)) return std::unexpected(inner);
  return invalidAs(sentinel, inner.text());
}

}  // namespace mf::internal
