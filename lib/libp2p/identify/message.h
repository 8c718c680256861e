// The identify message (protobuf), shared by identify and identify-push. Decoding bounds the
// number of addresses and protocols kept.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/libp2p/core/bytes.h"

namespace p2p::identify {

inline constexpr size_t kMaxMessage = 64 * 1024;

struct Message {
  std::optional<Bytes> publicKey;
  std::vector<Bytes> listenAddrs;
  std::vector<std::string> protocols;
  std::optional<Bytes> observedAddr;
  std::optional<std::string> protocolVersion, agentVersion;
  std::optional<Bytes> signedPeerRecord;
  Bytes encode() const;
  static Result<Message> decode(std::span<const uint8_t> data);
};

}  // namespace p2p::identify
