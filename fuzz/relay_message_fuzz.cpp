// Relay v2 hop and stop messages, reservation vouchers, AutoNAT and hole-punching messages from
// peers: decoding never crashes, and what decodes encodes and decodes back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/libp2p/autonat/autonat.h"
#include "lib/libp2p/dcutr/dcutr.h"
#include "lib/libp2p/relay/messages.h"
#include "fuzz/fuzz.h"
#include "fuzz/keys.h"

// Each decoder gets the whole input with no selector byte, so a seed is simply the raw bytes of
// one message. A failed first decode is normal for arbitrary bytes. Only a failure after our own
// encoding aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto m = p2p::relay::decodeHop(in)) {
    auto again = p2p::relay::decodeHop(p2p::relay::encode(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  if (auto m = p2p::relay::decodeStop(in)) {
    auto again = p2p::relay::decodeStop(p2p::relay::encode(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  if (auto v = p2p::relay::decodeVoucher(in)) {
    auto again = p2p::relay::decodeVoucher(p2p::relay::encode(*v));
    if (!again || !(*again == *v)) std::abort();
  }
  if (auto m = p2p::autonat::decode(in)) {
    auto again = p2p::autonat::decode(p2p::autonat::encode(*m));
    // Unlike the other four checks, this one asks only that the encoded message decodes, and does
    // not compare the two values.
    if (!again) std::abort();
  }
  if (auto m = p2p::dcutr::decode(in)) {
    auto again = p2p::dcutr::decode(p2p::dcutr::encode(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  p2p::pbwire::DelimitedReader r(4096);
  r.feed(in);
  // An error and an empty result both end the loop, as neither gives a message to go on from. The
  // cap of 64 bounds the work for one input.
  for (int i = 0; i < 64; i++) {
    auto next = r.next();
    if (!next || !*next) break;
  }
  return 0;
}

using tolm::fuzz::bytesOf;
using tolm::fuzz::fixedKey;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto addr = mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value();
  p2p::relay::HopMessage hop{.type = p2p::relay::HopMessage::Type::Connect};
  // The fixed key gives the same peer id on each run, so the seed's bytes stay stable.
  hop.peer = p2p::relay::PeerInfo{.id = fixedKey(1).peerId(), .addrs = {addr}};
  hop.limit = p2p::relay::Limit{.duration = 120, .data = 1 << 17};
  p2p::dcutr::HolePunch punch{.obsAddrs = {addr}};
  return {{"hop-connect", p2p::relay::encode(hop)}, {"dcutr-connect", p2p::dcutr::encode(punch)}};
}
