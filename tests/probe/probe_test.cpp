/*
 * Checks the flag parser, the mode and the swarm key reader without starting a host. The flag
 * tests build an argument vector through parseAll(), which mimics main(), and errorOf() turns a
 * thrown error into its text, so refusals can be compared in a table. Key files are written to a
 * temporary directory and read back.
 */
#include "tests/probe/probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "lib/base/testing/files.h"

namespace probe {
namespace {

// Parses `args` (argv[0] is the program) from index 1.
void parseAll(const Flags& f, std::vector<std::string> args) {
  args.insert(args.begin(), "probe");
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so they are taken after the insert, which may
  // move the strings.
  for (auto& a : args) argv.push_back(a.data());
  f.parse(int(argv.size()), argv.data(), 1);
}

std::string errorOf(const Flags& f, std::vector<std::string> args) {
  try {
    parseAll(f, std::move(args));
  } catch (const std::exception& e) {
    return e.what();
  }
  // Empty text stands for "parsed without an error".
  return "";
}

TEST(Flags, StoresValuesInOrderAndRunsCallbacks) {
  std::string key, target;
  std::vector<std::string> listen, order;
  int ping = 0;
  size_t echo = 0;
  bool reset = false;
  Flags f;
  f.text("--swarm-key", key)
      .list("--listen", listen)
      .integer("--ping", ping)
      .size("--echo", echo)
      .flag("--reset", reset)
      .value("--put", [&](const std::string& v) { order.push_back("put " + v); })
      .action("--bootstrap", [&] { order.push_back("bootstrap"); })
      .target(target);
  // The bare target comes first and the flags are mixed, so neither place nor registration order
  // may matter; "--listen" comes twice to show that values add up.
  parseAll(f, {"/ip4/1.2.3.4/tcp/1", "--listen", "a", "--put", "k=v", "--swarm-key", "F", "--bootstrap", "--listen", "b",
               "--ping", "3", "--echo", "4096", "--reset"});
  EXPECT_EQ(key, "F");
  EXPECT_EQ(target, "/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(listen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(order, (std::vector<std::string>{"put k=v", "bootstrap"}));
  EXPECT_EQ(ping, 3);
  EXPECT_EQ(echo, 4096u);
  EXPECT_TRUE(reset);
}

TEST(Flags, RefusesWhatItDoesNotKnow) {
  std::string target;
  std::vector<std::string> targets;
  int n = 0;
  Flags one;
  one.integer("--n", n).target(target);
  Flags many;
  many.targets(targets);
  Flags none;
  struct Case {
    const Flags* flags;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {&one, {"--n"}, "missing value for --n"},
      {&one, {"--m", "1"}, "unknown argument --m"},
      {&one, {"a", "b"}, "unknown argument b"},
      {&none, {"a"}, "unknown argument a"},
      {&many, {"--x"}, "unknown argument --x"},
  };
  for (const auto& c : cases) {
    // A target left from the previous case would make the next bare argument a second one and
    // change the error.
    target.clear();
    EXPECT_EQ(errorOf(*c.flags, c.args), c.error) << c.args[0];
  }
  // No earlier case stored anything in `targets`: "--x" was refused before the handler ran.
  EXPECT_EQ(errorOf(many, {"a", "b", "c"}), "");
  EXPECT_EQ(targets, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Probe, ModeAndSwarmKeyErrorsAreClear) {
  std::string prog = "p";
  char* argv[] = {prog.data()};
  try {
    mode(1, argv, "x-probe");
    ADD_FAILURE() << "no mode accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "usage: x-probe listen|dial ...");
  }
  EXPECT_THROW(readSwarmKey("/nonexistent/swarm.key"), std::runtime_error);

  base::testing::TempDir dir("tolm-probe");
  // "zz" is not hexadecimal, so the header lines are right and the key itself fails to parse.
  std::ofstream(dir / "bad.key") << "/key/swarm/psk/1.0.0/\n/base16/\nzz\n";
  EXPECT_THROW(readSwarmKey(dir / "bad.key"), std::runtime_error);
  std::ofstream(dir / "good.key") << "/key/swarm/psk/1.0.0/\n/base16/\n" << std::string(64, 'a') << "\n";
  // 64 characters 'a' are 32 bytes, each 0xaa.
  EXPECT_EQ(readSwarmKey(dir / "good.key")[0], 0xaa);
}

}  // namespace
}  // namespace probe
