// A plain user node in a temporary home of its own, for the black-box tests that drive one through
// its REST socket: devnet::UserNode whose start and restart fail the running test when the node
// does not come up READY. Header only: the including test target links the devnet library and
// lib/base/testing.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/base/testing/files.h"
#include "tests/devnet/user_node.h"

namespace devnet {

namespace detail {
// Constructed before (and destroyed after) the node that lives in it.
struct TempHome {
  explicit TempHome(const std::string& prefix) : dir_(prefix) {}
  base::testing::TempDir dir_;
};
}  // namespace detail

class TestUserNode : private detail::TempHome, public UserNode {
 public:
  explicit TestUserNode(const Devnet& net, const std::string& homePrefix = "tolm-devnet-user")
      : detail::TempHome(homePrefix), UserNode(net, dir_.path()) {}

  // Starts the agent and waits (5 minutes at most) for its storage status to be "READY".
  void start() {
    auto started = UserNode::start();
    ASSERT_TRUE(started) << started.error().text() << (agent() ? agent()->stdoutText() : std::string());
  }
  // Stops the agent and starts it again on the same home.
  void restart() {
    auto started = UserNode::restart();
    ASSERT_TRUE(started) << started.error().text();
  }
};

}  // namespace devnet
