// DHT message parser: no crash, bounded output, and whatever is accepted re-encodes to bytes that
// decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "lib/kad/message.h"
#include "fuzz/fuzz.h"
#include "fuzz/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = kad::decodeMessage({data, size});
  if (!m) return 0;
  // The limit holds for each list on its own, so a message may carry up to twice that many peers
  // in total.
  if (m->closerPeers.size() > kad::kMaxPeersPerMessage || m->providerPeers.size() > kad::kMaxPeersPerMessage) std::abort();
  auto again = kad::decodeMessage(kad::encodeMessage(*m));
  // Messages are compared, not bytes, so an input that encodes the same message differently from
  // encodeMessage still passes.
  if (!again || *again != *m) std::abort();
  return 0;
}

using tolm::fuzz::bytesOf;
using tolm::fuzz::fixedKey;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  // The two seeds cover different parts of the format: this one a peer with its address and
  // connection state, the other a nested record whose key repeats the message's.
  kad::Message find{.type = kad::MessageType::FindNode, .key = bytesOf("key")};
  find.closerPeers.push_back({.id = fixedKey(1).peerId(),
                              .addrs = {mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value()},
                              .connection = kad::ConnectionType::Connected});
  kad::Message put{.type = kad::MessageType::PutValue, .key = bytesOf("/tolm/k")};
  put.record = kad::Record{.key = bytesOf("/tolm/k"), .value = bytesOf("v"), .timeReceived = "2024-01-02T03:04:05Z"};
  return {{"find-node", kad::encodeMessage(find)}, {"put-value", kad::encodeMessage(put)}};
}
