// Only the switch and the pure parts are tested: a real gateway search would send packets off
// this machine.
#include "lib/libp2p/natmap/natmap.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace p2p::natmap {
namespace {

// Both calls return on the switch before reaching the lock or a gateway, so this test needs no
// network.
TEST(NatMap, TurnedOffSendsNothingAndRefusesEverything) {
  Options o;
  o.enabled = false;
  NatManager m(o);
  EXPECT_FALSE(m.enabled());
  auto r = m.addMapping("tcp", 4001);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDisabled));
  m.removeAll();
  EXPECT_TRUE(m.mappings().empty());
}

TEST(NatMap, EnvironmentSwitch) {
  ::setenv("TOLM_NAT_PORT_MAPPING", "off", 1);
  EXPECT_FALSE(fromEnvironment(Options{}).enabled);
  ::setenv("TOLM_NAT_PORT_MAPPING", "on", 1);
  EXPECT_TRUE(fromEnvironment(Options{}).enabled);
  ::unsetenv("TOLM_NAT_PORT_MAPPING");
  EXPECT_TRUE(fromEnvironment(Options{}).enabled);
  // With the variable unset, an explicit `enabled = false` must survive: the environment never
  // turns mapping back on.
  Options off;
  off.enabled = false;
  EXPECT_FALSE(fromEnvironment(off).enabled);
}

TEST(NatMap, ExternalAddressOfAMapping) {
  // The public port 40001 must appear, not the internal 4001.
  EXPECT_EQ(externalAddr({"tcp", 4001, 40001, "203.0.114.7", "natpmp"})->toString(), "/ip4/203.0.114.7/tcp/40001");
  // The colons in the address select "/ip6".
  EXPECT_EQ(externalAddr({"udp", 4001, 4001, "2001:4860::1", "upnp"})->toString(), "/ip6/2001:4860::1/udp/4001");
  // A missing address or a zero port is each enough to give no result.
  EXPECT_FALSE(externalAddr({"tcp", 4001, 4001, "", "upnp"}));
  EXPECT_FALSE(externalAddr({"tcp", 4001, 0, "1.2.3.4", "upnp"}));
}

}  // namespace
}  // namespace p2p::natmap
