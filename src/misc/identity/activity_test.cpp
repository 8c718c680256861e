/*
 * Walks the shared activity set through repeated, overlapping and unknown names, leaving it empty
 * again.
 */
#include "src/misc/identity/activity.h"

#include <gtest/gtest.h>

namespace tolm::misc {
namespace {

TEST(Activity, SetSemantics) {
  EXPECT_EQ(GetActivityStatus(), "IDLE");
  StartActivity("t1");
  StartActivity("t1");
  // One completion ends both starts of the same name.
  CompleteActivity("t1");
  EXPECT_EQ(GetActivityStatus(), "IDLE");
  StartActivity("a");
  StartActivity("b");
  CompleteActivity("a");
  EXPECT_EQ(GetActivityStatus(), "BUSY");
  CompleteActivity("b");
  CompleteActivity("never-started");
  EXPECT_EQ(GetActivityStatus(), "IDLE");
}

}  // namespace
}  // namespace tolm::misc
