// UTF-8 encoding of one code point, shared by the JSON readers and the formatter.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Appends the UTF-8 encoding of `cp` to `out`. The caller passes a code point of at most 0x10FFFF
// (a surrogate is encoded as its three bytes, as the callers that replace them have done first).
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace base
