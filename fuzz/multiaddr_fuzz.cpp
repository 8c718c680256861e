// Multiaddress text and binary parsers: no crash, and every accepted address writes itself out
// as text that parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/multiformats/ipnet.h"
#include "lib/multiformats/multiaddr.h"
#include "fuzz/fuzz.h"

namespace {

void checkRoundTrip(const mf::Multiaddr& m) {
  const std::string text = m.toString();
  auto again = mf::Multiaddr::parse(text);
  if (!again || again->bytes() != m.bytes()) std::abort();
  auto fromBinary = mf::Multiaddr::fromBytes(m.bytes());
  if (!fromBinary || *fromBinary != m) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = mf::Multiaddr::parse(text)) {
    checkRoundTrip(*m);
    (void)mf::splitPeerId(*m);
    (void)mf::leadingIp(*m);
    (void)mf::IpNet::fromMultiaddr(*m);
  }
  if (auto m = mf::Multiaddr::fromBytes({data, size})) {
    // Binary input may hold paths the text form normalises ("/unix/a/"), so only the parts
    // and the text writer are exercised here.
    for (const auto& c : m->components()) (void)c.value();
    (void)m->toString();
    (void)m->decapsulateCode(mf::proto::kP2p);
  }
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto tcp = mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value();
  return {{"ip4-tcp-text", bytesOf(tcp.toString())},
          {"ip6-udp-quic", bytesOf("/ip6/::1/udp/4001/quic-v1")},
          {"dns-tcp-bytes", mf::Multiaddr::parse("/dns4/example.com/tcp/443").value().bytes()},
          {"ip4-tcp-bytes", tcp.bytes()}};
}
