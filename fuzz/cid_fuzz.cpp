// CID, peer id and multibase parsers: no crash, and whatever is accepted round-trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/multiformats/cid.h"
#include "lib/multiformats/multibase.h"
#include "lib/multiformats/peer_id.h"
#include "lib/multiformats/multihash.h"
#include "fuzz/fuzz.h"

namespace {

// Sends an accepted CID through its binary form and then its text form, and aborts unless each
// gives back an equal CID. A refused parse counts as a failure too, and is tested first because
// the result may not be dereferenced then.
void checkCid(const mf::Cid& c) {
  auto fromBytes = mf::Cid::fromBytes(c.bytes());
  if (!fromBytes || *fromBytes != c) std::abort();
  auto fromText = mf::Cid::parse(c.toString());
  if (!fromText || *fromText != c) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = mf::Cid::parse(text)) checkCid(*c);
  if (auto c = mf::Cid::fromBytes({data, size})) checkCid(*c);
  // The parsed ids are compared, not the texts, so input spelled differently from toBase58()
  // passes as long as both name the same id.
  if (auto id = mf::PeerId::parse(text)) {
    auto back = mf::PeerId::parse(id->toBase58());
    if (!back || *back != *id) std::abort();
    (void)id->extractPublicKey();
  }
  if (auto d = mf::multibaseDecodeWithBase(text)) {
    // Encodes with the base the decoder found.
    auto again = mf::multibaseDecode(mf::multibaseEncode(d->base, d->data));
    if (!again || *again != d->data) std::abort();
  }
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto hash = mf::Multihash::sha2_256(bytesOf("seed"));
  auto v0 = mf::Cid::v0(hash).value();
  auto v1 = mf::Cid::v1(mf::codec::kRaw, hash);
  // The v1 CID goes in as text and as bytes, so both CID parsers start from input they accept.
  return {{"cid-v0-text", bytesOf(v0.toString())},
          {"cid-v1-text", bytesOf(v1.toString())},
          {"cid-v1-bytes", v1.bytes()},
          {"peer-id", bytesOf(mf::PeerId::fromPublicKey(bytesOf("key")).toBase58())}};
}
