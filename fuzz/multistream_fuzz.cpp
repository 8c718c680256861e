// multistream-select message framing from a peer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/libp2p/multistream/codec.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto m = p2p::multistream::decode(in);
    if (!m || !*m) break;
    if ((*m)->first.size() > p2p::multistream::kMaxMessage) __builtin_trap();
    // Re-encoding gives back the text (lengths may have had a longer varint form on the wire).
    auto again = p2p::multistream::decode(p2p::multistream::encode((*m)->first));
    if (!again || !*again || (*again)->first != (*m)->first) __builtin_trap();
    in = in.subspan((*m)->second);
  }
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto hello = p2p::multistream::encode("/multistream/1.0.0");
  auto proto = p2p::multistream::encode("/yamux/1.0.0");
  hello.insert(hello.end(), proto.begin(), proto.end());
  return {{"hello-and-protocol", hello}, {"na", p2p::multistream::encode("na")}};
}
