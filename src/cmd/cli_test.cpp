// The command tree as a user sees it: the built program run with a temporary HOME.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "lib/base/testing/files.h"
#include "lib/multiformats/multiaddr.h"
#include "src/config/config.h"
#include "src/config/keys.h"

namespace tolm::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that does not exist gives an empty string, not an error. The polling helpers rely on
// this, as they may read before the program has created its output file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `status` is the exit code, or 128 plus the signal number when a signal ended the program.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Each case gets a fresh HOME and runs the real binary in a child process. A test either calls
// run, or calls start, waits for some state and then calls finish. Runs in one case share the
// HOME, so a configuration written by one is seen by the next, but they also share the two output
// files and must follow one another.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("tolm-cli-test");
    home_ = tmp_->path().string();
  }
  void TearDown() override { tmp_.reset(); }

  std::string tolmPath() const { return home_ + "/.tolm"; }
  std::string configPath() const { return tolmPath() + "/config.yaml"; }

  // Starts the program with `args`; its output goes to files in the temporary HOME.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // The names are the same for each run; O_TRUNC in the child drops what the run before left
    // there. Setting them in the parent lets finish and waitForOutput find the files.
    outPath_ = home_ + "/stdout";
    errPath_ = home_ + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Descriptors 1 and 2 stay open across execv, so the program writes to the files without
      // knowing it.
      dup2(out, 1);
      dup2(err, 2);
      setenv("HOME", home_.c_str(), 1);
      // Variables inherited from the shell that runs the tests would change the results. They are
      // removed before `env` is applied, so that a case can set them again with its own value.
      unsetenv("TOLM_HOME");
      unsetenv("TOLM_NODE_CLASS_TOKEN");
      unsetenv("TOLM_PROFILING_TOKEN");
      // Sockets under the test's own HOME, so agents of tests running side by side never meet.
      setenv("TOLM_API_SOCKET", (home_ + "/agent.sock").c_str(), 1);
      setenv("TOLM_EVENTS_SOCKET", (home_ + "/events.sock").c_str(), 1);
      // putenv keeps the pointer it is given instead of copying the text, hence the strdup. The
      // copy needs no free, because execv replaces the whole process image.
      for (const auto& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> argv = {const_cast<char*>(TOLM_AGENT_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execv(TOLM_AGENT_BINARY, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the stream buffers copied
      // from the test process, which would otherwise run or be written twice; 127 is the shell's
      // status for a command that could not be found.
      _exit(127);
    }
    return pid;
  }

  // Waits for the program to end (60 s at most: past that it is killed and the case fails).
  Outcome finish(pid_t pid) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended,
    // which also reaps it. A pid can therefore be finished once only.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the program did not end within 60 s; killed";
        kill(pid, SIGKILL);
        // Waits without WNOHANG so that `status` is filled in and no zombie stays behind. The
        // result then reads 137, that is 128 + 9 for SIGKILL.
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Outcome r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath_);
    r.err = readFile(errPath_);
    return r;
  }

  // For commands that end by themselves. A daemon that starts up well would run into the 60 s
  // limit here, so such tests use start and finish with a signal in between.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return finish(start(args, env));
  }

  // Waits until the program's standard output holds `text` (or it ended, or 60 s passed).
  bool waitForOutput(pid_t pid, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (readFile(outPath_).find(text) != std::string::npos) return true;
      int status = 0;
      // This reaps the child, so after a false result from here the pid must not go to finish. The
      // callers stop the test with ASSERT_TRUE.
      if (waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the program handles SIGTERM itself (it takes the signal over once it serves).
  bool waitForStopHandler(pid_t pid) {
    // Reads the mask of caught signals that Linux shows in /proc. A SIGTERM sent before the
    // handler is in place would end the program by the default action, giving status 143 in place
    // of 0.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
      auto at = status.find("SigCgt:");
      // The text is empty when the process entry cannot be read; the loop then just tries again
      // until the time is up.
      if (at != std::string::npos) {
        // Skips the seven characters of "SigCgt:"; stoull passes over the blank after them and
        // reads the mask as hexadecimal.
        uint64_t caught = std::stoull(status.substr(at + 7), nullptr, 16);
        // Signal n sits in bit n - 1, so SIGTERM, number 15, is bit 14 or 0x4000.
        if (caught & (uint64_t(1) << (SIGTERM - 1))) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Creates the directory too, since no run of the program may have made it yet. The unnamed
  // stream closes at the end of its statement, so the file is complete before the next run starts.
  void writeConfig(std::string_view text) {
    std::filesystem::create_directories(tolmPath());
    std::ofstream(configPath()) << text;
  }

  // Optional so that the directory is made in SetUp and given up in TearDown, not with the fixture
  // object.
  std::optional<base::testing::TempDir> tmp_;
  std::string home_, outPath_, errPath_;
};

// The three forms cover no flag, a flag after the command word and a flag before it. A wrong
// profiling credential must not stop the command.
TEST_F(Cli, Version) {
  for (auto args : {std::vector<std::string>{"version"}, {"version", "--pprof", "wrong"}, {"-d", "/x", "version"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.19.2\n");
  }
}

// TOLM_PROFILING_TOKEN holds the value to compare with, while the flag, the file and TOLM_PPROF
// are ways to offer one. A wrong offer is reported on standard error, and the version is printed
// all the same.
TEST_F(Cli, ProfilingCredentialIsChecked) {
  const std::string credential(64, 'c');
  const std::vector<std::string> env = {"TOLM_PROFILING_TOKEN=" + credential};
  Outcome wrong = run({"version", "-p", std::string(64, 'd')}, env);
  EXPECT_EQ(wrong.out, "1.19.2\n");
  EXPECT_THAT(wrong.err, HasSubstr("Cannot enable profiling wrong credentials"));
  Outcome right = run({"version", "-p", credential}, env);
  EXPECT_EQ(right.out, "1.19.2\n");
  EXPECT_THAT(right.err, ::testing::Not(HasSubstr("wrong credentials")));

  // The same credentials from a file of the agent's user alone, or from the environment.
  const std::string file = home_ + "/pprof";
  struct Case {
    std::string credential;
    bool inFile;
    bool accepted;
  };
  for (const auto& c : {Case{credential, true, true}, Case{std::string(64, 'd'), true, false},
                        Case{credential, false, true}, Case{std::string(64, 'd'), false, false}}) {
    std::vector<std::string> args = {"version"};
    std::vector<std::string> withEnv = env;
    if (c.inFile) {
      // The line break after the credential must not count as part of it, or the accepted case
      // would fail.
      std::ofstream(file) << c.credential << "\n";
      ::chmod(file.c_str(), 0600);
      args = {"version", "--pprof-file", file};
    } else {
      withEnv.push_back("TOLM_PPROF=" + c.credential);
    }
    Outcome r = run(args, withEnv);
    EXPECT_EQ(r.out, "1.19.2\n");
    // Compares two booleans: the complaint has to be absent exactly when the credential is
    // expected to be accepted.
    EXPECT_EQ(r.err.find("wrong credentials") == std::string::npos, c.accepted) << c.inFile << " " << r.err;
  }
}

// The refusals come from different places. The parser itself rejects `foo` and `version --token
// x`, the root flag checks in Execute reject `-t x version`, and positionals rejects `contribute
// -3`. They must look alike to the user.
TEST_F(Cli, CommandLineErrorsExitWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"foo"}, "The following argument was not expected: foo"},
      {{"version", "extra"}, "The following argument was not expected: extra"},
      {{"version", "--token", "x"}, "--token"},
      {{"config", "show", "--class", "x"}, "--class"},
      {{"config", "init", "--token", "x"}, "--token"},
      {{"-t", "x", "version"}, "--token"},
      {{"--class", "user", "config", "show"}, "--class"},
      {{"contribute", "-3"}, "The following argument was not expected: -3"},
      {{"config", "clear", "now"}, "The following argument was not expected: now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // The common start stops before the singular and plural wordings part, because `version
    // --token x` leaves two unexpected words, the flag and its value.
    EXPECT_THAT(r.out, StartsWith("The following argument"));
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_NE(r.out.back(), '\n');  // the error text, no line break
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
  }
}

// These arguments pass the parser and fail the command's own rules, so the output is compared in
// full and holds no usage text. No configuration exists here, which also shows that the arguments
// are checked before the file is looked for. The values sit at the edges: 4 is just under the
// minimum, and 18446744073709551616 is 2^64, one more than uint64_t can hold. An empty host still
// counts as one argument and fails on its content.
TEST_F(Cli, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"contribute"}, "A single positional argument must be provided: [contribution in GB (int)]\n"},
      {{"contribute", "5", "6"}, "A single positional argument must be provided: [contribution in GB (int)]\n"},
      {{"contribute", "4"}, "Supplied contribution value must be equal or greater than 5 (GB): 4\n"},
      {{"contribute", "abc"}, "Supplied contribution value cannot be casted to a uint variable: abc\n"},
      {{"contribute", "5.5"}, "Supplied contribution value cannot be casted to a uint variable: 5.5\n"},
      {{"contribute", "+5"}, "Supplied contribution value cannot be casted to a uint variable: +5\n"},
      {{"contribute", "18446744073709551616"},
       "Supplied contribution value cannot be casted to a uint variable: 18446744073709551616\n"},
      {{"config", "show-cp-maddrs"}, "A single positional argument must be provided: (IPv4 address | Domain name)\n"},
      {{"config", "show-dp-maddrs", "a", "b"},
       "A single positional argument must be provided: (IPv4 address | Domain name)\n"},
      {{"config", "show-cp-maddrs", ""}, "The host \"\" is neither an IP address nor a valid domain name\n"},
      {{"config", "show-cp-maddrs", "/x/../y"},
       "The host \"/x/../y\" is neither an IP address nor a valid domain name\n"},
      {{"config", "show-dp-maddrs", "node .example"},
       "The host \"node .example\" is neither an IP address nor a valid domain name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Cli, HelpAndGroups) {
  for (auto args : {std::vector<std::string>{"--help"}, {"config"}, {"help", "config"}, {"config", "init", "-h"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Usage:"));
  }
  // The name of a command below `config` shows that the help is that of the group, not of the
  // root.
  EXPECT_THAT(run({"config"}).out, HasSubstr("gen-swarm-key"));
}

// `show` prints its message on standard output and then aborts with status 2, whereas the commands
// that validate first end with status 1 and leave standard output empty.
TEST_F(Cli, ConfigCommandsWithoutAFile) {
  Outcome show = run({"config", "show"});
  EXPECT_EQ(show.status, 2);
  EXPECT_EQ(show.out, "Error when attempting to get the configuration as a string\n");
  EXPECT_THAT(show.err, HasSubstr("panic: open " + configPath() + ": no such file or directory"));

  for (auto args : {std::vector<std::string>{"config", "validate"}, {"config", "show-cp-maddrs", "10.0.0.7"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No configuration file found at path " + configPath());
  }

  Outcome clear = run({"config", "clear"});
  EXPECT_EQ(clear.status, 2);
  EXPECT_EQ(clear.out, "Error when attempting to remove the configuration\n");
}

// One long sequence on a single configuration: init writes it, the middle steps read it, and clear
// removes it. The later steps need the first, hence the ASSERT on its status.
TEST_F(Cli, ConfigInitShowValidateAndAddresses) {
  Outcome init = run({"config", "init", "--class", "storage"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "Generated and saved a new configuration!\n");
  struct stat st {};
  ASSERT_EQ(stat(configPath().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The file holds private keys, so
  // only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file is valid and its node ids are the peer ids of its keys.
  config::AgentConfigStruct c;
  // Has to stop the test on failure, because the optional fields of `c` are dereferenced from here
  // on.
  ASSERT_TRUE(config::parseConfigYaml(readFile(configPath()), c));
  EXPECT_EQ(c.Class, "storage");
  ASSERT_TRUE(config::validateFields(c));
  config::KeyStep step;
  // value_or turns a failed derivation into an empty string, which shows up as a mismatch with the
  // stored id and not as a bad access.
  EXPECT_EQ(config::controlPlaneNodeIdOf(*c.ControlPlanePrivateKey, step).value_or(""), *c.ControlPlaneNodeId);
  EXPECT_EQ(config::dataPlaneNodeIdOf(*c.DataPlanePrivateKey, step).value_or(""), *c.DataPlaneNodeId);

  Outcome show = run({"config", "show"});
  EXPECT_EQ(show.status, 0);
  EXPECT_THAT(show.out, StartsWith("Current Tolm configuration stored in " + configPath() + " :\n\nclass: storage\n"));
  EXPECT_THAT(show.out, HasSubstr("controlplanenodeid: " + *c.ControlPlaneNodeId + "\n"));
  EXPECT_THAT(show.out, ::testing::Not(HasSubstr(*c.ControlPlanePrivateKey)));
  EXPECT_THAT(show.out, ::testing::Not(HasSubstr(*c.DataPlanePrivateKey)));
  EXPECT_THAT(show.out, HasSubstr("dataplaneprivatekey: \"********\"\n"));

  // `config validate` takes the token flag in either position, and its value does not matter to
  // the result.
  for (auto args : {std::vector<std::string>{"config", "validate"}, {"config", "validate", "-t", "anything"},
                    {"--token", "anything", "config", "validate"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Configuration is valid!\n");
  }

  struct Case {
    std::string command, host, out;
  };
  const std::string cp = *c.ControlPlaneNodeId, dp = *c.DataPlaneNodeId;
  const Case cases[] = {
      {"show-cp-maddrs", "10.0.0.7", "/ip4/10.0.0.7/tcp/4443/p2p/" + cp + "\n"},
      {"show-cp-maddrs", "::ffff:10.0.0.7", "/ip4/10.0.0.7/tcp/4443/p2p/" + cp + "\n"},
      {"show-cp-maddrs", "node.example.com", "/dns4/node.example.com/tcp/4443/p2p/" + cp + "\n"},
      {"show-dp-maddrs", "10.0.0.7", "/ip4/10.0.0.7/tcp/4001/p2p/" + dp + "\n"},
      {"show-dp-maddrs", "2001:db8::1", "/ip6/2001:db8::1/tcp/4001/p2p/" + dp + "\n"},
  };
  for (const auto& k : cases) {
    Outcome r = run({"config", k.command, k.host});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, k.out);
    // The last character is the line break, which is no part of the address.
    EXPECT_TRUE(mf::Multiaddr::parse(r.out.substr(0, r.out.size() - 1))) << r.out;
  }
  // A host that would not give a valid multiaddress prints no address.
  for (const auto& host : {std::string(), std::string("/x/../y"), std::string("a\tb"), std::string("10.0.0.256")}) {
    for (const char* command : {"show-cp-maddrs", "show-dp-maddrs"}) {
      Outcome r = run({"config", command, host});
      EXPECT_EQ(r.status, 1) << host;
      EXPECT_THAT(r.out, HasSubstr("neither an IP address nor a valid domain name")) << host;
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("/p2p/"))) << host;
    }
  }

  Outcome clear = run({"config", "clear"});
  EXPECT_EQ(clear.status, 0);
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

// Three kinds of file: a field with a refused value ends with status 1, text that is not YAML
// aborts with status 2, and a valid file lacking plane fields passes validation but fails in the
// address commands.
TEST_F(Cli, ConfigValidateRefusesBrokenFiles) {
  writeConfig("class: user\nloglevel: fatal\n");
  for (auto args : {std::vector<std::string>{"config", "validate"}, {"config", "show-dp-maddrs", "10.0.0.7"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("field validation: Invalid configuration value ('fatal') for field 'loglevel'"));
  }

  writeConfig("class: [\n");
  Outcome unparsable = run({"config", "validate"});
  EXPECT_EQ(unparsable.status, 2);
  EXPECT_THAT(unparsable.err, HasSubstr("Error when unmarshalling yaml configuration file into struct"));

  // Only the class: valid, but the address commands miss their fields.
  writeConfig("class: user\n");
  EXPECT_EQ(run({"config", "validate"}).status, 0);
  Outcome cp = run({"config", "show-cp-maddrs", "10.0.0.7"});
  EXPECT_EQ(cp.status, 2);
  EXPECT_THAT(cp.err, HasSubstr("Missing configuration field: 'controlplanelistenaddress'"));
  // Address and port are present, so the check moves past them and names the private key, the next
  // field in its order.
  writeConfig("class: user\ndataplanelistenaddress: 0.0.0.0\ndataplanelistentcpport1: 4001\n");
  Outcome dp = run({"config", "show-dp-maddrs", "10.0.0.7"});
  EXPECT_EQ(dp.status, 2);
  EXPECT_THAT(dp.err, HasSubstr("Missing configuration field: 'dataplaneprivatekey'"));
}

TEST_F(Cli, GenSwarmKey) {
  Outcome r = run({"config", "gen-swarm-key"});
  EXPECT_EQ(r.status, 0);
  // The `\\n` in the prefix is a backslash and an n, not a line break, so the prefix has 33
  // characters. With 64 hexadecimal digits and the final line break that makes 98.
  EXPECT_EQ(r.out.size(), 98u);
  EXPECT_THAT(r.out, StartsWith("/key/swarm/psk/1.0.0/\\n/base16/\\n"));
}

// The first round has no arguments and the second names `daemon`, since both must start the same
// thing. The second round finds the configuration the first one left.
TEST_F(Cli, DaemonStartsAndStopsOnSigterm) {
  for (auto args : {std::vector<std::string>{}, {"daemon", "-l", "debug"}}) {
    SCOPED_TRACE(args.size());
    pid_t pid = start(args);
    ASSERT_TRUE(waitForOutput(pid, "Agent started in : ")) << readFile(errPath_);
    // The start message alone is not enough: the signal may be sent only once the program has
    // taken SIGTERM over, or the cleanup text would never appear.
    ASSERT_TRUE(waitForStopHandler(pid));
    kill(pid, SIGTERM);
    Outcome r = finish(pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Executing cleanup function before exiting...\n"
                                 "Shutting down IPFS service...\n"
                                 "IPFS service was not running.\n"
                                 "Shutting down P2P network...\n"
                                 "P2P network was not running.\n"
                                 "Cleanup completed. Exiting program.\n"));
    EXPECT_TRUE(std::filesystem::exists(tolmPath() + "/logs/agent-panics.log"));
    config::AgentConfigStruct c;
    ASSERT_TRUE(config::parseConfigYaml(readFile(configPath()), c));
    EXPECT_EQ(c.Class, "user");
    EXPECT_EQ(c.LogLevel, "INFO");  // the override held for the run only
  }
}

// TOLM_NODE_CLASS_TOKEN is the value to compare with; the flag, the file and TOLM_TOKEN supply
// one. The first run saves the storage class, so the later runs need a token without naming the
// class again.
TEST_F(Cli, StorageNodeNeedsItsToken) {
  const std::string token(64, '7');
  Outcome refused = run({"daemon", "--class", "storage", "--save-override-conf"}, {"TOLM_NODE_CLASS_TOKEN=" + token});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("Invalid or missing token supplied (--token | -t) for this class of node (storage)"));
  EXPECT_THAT(readFile(configPath()), HasSubstr("class: storage"));  // written before the token check

  // With the token the start goes on to read "tolmconfig.yaml", which is missing here.
  Outcome missing = run({"-t", token}, {"TOLM_NODE_CLASS_TOKEN=" + token});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(readFile(tolmPath() + "/logs/agent-panics.log"), HasSubstr("tolmconfig.yaml"));

  // The forms that keep the token off the command line: a file of the agent's user alone, and
  // the environment. Both go on as the flag does; a file that others may read is refused.
  const std::string file = home_ + "/token";
  std::ofstream(file) << token << "\n";
  ::chmod(file.c_str(), 0600);
  struct Case {
    std::vector<std::string> args, env;
  };
  for (const auto& c : {Case{{"daemon", "--token-file", file}, {}}, Case{{"daemon"}, {"TOLM_TOKEN=" + token}}}) {
    // The log of an earlier run holds the same text; removing it proves that this run got past the
    // token check.
    std::filesystem::remove(tolmPath() + "/logs/agent-panics.log");
    std::vector<std::string> env = c.env;
    env.push_back("TOLM_NODE_CLASS_TOKEN=" + token);
    Outcome r = run(c.args, env);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_THAT(readFile(tolmPath() + "/logs/agent-panics.log"), HasSubstr("tolmconfig.yaml")) << c.args.back();
  }
  ::chmod(file.c_str(), 0644);
  Outcome open = run({"daemon", "--token-file", file}, {"TOLM_NODE_CLASS_TOKEN=" + token});
  // Status 1 comes from refuse in Execute, before the daemon start; a rejected token would abort
  // with 2.
  EXPECT_EQ(open.status, 1);
  EXPECT_THAT(open.out, HasSubstr("is open to other users (mode 0644): make it 0600"));
}

// Contribution mode starts both planes in the foreground, which wait for their peers: its start
// and stop on SIGINT are tested in a local network of agents (tests/daemon, ContributionMode).

}  // namespace
}  // namespace tolm::cmd
