// The Kademlia DHT's wire message (the standard libp2p kad-dht protobuf) and its framing: every
// message travels as an unsigned-varint length followed by that many bytes of protobuf.
// Decoding is strict about structure (bad wire types, truncation, oversized fields fail) and
// lenient about content peers may get wrong: a peer entry with an unreadable id is dropped, an
// unreadable address is skipped. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peer_id.h"

namespace kad {

using Bytes = std::vector<uint8_t>;
using base::Error;
using base::Result;

inline const Error ErrMalformedMessage = Error::sentinel("malformed dht message");

enum class MessageType : int32_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,
};

enum class ConnectionType : int32_t {
  NotConnected = 0,
  Connected = 1,
  CanConnect = 2,
  CannotConnect = 3,
};

struct Record {
  Bytes key;
  Bytes value;
  std::string timeReceived;  // RFC 3339 text, set by the node that stored it
  bool operator==(const Record&) const = default;
};

struct PeerInfo {
  mf::PeerId id;
  std::vector<mf::Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;
  bool operator==(const PeerInfo&) const = default;
};

struct Message {
  MessageType type = MessageType::Ping;
  int32_t clusterLevelRaw = 0;
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closerPeers;
  std::vector<PeerInfo> providerPeers;
  bool operator==(const Message&) const = default;
};

// Limits applied while decoding: a peer cannot make us hold more than this per message.
inline constexpr size_t kMaxPeersPerMessage = 256;
inline constexpr size_t kMaxAddrsPerPeer = 32;

Bytes encodeMessage(const Message& m);
Result<Message> decodeMessage(std::span<const uint8_t> data);

// The length prefix followed by the encoded message.
Bytes frameMessage(const Message& m);

}  // namespace kad
