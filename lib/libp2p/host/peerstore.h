// What the host knows of other peers: addresses, public keys, protocols, agent versions and a
// moving average of ping latency. Thread-safe; entries are copied out. Address lists are bounded
// per peer (kMaxAddrs, newest kept) so a peer cannot grow them without end.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/crypto/keys.h"
#include "lib/multiformats/multiaddr.h"

namespace p2p {

struct PeerRecordInfo {
  std::vector<mf::Multiaddr> addrs;
  std::vector<std::string> protocols;
  std::optional<crypto::PublicKey> publicKey;
  std::string agentVersion, protocolVersion;
  std::optional<std::chrono::nanoseconds> latency;
  uint64_t recordSeq = 0;  // of the last signed peer record taken
};

class PeerStore {
 public:
  static constexpr size_t kMaxAddrs = 64;
  static constexpr size_t kMaxProtocols = 256;

  void addAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs);
  void setAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs);
  std::vector<mf::Multiaddr> addrs(const mf::PeerId& p) const;
  void setProtocols(const mf::PeerId& p, std::vector<std::string> protocols);
  std::vector<std::string> protocols(const mf::PeerId& p) const;
  bool supportsProtocol(const mf::PeerId& p, std::string_view protocol) const;
  void setPublicKey(const mf::PeerId& p, const crypto::PublicKey& k);
  std::optional<crypto::PublicKey> publicKey(const mf::PeerId& p) const;
  void setAgent(const mf::PeerId& p, std::string agentVersion, std::string protocolVersion);
  // Folds a new round trip into the peer's moving average (weight 0.1 for the new sample).
  void recordLatency(const mf::PeerId& p, std::chrono::nanoseconds rtt);
  std::optional<std::chrono::nanoseconds> latency(const mf::PeerId& p) const;
  // Accepts a signed record's sequence number once: true when newer than the last one taken.
  bool takeRecordSeq(const mf::PeerId& p, uint64_t seq);
  std::optional<PeerRecordInfo> info(const mf::PeerId& p) const;
  // Every known peer, in id order.
  std::vector<mf::PeerId> peers() const;
  void remove(const mf::PeerId& p);

 private:
  mutable std::mutex mu_;
  std::map<mf::PeerId, PeerRecordInfo> peers_;
};

}  // namespace p2p
