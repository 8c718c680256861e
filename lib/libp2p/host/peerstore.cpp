/*
 * Keeps one record per peer in a map behind a single mutex, held during each access to the map.
 * The setters reach a record through operator[], so the first write of whatever kind creates the
 * peer's entry with its other fields empty. The getters use find instead, so asking about an
 * unknown peer gives an empty result and adds nothing.
 */
#include "lib/libp2p/host/peerstore.h"

#include <algorithm>

namespace p2p {

void PeerStore::addAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs) {
  std::lock_guard l(mu_);
  auto& v = peers_[p].addrs;
  for (auto& a : addrs) {
    if (std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
  }
  // Drops from the front, where the earliest added addresses sit: 60 stored plus 10 new ones makes
  // 70, so the first 6 go. An address that was already present keeps its old place and is not
  // renewed by being added again.
  if (v.size() > kMaxAddrs) v.erase(v.begin(), v.begin() + long(v.size() - kMaxAddrs));
}

void PeerStore::setAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs) {
  std::lock_guard l(mu_);
  auto& v = peers_[p].addrs;
  v.clear();
  for (auto& a : addrs) {
    // Here the first kMaxAddrs distinct addresses win and later ones are ignored, the reverse of
    // addAddrs.
    if (v.size() < kMaxAddrs && std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
  }
}

std::vector<mf::Multiaddr> PeerStore::addrs(const mf::PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? std::vector<mf::Multiaddr>{} : it->second.addrs;
}

void PeerStore::setProtocols(const mf::PeerId& p, std::vector<std::string> protocols) {
  // Keeps the first kMaxProtocols entries in the caller's order.
  if (protocols.size() > kMaxProtocols) protocols.resize(kMaxProtocols);
  std::lock_guard l(mu_);
  peers_[p].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::protocols(const mf::PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

bool PeerStore::supportsProtocol(const mf::PeerId& p, std::string_view protocol) const {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return false;
  return std::find(it->second.protocols.begin(), it->second.protocols.end(), protocol) != it->second.protocols.end();
}

void PeerStore::setPublicKey(const mf::PeerId& p, const crypto::PublicKey& k) {
  std::lock_guard l(mu_);
  peers_[p].publicKey = k;
}

std::optional<crypto::PublicKey> PeerStore::publicKey(const mf::PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  return it->second.publicKey;
}

void PeerStore::setAgent(const mf::PeerId& p, std::string agentVersion, std::string protocolVersion) {
  std::lock_guard l(mu_);
  auto& e = peers_[p];
  e.agentVersion = std::move(agentVersion);
  e.protocolVersion = std::move(protocolVersion);
}

void PeerStore::recordLatency(const mf::PeerId& p, std::chrono::nanoseconds rtt) {
  std::lock_guard l(mu_);
  auto& e = peers_[p];
  // The first sample is taken whole, as there is no average to blend it into. After that, a stored
  // 100 ms and a new 200 ms give 110 ms.
  if (!e.latency) {
    e.latency = rtt;
  } else {
    e.latency = std::chrono::nanoseconds(int64_t(0.9 * double(e.latency->count()) + 0.1 * double(rtt.count())));
  }
}

std::optional<std::chrono::nanoseconds> PeerStore::latency(const mf::PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  return it->second.latency;
}

bool PeerStore::takeRecordSeq(const mf::PeerId& p, uint64_t seq) {
  std::lock_guard l(mu_);
  auto& e = peers_[p];
  // A stored 0 means no record was taken yet, so a first record numbered 0 passes. Once 5 is
  // stored, 4 and 5 are refused and 6 is taken.
  if (seq <= e.recordSeq && e.recordSeq != 0) return false;
  e.recordSeq = seq;
  return true;
}

std::optional<PeerRecordInfo> PeerStore::info(const mf::PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  // Copied under one lock, so the fields belong together, which separate getter calls cannot
  // promise.
  return it->second;
}

std::vector<mf::PeerId> PeerStore::peers() const {
  std::lock_guard l(mu_);
  std::vector<mf::PeerId> out;
  for (auto& [p, _] : peers_) out.push_back(p);
  return out;
}

void PeerStore::remove(const mf::PeerId& p) {
  std::lock_guard l(mu_);
  // Erases recordSeq too, so takeRecordSeq starts afresh for this peer.
  peers_.erase(p);
}

}  // namespace p2p
