// DHT message parser: no crash, bounded output, and whatever is accepted re-encodes to bytes that
// decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "lib/kad/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = kad::decodeMessage({data, size});
  if (!m) return 0;
  if (m->closerPeers.size() > kad::kMaxPeersPerMessage || m->providerPeers.size() > kad::kMaxPeersPerMessage) std::abort();
  auto again = kad::decodeMessage(kad::encodeMessage(*m));
  if (!again || *again != *m) std::abort();
  return 0;
}
