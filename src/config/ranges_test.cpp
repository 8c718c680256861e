/*
 * Checks the full range list by size, position and parsing, then how the environment setting
 * changes it. A scope guard sets or clears the variable before each list is built. The environment
 * belongs to the whole process, so these tests must not run beside other threads that read it.
 */
#include "src/config/ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "lib/multiformats/ipnet.h"

namespace tolm::config {
namespace {

// On scope exit the variable is cleared, not put back to an earlier value.
class LocalAddressesSetting {
 public:
  explicit LocalAddressesSetting(const char* value) {
    if (value) setenv("TOLM_ALLOW_LOCAL_ADDRESSES", value, 1);
    else unsetenv("TOLM_ALLOW_LOCAL_ADDRESSES");
  }
  ~LocalAddressesSetting() { unsetenv("TOLM_ALLOW_LOCAL_ADDRESSES"); }
};

TEST(Ranges, EighteenRangesThatParseAsNetworks) {
  LocalAddressesSetting unset(nullptr);
  auto ranges = NoAnnounceAddressRanges();
  ASSERT_EQ(ranges.size(), 18u);
  EXPECT_EQ(ranges.front(), "/ip4/127.0.0.1/ipcidr/8");
  EXPECT_EQ(ranges[7], "/ip4/192.168.0.0/ipcidr/16");
  EXPECT_EQ(ranges.back(), "/ip6/fe80::/ipcidr/10");
  for (const auto& r : ranges) {
    SCOPED_TRACE(r);
    auto ma = mf::Multiaddr::parse(r);
    ASSERT_TRUE(ma) << ma.error().text();
    EXPECT_TRUE(mf::IpNet::fromMultiaddr(*ma));
  }
}

TEST(Ranges, OnlyTheExactSettingLeavesLoopbackOut) {
  struct Case {
    const char* value;
    size_t count;
  };
  // A null pointer means unset, while "" sets an empty value. Only "1" drops the two loopback
  // entries: 18 - 2 = 16.
  const Case cases[] = {{nullptr, 18}, {"0", 18}, {"true", 18}, {"", 18}, {"1", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    LocalAddressesSetting setting(c.value);
    auto ranges = NoAnnounceAddressRanges();
    EXPECT_EQ(ranges.size(), c.count);
    const bool loopback = std::find(ranges.begin(), ranges.end(), "/ip4/127.0.0.1/ipcidr/8") != ranges.end() ||
                          std::find(ranges.begin(), ranges.end(), "/ip6/::1/ipcidr/128") != ranges.end();
    EXPECT_EQ(loopback, c.count == 18);
    if (c.count == 16) {
      EXPECT_EQ(ranges.front(), "/ip4/10.0.0.0/ipcidr/8");
    }
  }
}

}  // namespace
}  // namespace tolm::config
