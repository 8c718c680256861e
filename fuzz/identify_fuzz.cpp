// Identify messages and the signed peer records inside them, as a peer sends them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/libp2p/identify/message.h"
#include "lib/libp2p/record/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = p2p::identify::Message::decode(in);
  if (m && m->signedPeerRecord) (void)p2p::consumePeerRecord(*m->signedPeerRecord);
  (void)p2p::consumePeerRecord(in);
  (void)p2p::PeerRecord::decode(in);
  return 0;
}
