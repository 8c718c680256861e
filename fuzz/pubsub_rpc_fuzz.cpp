// Pub-sub RPC frames as peers send them: decoding never crashes, and an accepted frame encodes
// to bytes that decode to the same frame.
#include <cstdint>
#include <cstdlib>

#include "lib/pubsub/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rpc = pubsub::decodeRpc(std::span<const uint8_t>(data, size), 2000);
  if (!rpc) return 0;
  auto bytes = pubsub::encodeRpc(*rpc);
  auto again = pubsub::decodeRpc(bytes, 2000);
  if (!again || pubsub::encodeRpc(*again) != bytes) std::abort();
  for (const auto& m : rpc->publish) (void)pubsub::signedBytes(m);
  return 0;
}
