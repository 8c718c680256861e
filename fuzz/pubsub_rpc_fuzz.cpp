// Pub-sub RPC frames as peers send them: decoding never crashes, and an accepted frame encodes
// to bytes that decode to the same frame.
#include <cstdint>
#include <cstdlib>

#include "lib/pubsub/wire.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rpc = pubsub::decodeRpc(std::span<const uint8_t>(data, size), 2000);
  if (!rpc) return 0;
  auto bytes = pubsub::encodeRpc(*rpc);
  auto again = pubsub::decodeRpc(bytes, 2000);
  if (!again || pubsub::encodeRpc(*again) != bytes) std::abort();
  for (const auto& m : rpc->publish) (void)pubsub::signedBytes(m);
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  pubsub::Rpc rpc;
  rpc.subscriptions.push_back({.subscribe = true, .topic = "metrics"});
  pubsub::Message m;
  m.from = bytesOf("from");
  m.data = bytesOf("data");
  m.seqno = bytesOf("12345678");
  m.topic = "metrics";
  rpc.publish.push_back(m);
  return {{"subscribe-publish", pubsub::encodeRpc(rpc)}};
}
