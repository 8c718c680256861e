// The kind of NAT in front of the host, learned from the addresses peers say they see us at
// (identify's observed address). Per transport (TCP, UDP), the detector keeps the latest observed
// public address reported by each distinct observer (by the observer's IP). Once at least
// `minObservers` observers have reported, the NAT is "cone" (endpoint-independent mapping) when one
// observed address is reported by at least half of them, else "symmetric". Each change is
// reported with the host event's values: transport 0 UDP, 1 TCP; type 0 unknown, 1 cone,
// 2 symmetric. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lib/multiformats/multiaddr.h"

namespace p2p::autonat {

class NatTypeDetector {
 public:
  using OnChange = std::function<void(int transportProtocol, int natDeviceType)>;
  explicit NatTypeDetector(OnChange onChange, size_t minObservers = 4, size_t maxObservers = 64)
      : onChange_(std::move(onChange)), minObservers_(minObservers), maxObservers_(maxObservers) {}

  // `observed` is what the peer at `observerAddr` reports seeing; private, loopback and relayed
  // observations say nothing about a NAT and are ignored.
  void record(const mf::Multiaddr& observerAddr, const mf::Multiaddr& observed);
  // The current type for transport 0 (UDP) or 1 (TCP).
  int natType(int transportProtocol);

 private:
  struct Table {
    std::map<std::string, std::string> byObserver;  // observer IP -> observed ip:port
    int type = 0;
  };
  OnChange onChange_;
  size_t minObservers_, maxObservers_;
  std::mutex mu_;
  std::map<int, Table> tables_;  // GUARDED_BY(mu_)
};

// True for addresses in loopback, private, link-local, carrier-grade NAT and unique-local ranges.
bool isPrivateAddr(const mf::Multiaddr& a);

}  // namespace p2p::autonat
