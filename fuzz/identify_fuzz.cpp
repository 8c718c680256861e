// Identify messages and the signed peer records inside them, as a peer sends them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/libp2p/identify/message.h"
#include "lib/libp2p/record/record.h"
#include "fuzz/fuzz.h"
#include "fuzz/keys.h"

// Reads the same input three ways, so mutations reach the record parsers without first having to
// form a valid Identify message around them. Results are dropped: a rejected input is a normal
// outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = p2p::identify::Message::decode(in);
  // The record is an optional field, so its presence is checked before the dereference.
  if (m && m->signedPeerRecord) (void)p2p::consumePeerRecord(*m->signedPeerRecord);
  (void)p2p::consumePeerRecord(in);
  (void)p2p::PeerRecord::decode(in);
  return 0;
}

using tolm::fuzz::bytesOf;
using tolm::fuzz::fixedKey;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto key = fixedKey(1);
  p2p::identify::Message m;
  m.publicKey = key.publicKey().marshal();
  m.listenAddrs = {mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value().bytes()};
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/kad/1.0.0"};
  m.agentVersion = "agent/1";
  return {{"identify", m.encode()}};
}
