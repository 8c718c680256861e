// The address ranges that neither peer-to-peer plane dials, accepts or announces: private,
// loopback, link-local, shared, documentation and other reserved ranges, as multiaddress ranges
// ("/ip4/10.0.0.0/ipcidr/8").
//
// The test-only setting TOLM_ALLOW_LOCAL_ADDRESSES=1 leaves the two loopback ranges out, so that
// agents on one machine reach each other over 127.0.0.1; nothing else changes. Thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::config {

// All 18 ranges, in this order.
inline constexpr std::array<std::string_view, 18> kNoAnnounceAddressRanges = {
    "/ip4/127.0.0.1/ipcidr/8",    "/ip4/10.0.0.0/ipcidr/8",      "/ip4/100.64.0.0/ipcidr/10",
    "/ip4/169.254.0.0/ipcidr/16", "/ip4/172.16.0.0/ipcidr/12",   "/ip4/192.0.0.0/ipcidr/24",
    "/ip4/192.0.2.0/ipcidr/24",   "/ip4/192.168.0.0/ipcidr/16",  "/ip4/198.18.0.0/ipcidr/15",
    "/ip4/198.51.100.0/ipcidr/24", "/ip4/203.0.113.0/ipcidr/24", "/ip4/240.0.0.0/ipcidr/4",
    "/ip6/::1/ipcidr/128",        "/ip6/100::/ipcidr/64",        "/ip6/2001:2::/ipcidr/48",
    "/ip6/2001:db8::/ipcidr/32",  "/ip6/fc00::/ipcidr/7",        "/ip6/fe80::/ipcidr/10",
};

// The two loopback ranges among them.
inline constexpr std::array<std::string_view, 2> kLoopbackRanges = {"/ip4/127.0.0.1/ipcidr/8", "/ip6/::1/ipcidr/128"};

// True when TOLM_ALLOW_LOCAL_ADDRESSES is "1" (read at each call).
bool allowLocalAddresses();

// The ranges the planes use: all 18, in order, or without the loopback ranges when
// allowLocalAddresses() is true.
std::vector<std::string> NoAnnounceAddressRanges();

}  // namespace tolm::config
