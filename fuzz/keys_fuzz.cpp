// Key records as peers send them (identify, Noise, signed records): decoding never crashes, and
// an accepted public key marshals back to a record that decodes to the same key.
#include <cstdint>
#include <cstdlib>

#include "lib/libp2p/crypto/keys.h"
#include "fuzz/fuzz.h"
#include "fuzz/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto key = p2p::crypto::PublicKey::unmarshal(in)) {
    auto again = p2p::crypto::PublicKey::unmarshal(key->marshal());
    if (!again || *again != *key) std::abort();
    static constexpr uint8_t kMessage[] = {'m'};
    (void)key->verify(kMessage, in.subspan(size / 2));
    (void)key->peerId();
  }
  (void)p2p::crypto::PrivateKey::unmarshal(in);
  return 0;
}

using tolm::fuzz::bytesOf;
using tolm::fuzz::fixedKey;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto key = fixedKey(1);
  return {{"ed25519-public", key.publicKey().marshal()}, {"ed25519-private", key.marshal()}};
}
