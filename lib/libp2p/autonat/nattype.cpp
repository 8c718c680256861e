/*
 * Sorts observed addresses into a NAT type per transport. record() filters an observation, stores
 * it under the observer's IP and recounts that transport's table under the lock, then reports a
 * changed type once the lock is released. natType() reads the result under the same lock.
 */
#include "lib/libp2p/autonat/nattype.h"

#include <arpa/inet.h>

#include <algorithm>

namespace p2p::autonat {

bool isPrivateAddr(const mf::Multiaddr& a) {
  auto comps = a.components();
  if (comps.empty()) return false;
  const auto& raw = comps[0].rawValue();
  if (comps[0].code() == mf::proto::kIp4 && raw.size() == 4) {
    const uint8_t b0 = raw[0], b1 = raw[1];
    // The masks cover whole ranges: 172.16 to 172.31 for the high nibble 16, and 100.64 to 100.127
    // for the top bits 64.
    return b0 == 127 || b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168) ||
           (b0 == 169 && b1 == 254) || (b0 == 100 && (b1 & 0xc0) == 64) || b0 == 0;
  }
  if (comps[0].code() == mf::proto::kIp6 && raw.size() == 16) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(raw.begin(), raw.end(), loopback)) return true;
    return (raw[0] & 0xfe) == 0xfc || (raw[0] == 0xfe && (raw[1] & 0xc0) == 0x80);
  }
  return false;
}

void NatTypeDetector::record(const mf::Multiaddr& observerAddr, const mf::Multiaddr& observed) {
  if (observed.hasProtocol(mf::proto::kP2pCircuit) || isPrivateAddr(observed)) return;
  auto comps = observed.components();
  if (comps.size() < 2 || (comps[0].code() != mf::proto::kIp4 && comps[0].code() != mf::proto::kIp6)) return;
  int transport;
  if (comps[1].code() == mf::proto::kTcp) {
    transport = 1;
  } else if (comps[1].code() == mf::proto::kUdp) {
    transport = 0;
  } else {
    return;
  }
  auto oc = observerAddr.components();
  if (oc.empty() || (oc[0].code() != mf::proto::kIp4 && oc[0].code() != mf::proto::kIp6)) return;
  const std::string observer = oc[0].value();
  const std::string seen = comps[0].value() + ":" + comps[1].value();

  int changedTo = -1;
  {
    std::lock_guard lock(mu_);
    auto& t = tables_[transport];
    // A full table turns away new observers but still takes updates from known ones, which bounds
    // its size.
    if (!t.byObserver.contains(observer) && t.byObserver.size() >= maxObservers_) return;
    t.byObserver[observer] = seen;
    int type = 0;
    if (t.byObserver.size() >= minObservers_) {
      std::map<std::string, size_t> counts;
      size_t top = 0;
      for (const auto& [o, s] : t.byObserver) top = std::max(top, ++counts[s]);
      // With four observers, two equal addresses give 2 * 2 >= 4, a cone; four different ones give
      // 2 * 1 < 4, symmetric.
      type = 2 * top >= t.byObserver.size() ? 1 : 2;
    }
    if (type != t.type) {
      t.type = type;
      changedTo = type;
    }
  }
  // Called without the lock, so the callback may call natType() without deadlocking.
  if (changedTo >= 0 && onChange_) onChange_(transport, changedTo);
}

int NatTypeDetector::natType(int transportProtocol) {
  std::lock_guard lock(mu_);
  auto it = tables_.find(transportProtocol);
  return it == tables_.end() ? 0 : it->second.type;
}

}  // namespace p2p::autonat
