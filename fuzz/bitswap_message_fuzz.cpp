// Bitswap messages from peers: decoding must never crash, and what decodes must encode and
// decode again to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/ipfs/bitswap/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = ipfs::bitswap::decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto again = ipfs::bitswap::decode(ipfs::bitswap::encode(*m));
  if (!again || again->wants != m->wants || again->presences != m->presences ||
      again->blocks.size() != m->blocks.size()) {
    std::abort();
  }
  for (size_t i = 0; i < m->blocks.size(); ++i) {
    if (!(again->blocks[i].cid() == m->blocks[i].cid()) || again->blocks[i].data() != m->blocks[i].data()) std::abort();
  }
  return 0;
}
