// multistream-select message framing: a varint length, the text and "\n", at most kMaxMessage.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/libp2p/core/bytes.h"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr size_t kMaxMessage = 1024;

// One framed message (`text` without its newline).
Bytes encode(std::string_view text);
// Parses one framed message at the start of `in`: the text and the bytes used; nothing when
// incomplete; an error when malformed or longer than kMaxMessage.
Result<std::optional<std::pair<std::string, size_t>>> decode(std::span<const uint8_t> in);

}  // namespace p2p::multistream
