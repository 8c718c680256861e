// The pub-sub RPC message of floodsub and gossipsub (protobuf), written and read by hand:
//   RPC { repeated SubOpts subscriptions = 1; repeated Message publish = 2; ControlMessage control = 3; }
//   SubOpts { bool subscribe = 1; string topicid = 2; }
//   Message { bytes from = 1; bytes data = 2; bytes seqno = 3; string topic = 4; bytes signature = 5; bytes key = 6; }
//   ControlMessage { repeated ControlIHave ihave = 1; repeated ControlIWant iwant = 2;
//                    repeated ControlGraft graft = 3; repeated ControlPrune prune = 4; }
//   ControlIHave { string topicID = 1; repeated bytes messageIDs = 2; }
//   ControlIWant { repeated bytes messageIDs = 1; }
//   ControlGraft { string topicID = 1; }
//   ControlPrune { string topicID = 1; repeated PeerInfo peers = 2; uint64 backoff = 3; }
//   PeerInfo { bytes peerID = 1; bytes signedPeerRecord = 2; }
// Fields are written in number order, present optional fields only, so signatures over a message
// re-encoded here match the sender's bytes. Unknown fields are skipped when reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace pubsub {

using Bytes = std::vector<uint8_t>;
using base::Error;
using base::Result;

inline const Error ErrMalformedRpc = Error::sentinel("pubsub: malformed rpc");

struct SubOpts {
  std::optional<bool> subscribe;
  std::optional<std::string> topic;
};

struct Message {
  std::optional<Bytes> from, data, seqno;
  std::optional<std::string> topic;
  std::optional<Bytes> signature, key;
};

struct ControlIHave {
  std::string topic;
  std::vector<Bytes> messageIds;
};
struct ControlIWant {
  std::vector<Bytes> messageIds;
};
struct ControlGraft {
  std::string topic;
};
struct PeerInfo {
  std::optional<Bytes> peerId, signedPeerRecord;
};
struct ControlPrune {
  std::string topic;
  std::vector<PeerInfo> peers;
  std::optional<uint64_t> backoff;  // seconds
};
struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  std::optional<ControlMessage> control;
  bool empty() const { return subscriptions.empty() && publish.empty() && (!control || control->empty()); }
};

Bytes encodeMessage(const Message& m);
Bytes encodeRpc(const Rpc& rpc);
// Bounded by `maxItems`: more subscriptions, messages, control entries or ids than that in
// one RPC are refused as malformed.
Result<Rpc> decodeRpc(std::span<const uint8_t> bytes, size_t maxItems = 20000);

// What a message's signature covers: "libp2p-pubsub:" and the message without signature and key.
Bytes signedBytes(const Message& m);

}  // namespace pubsub
