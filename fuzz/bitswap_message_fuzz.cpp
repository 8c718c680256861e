// Bitswap messages from peers: decoding must never crash, and what decodes must encode and
// decode again to the same content.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/ipfs/bitswap/message.h"
#include "fuzz/fuzz.h"

// Decodes the input as a message, encodes that and decodes it again, then aborts, so that the
// fuzzer records a crash, when the wants, presences or blocks differ. Input that the first decode
// refuses is an ordinary outcome and ends the run with 0. The seeds give the fuzzer well-formed
// messages to mutate, one in the default encoding and one in Version::V100.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = ipfs::bitswap::decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto again = ipfs::bitswap::decode(ipfs::bitswap::encode(*m));
  if (!again || again->wants != m->wants || again->presences != m->presences ||
      again->blocks.size() != m->blocks.size()) {
    std::abort();
  }
  // The size comparison above keeps again->blocks[i] in range. Order counts: block i must come
  // back as block i.
  for (size_t i = 0; i < m->blocks.size(); ++i) {
    if (!(again->blocks[i].cid() == m->blocks[i].cid()) || !std::ranges::equal(again->blocks[i].data(), m->blocks[i].data())) std::abort();
  }
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto block = ipfs::Block::raw(bytesOf("block"));
  ipfs::bitswap::Message m;
  m.full = true;
  m.wants.push_back({.cid = block.cid(), .priority = 3, .wantType = ipfs::bitswap::WantType::Have, .sendDontHave = true});
  m.wants.push_back({.cid = block.cid(), .cancel = true});
  m.presences.push_back({.cid = block.cid(), .type = ipfs::bitswap::PresenceType::DontHave});
  m.blocks.push_back(block);
  m.pendingBytes = 10;
  ipfs::bitswap::Message old;
  old.blocks.push_back(block);
  return {{"wants-blocks-presences", ipfs::bitswap::encode(m)},
          {"v100-block", ipfs::bitswap::encode(old, ipfs::bitswap::Version::V100)}};
}
