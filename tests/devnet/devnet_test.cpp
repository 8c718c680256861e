// The local network of agents as a whole: a full network gets both planes ready on every node
// and publishes its metrics records and network summary in the control-plane DHT (read back by
// kad-probe with the agent's own record validator); with too few storage nodes they stay
// "STARTING"; a super node alone is ready.
#include "tests/devnet/devnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/base/testing/files.h"
#include "lib/base/testing/hex.h"
#include "src/p2p/records/records.h"
#include "src/tolmtypes/metrics.h"

namespace {

using namespace std::chrono_literals;

// The program paths come from the build's macros, so these tests run the agent and fakes of this
// build. `baseDir` stays empty, which gives each network a temporary directory of its own that
// goes away with it.
devnet::Options optionsFor(int super, int storage, int user) {
  devnet::Options o;
  o.super = super;
  o.storage = storage;
  o.user = user;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  return o;
}

// Records a test failure and returns null instead of asserting, because gtest's ASSERT macros need
// a function returning void. Callers therefore check the pointer with ASSERT_TRUE before using it.
// The caller owns the network.
std::unique_ptr<devnet::Devnet> startNet(int super, int storage, int user) {
  auto net = devnet::Devnet::start(optionsFor(super, storage, user));
  if (!net) {
    ADD_FAILURE() << "devnet did not start: " << net.error().text();
    return nullptr;
  }
  return std::move(*net);
}

// One run of kad-probe against the super node: the providers of the upload rendezvous and the
// values of `keys` (hex), each as its result line.
struct ProbeResult {
  // Control-plane peer ids; as a set, a provider reported twice counts once.
  std::set<std::string> providers;
  // A key whose read failed has no entry, so callers test with `contains` before they index.
  std::map<std::string, std::string> valuesHex;  // key -> value, for the keys read
};

// Runs the probe to its end and turns its JSON lines into a result. A probe that does not start or
// finish gives an empty result and also records a test failure, so inside a polling loop such a
// round fails the test even if a later round finds everything.
ProbeResult runKadProbe(const std::string& superAddr, const std::vector<std::string>& keys,
                        const std::filesystem::path& dir) {
  harness::AgentOptions o;
  o.binary = KAD_PROBE_BINARY;
  o.args = {"--tolm-records", "--dht-mode", "client", "--connect", superAddr, "--find-providers",
            "Tolm-Upload-Network"};
  // One "--get" per key, in the order of `keys`; the parsing below depends on that order.
  for (const auto& k : keys) {
    o.args.push_back("--get");
    o.args.push_back(k);
  }
  o.home = dir.string();
  std::filesystem::create_directories(dir);
  ProbeResult result;
  auto probe = harness::AgentProcess::start(std::move(o));
  if (!probe) {
    ADD_FAILURE() << probe.error().text();
    return result;
  }
  // `wait` gives the exit status, or nothing when the time runs out. The status itself is not
  // looked at: what counts is which result lines were printed.
  if (!(*probe)->wait(120s)) {
    ADD_FAILURE() << "kad-probe did not finish: " << (*probe)->stdoutText();
    return result;
  }
  std::istringstream lines((*probe)->stdoutText());
  std::string line;
  // Position in `keys` of the next "get" answer. Answers are matched by order, not by a key in the
  // line, so the index moves on for failed reads too: with keys A, B, C and a failed B, the third
  // answer still lands on C.
  size_t getIndex = 0;
  while (std::getline(lines, line)) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // next line skips.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("event", "") != "result") continue;
    const std::string cmd = j.value("cmd", "");
    if (cmd == "findProviders") {
      for (const auto& p : j["providers"]) result.providers.insert(p["peerId"].get<std::string>());
    } else if (cmd == "get") {
      if (getIndex < keys.size() && j.value("ok", false)) result.valuesHex[keys[getIndex]] = j.value("valueHex", "");
      getIndex++;
    }
  }
  return result;
}

// The payload of a record value, checked by the validator first.
template <typename M>
std::optional<M> payloadOf(const std::string& key, const std::string& valueHex) {
  const auto bytes = base::testing::unhex(valueHex);
  tolm::p2p::TolmDhtRecordValidatorStruct validator;
  // A value that fails validation, unwrapping or decoding comes back as nullopt, the same as a
  // record that is absent, so a polling caller simply tries again in its next round.
  if (!validator.Validate(key, bytes)) return std::nullopt;
  auto envelope = tolm::p2p::unmarshalEnvelopeObject(bytes);
  if (!envelope) return std::nullopt;
  M m;
  if (!tolm::tolmtypes::decodeMetricsMessage(envelope->payload(), m)) return std::nullopt;
  return m;
}

// Four storage nodes are the fewest that work beside one super node: each then sees 3 other
// storage nodes and the super node, which makes the 4 peers it waits for. The user node may be
// left out when disk space is short, so the checks below take their node list from the network
// instead of assuming six nodes.
TEST(Devnet, FullNetworkIsReadyAndPublishesItsDirectory) {
  auto net = startNet(1, 4, 1);
  ASSERT_TRUE(net);
  auto ready = net->waitReady(6min);
  ASSERT_TRUE(ready) << ready.error().text();

  for (const auto* n : net->nodesOf("storage")) {
    EXPECT_TRUE(n->logContains("P2P control plane ready (4 peers connected)!")) << n->home;
  }
  // Ready means ready to take pins and answer requests: every node's storage status is READY.
  auto bearer = net->token("devnet-readiness");
  ASSERT_TRUE(bearer) << bearer.error().text();
  for (const auto& n : net->nodes()) {
    // User nodes have port 0, as they get no REST port over TCP.
    if (n->restPort == 0) continue;
    auto health = devnet::tcpRequest(n->restPort, "GET", "/health", {{"Authorization", "Bearer " + *bearer}});
    ASSERT_TRUE(health) << n->home << ": " << health.error().text();
    auto j = nlohmann::json::parse(health->body, nullptr, false);
    // A body that is not a JSON object compares as "" and fails here with the body printed,
    // instead of throwing from `value`.
    EXPECT_EQ(j.is_object() ? j.value("storageStatus", "") : "", "READY") << n->nodeClass << " " << n->home << ": " << health->body;
  }

  // A borrowed pointer: the node belongs to `net` and stays valid after `stop`, until `net` is
  // destroyed.
  const auto* super = net->nodesOf("super").at(0);
  std::vector<std::string> keys;
  // Each node's metrics record is keyed by its own peer id, while the single network summary is
  // keyed by the super node's.
  for (const auto& n : net->nodes()) keys.push_back(tolm::p2p::dhtRecordKey(n->controlPlanePeerId, "/tolmagentmetrics"));
  const std::string summaryKey = tolm::p2p::dhtRecordKey(super->controlPlanePeerId, "/tolmnetworknodes");
  keys.push_back(summaryKey);

  // Records are published every 60 s and the summary every 15 s: read until everything is there.
  std::string missing;
  int round = 0;
  const bool complete = devnet::Devnet::waitUntil(
      [&] {
        // Each round is a fresh probe with a home of its own (probe-0, probe-1, ...), so nothing
        // it leaves on disk carries over. `missing` is rebuilt each round, and after a timeout it
        // names the gaps of the last round.
        auto r = runKadProbe(super->controlPlaneAddr, keys, net->baseDir() + "/probe-" + std::to_string(round++));
        missing.clear();
        for (const auto& n : net->nodes()) {
          if (!r.providers.contains(n->controlPlanePeerId)) missing += n->nodeClass + " not a provider; ";
          const std::string key = tolm::p2p::dhtRecordKey(n->controlPlanePeerId, "/tolmagentmetrics");
          auto m = r.valuesHex.contains(key) ? payloadOf<tolm::tolmtypes::TolmAgentMetrics>(key, r.valuesHex[key])
                                             : std::nullopt;
          // Covers a record that was not found as well as one that was refused or could not be
          // decoded. A record that decodes must still name the node whose key it was stored under,
          // and that node's class.
          if (!m) {
            missing += n->nodeClass + " " + n->controlPlanePeerId + " has no metrics record; ";
          } else if (m->application_metrics().control_plane_node_id() != n->controlPlanePeerId ||
                     m->application_metrics().class_() != n->nodeClass) {
            missing += n->nodeClass + " metrics record names another node; ";
          }
        }
        auto summary = r.valuesHex.contains(summaryKey)
                           ? payloadOf<tolm::tolmtypes::TolmNetworkNodes>(summaryKey, r.valuesHex[summaryKey])
                           : std::nullopt;
        if (!summary) {
          missing += "no network summary; ";
        } else {
          const auto& s = summary->statistics();
          // With the user node the summary must say 6 in total (1 super, 4 storage, 1 user),
          // without it 5. The super and storage counts are literals that have to match the
          // `startNet` call above.
          if (s.total() != net->nodes().size() || s.super() != 1 || s.storage() != 4 ||
              s.user() != net->nodesOf("user").size()) {
            missing += "summary counts " + s.ShortDebugString() + "; ";
          }
        }
        return missing.empty();
      },
      5min);
  EXPECT_TRUE(complete) << missing;

  // The super node's network aggregation adds every agent to the network registry's sums (the
  // registry's route needs a token signed by the identity provider, which the fakes do not make).
  std::string notAdded;
  EXPECT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        // Rebuilt on each poll, like `missing`. The log is searched as a whole, so the nodes may
        // be added in different aggregation passes. If this list is empty in the failure message,
        // the line that closes an aggregation was what did not appear.
        notAdded.clear();
        for (const auto& n : net->nodes()) {
          if (!super->logContains("Done adding metrics for peer " + n->controlPlanePeerId + " to total sums...")) {
            notAdded += n->nodeClass + " " + n->controlPlanePeerId + "; ";
          }
        }
        return notAdded.empty() && super->logContains("done building aggregated summed prometheus network metrics");
      },
      2min))
      << "not in the network registry: " << notAdded;

  for (const auto* n : net->nodesOf("storage")) {
    EXPECT_TRUE(devnet::Devnet::waitUntil(
        [&] { return n->logContains("Successfully fetched tolm network online nodes statistics"); }, 2min))
        << n->home;
  }
  // Stopped by hand and not left to the destructor, because the shutdown line is written on the
  // way down and the output must be read while the `Node` objects still exist. The destructor may
  // stop the network again, as `stop` is idempotent.
  net->stop();
  for (const auto& n : net->nodes()) {
    EXPECT_THAT(n->process->stdoutText(), ::testing::HasSubstr("P2P network shut down successfully.")) << n->home;
  }
}

// The last two cases hold both statuses in either order: the later line has to win, and "READY"
// must not be mistaken for "READY_LIMITED", which begins with it.
TEST(DevnetReadiness, LastStorageStatus) {
  const struct {
    std::string log, want;
  } cases[] = {
      {"", ""},
      {"x). StorageStatus is STARTING, user ID is ab***cd\n", "STARTING"},
      {"a). StorageStatus is READY, user ID is \nb). StorageStatus is READY_LIMITED, user ID is \n", "READY_LIMITED"},
      {"a). StorageStatus is READY_LIMITED, user ID is \nb). StorageStatus is READY, user ID is \n", "READY"},
  };
  for (const auto& c : cases) EXPECT_EQ(devnet::lastStorageStatus(c.log), c.want) << c.log;
}

// One storage node fewer than the full network: each sees 2 other storage nodes and the super
// node, 3 peers where 4 are needed. `waitReady` is not used, since it could only run into its
// timeout.
TEST(Devnet, TooFewStorageNodesStayStarting) {
  auto net = startNet(1, 3, 0);
  ASSERT_TRUE(net);
  const auto storage = net->nodesOf("storage");
  // Every storage node has scanned twice and found the three others only.
  const bool scanned = devnet::Devnet::waitUntil(
      [&] {
        for (const auto* n : storage) {
          if (n->logCount("Total number of control plane peers connected: 3") < 2) return false;
        }
        return true;
      },
      4min);
  // The checks below look for lines that are absent, and a log that has not reached its first scan
  // would pass them too. They mean something only after the scans are confirmed.
  ASSERT_TRUE(scanned);
  for (const auto* n : storage) {
    const std::string log = n->log();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("P2P control plane ready"))) << n->home;
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(std::string(devnet::kControlPlaneReadyLine)))) << n->home;
    // A zero wait just polls: no status means the process still runs. An agent that had crashed
    // would also lack the READY lines, so this tells waiting from dying.
    EXPECT_EQ(n->process->wait(0ms), std::nullopt) << n->home << " ended";
  }
}

// Super nodes are exempt from the wait for 4 peers, so a single one gets ready with 0 connected.
TEST(Devnet, SuperNodeAloneIsReady) {
  auto net = startNet(1, 0, 0);
  ASSERT_TRUE(net);
  auto ready = net->waitReady(3min);
  ASSERT_TRUE(ready) << ready.error().text();
  const auto& super = *net->nodes()[0];
  EXPECT_TRUE(super.logContains("P2P control plane ready (0 peers connected)! This node is a bootstrap node!"));
  EXPECT_TRUE(super.logContains("P2P plane has at least 1 reachable advertised address! (currently: 1)"));
  // The outgoing blocks wait where no other local user can replace them.
  struct stat st {};
  ASSERT_EQ(::stat((super.home + "/.tolm/tmpStorage").c_str(), &st), 0);
  // The mask drops the file type bits from `st_mode`; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs a single agent without `Devnet`, since the configuration has to be written by hand to hold
// an entry that is not a multiaddress.
TEST(Devnet, InvalidBootstrapAddressStopsTheStart) {
  base::testing::TempDir home("tolm-badboot");
  const std::string tolmPath = (home.path() / ".tolm").string();
  std::filesystem::create_directories(tolmPath);
  // `freePort` does not hand out the same port twice in one process, so the two planes cannot
  // collide.
  auto cpPort = devnet::freePort();
  auto dpPort = devnet::freePort();
  ASSERT_TRUE(cpPort && dpPort);
  std::ofstream(tolmPath + "/config.yaml") << "class: storage\ncontrolplanelistenaddress: 127.0.0.1\n"
                                           << "controlplanelistentcpport1: " << *cpPort
                                           << "\ndataplanelistenaddress: 127.0.0.1\ndataplanelistentcpport1: " << *dpPort
                                           << "\n";
  // The doubled backslashes put `\n` into the file, and YAML's double quotes turn that into line
  // breaks. The swarm key thus has the three lines of a key file: two header lines and 64 hex
  // digits.
  std::ofstream(tolmPath + "/tolmconfig.yaml")
      << "controlplanesupernodes: [\"not-a-multiaddr\"]\ndataplanesupernodes: []\n"
      << "dataplaneswarmkey: \"/key/swarm/psk/1.0.0/\\n/base16/\\n" << std::string(64, 'a') << "\"\n";
  // The same token goes on the command line and into TOLM_NODE_CLASS_TOKEN, so the two agree.
  const std::string token(64, 'b');
  harness::AgentOptions o;
  o.binary = TOLM_AGENT_BINARY;
  o.args = {"daemon", "--token", token};
  o.home = home.path().string();
  o.env = {{"TOLM_NODE_CLASS_TOKEN", token}, {"TOLM_API_PORT", "0"}, {"TOLM_METRICS_PORT", "0"},
           {"TOLM_NAT_PORT_MAPPING", "off"}, {"TOLM_IDENTITY_PROVIDER_HOST", "127.0.0.1:1"},
           {"TOLM_PLATFORM_AUDIENCE", "https://platform.test"}};
  auto agent = harness::AgentProcess::start(std::move(o));
  ASSERT_TRUE(agent) << agent.error().text();
  auto status = (*agent)->wait(120s);
  ASSERT_TRUE(status) << "the agent kept running: " << (*agent)->stdoutText();
  EXPECT_NE(*status, 0);
  // A nonzero status alone could come from some other startup failure; the log line ties the exit
  // to the bootstrap address.
  EXPECT_THAT(base::testing::readFile(tolmPath + "/logs/agent.log"),
              ::testing::HasSubstr("Error when converting bootstrapping peers addresses to multiaddresses: "));
}

// The program's usage says its default network and which networks can take uploads.
TEST(Devnet, UsageSaysWhichNetworksTakeUploads) {
  base::testing::TempDir tmp("tolm-devnet-usage");
  const std::filesystem::path home = tmp.path();
  auto run = [&](std::vector<std::string> args) {
    harness::AgentOptions o;
    o.binary = TOLM_DEVNET_BINARY;
    o.args = std::move(args);
    o.home = home.string();
    std::filesystem::create_directories(home);
    auto p = harness::AgentProcess::start(std::move(o));
    // The streamed `error()` is evaluated only when the check fails, so it is not touched on
    // success. EXPECT is used because this lambda returns a value; the next line then leaves with
    // empty texts, which fail the checks on `out`.
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return std::pair<std::string, std::string>{};
    EXPECT_TRUE((*p)->wait(30s));
    return std::pair{(*p)->stdoutText(), (*p)->stderrText()};
  };
  auto [out, err] = run({"--help"});
  EXPECT_THAT(out, testing::HasSubstr("default: 4 super and 2 storage nodes"));
  EXPECT_THAT(out, testing::HasSubstr("Uploads need at least 4 super nodes"));
  // Help is printed and the program returns before it weighs the node counts, so no warning
  // reaches stderr.
  EXPECT_TRUE(err.empty()) << err;
}

// Each node but a super node waits for 4 other agents: a network with fewer says so up front.
TEST(DevnetReadiness, WhyNeverReady) {
  struct Case {
    int super, storage, user;
    const char* waiting;  // "" when the network can get ready
  };
  // What matters is how many other agents a waiting node can see. 2 super and 2 storage give a
  // storage node 3, too few; 1 super and 4 storage give it 1 + 3 = 4, enough; 4 super and 1 user
  // give the user node 4. Networks of super nodes alone wait for nobody.
  for (const Case& c : {Case{1, 1, 0, "storage"}, Case{2, 2, 0, "storage"}, Case{1, 0, 1, "user"},
                        Case{1, 0, 0, ""}, Case{3, 0, 0, ""}, Case{1, 4, 0, ""}, Case{4, 0, 1, ""}, Case{4, 2, 1, ""}}) {
    SCOPED_TRACE(testing::Message() << c.super << " super, " << c.storage << " storage, " << c.user << " user");
    const std::string why = devnet::whyNeverReady(optionsFor(c.super, c.storage, c.user));
    if (*c.waiting == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_THAT(why, testing::HasSubstr(std::string("the ") + c.waiting + " node(s) wait for 4 connected peers"));
      // The text becomes one JSON event of tolm-devnet and is promised as a single line.
      EXPECT_EQ(why.find('\n'), std::string::npos);
    }
  }
}

// Returns null after recording the failure, and callers go on to their next case. The caller owns
// the process; `home` may exist already, as the cases of one test share it.
std::unique_ptr<harness::AgentProcess> startDevnet(std::vector<std::string> args, const std::filesystem::path& home) {
  harness::AgentOptions o;
  o.binary = TOLM_DEVNET_BINARY;
  o.args = std::move(args);
  o.home = home.string();
  std::filesystem::create_directories(home);
  auto p = harness::AgentProcess::start(std::move(o));
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

TEST(Devnet, BadArgumentsAreNamed) {
  base::testing::TempDir tmp("tolm-devnet-args");
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  // The second case has a valid flag first, so parsing must still stop at a later unknown one.
  // "many" is refused because strtol consumes no characters of it.
  for (const Case& c : {Case{{"--bogus"}, "unknown flag --bogus"}, Case{{"--super", "2", "--bogus", "1"}, "unknown flag --bogus"},
                        Case{{"--storage"}, "--storage needs a node count"},
                        Case{{"--user", "many"}, "--user takes a node count from 0 to 64, not 'many'"}}) {
    SCOPED_TRACE(c.args.front());
    auto p = startDevnet(c.args, tmp.path());
    if (!p) continue;
    // Status 2 is kept for bad arguments; a network that fails to start gives 1. Arguments are
    // read before anything is started, hence the short wait and the empty stdout.
    EXPECT_EQ(p->wait(30s), 2);
    EXPECT_THAT(p->stderrText(), testing::HasSubstr(c.said));
    EXPECT_THAT(p->stderrText(), testing::HasSubstr("usage: tolm-devnet"));
    EXPECT_EQ(p->stdoutText(), "");
  }
}

// SIGTERM ends tolm-devnet and every agent it started whatever it waits for: a node that does not
// serve yet (the first node line is out while the next node starts) or a readiness that never
// comes (said at once in one line).
TEST(Devnet, StopSignalEndsItAtAnyMoment) {
  base::testing::TempDir tmp("tolm-devnet-stop");
  struct Case {
    std::vector<std::string> args;
    const char* signalAfter;  // the line of its output that is awaited before the signal
  };
  // The first case signals while further nodes are still to start, which `stopRequested` has to
  // cut short. The second waits for the fakes line, after which a network that cannot get ready
  // skips `waitReady` and sits waiting for the signal.
  for (const Case& c : {Case{{"--super", "2", "--storage", "1"}, "\"event\":\"node\""},
                        Case{{"--super", "1", "--storage", "1"}, "\"event\":\"fakes\""}}) {
    SCOPED_TRACE(c.signalAfter);
    auto p = startDevnet(c.args, tmp.path());
    if (!p) continue;
    // Also ends when the program exits, so an early death shows its output at once instead of
    // after three minutes.
    ASSERT_TRUE(devnet::Devnet::waitUntil(
        [&] { return p->stdoutText().find(c.signalAfter) != std::string::npos || p->wait(0ms).has_value(); }, 180s))
        << p->stdoutText() << p->stderrText();
    // A snapshot: the checks below cover the agents named up to this moment, not those printed
    // later.
    const std::string out = p->stdoutText();
    if (std::string(c.signalAfter).find("fakes") != std::string::npos) {
      EXPECT_THAT(out, testing::HasSubstr("{\"event\":\"error\",\"error\":\"the storage node(s) wait for 4 connected peers"));
      EXPECT_THAT(out, testing::HasSubstr("\"socket\":\""));
      // The settings of a plain user node of this network, beside its ready home.
      const size_t at = out.find("{\"event\":\"fakes\"");
      // Cuts out the fakes line alone. If its newline has not arrived, `npos - at` is still larger
      // than what is left, and substr takes the rest.
      const auto fakes = nlohmann::json::parse(out.substr(at, out.find('\n', at) - at), nullptr, false);
      const std::string baseDir = fakes.is_object() ? fakes.value("baseDir", "") : "";
      // Read before the signal, because the network's temporary directory is removed when the
      // program ends.
      std::ifstream env(baseDir + "/plain-user.env");
      std::stringstream text;
      text << env.rdbuf();
      EXPECT_THAT(text.str(), testing::HasSubstr("TOLM_API_SOCKET=" + baseDir + "/plain-user/agent.sock\n"));
      EXPECT_TRUE(std::filesystem::exists(baseDir + "/plain-user/.tolm/config.yaml"));
    }
    std::vector<pid_t> agents;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "node") agents.push_back(j.value("pid", -1));
    }
    // With no pid collected, the loop at the end would pass without checking anything.
    ASSERT_FALSE(agents.empty()) << out;
    ::kill(p->pid(), SIGTERM);
    // Both ways out give 0: a start given up because the signal was heard, and the normal end of
    // the wait for it.
    EXPECT_EQ(p->wait(90s), 0) << p->stdoutText() << p->stderrText();
    for (pid_t agent : agents) {
      // Signal 0 delivers nothing and just asks whether the process exists. The agents are
      // children of tolm-devnet and not of this test, so they cannot be waited for and are polled
      // until the call fails.
      EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return ::kill(agent, 0) != 0; }, 30s)) << "agent " << agent << " still runs";
    }
  }
}

}  // namespace
