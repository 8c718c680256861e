// Uploads under attack: a 64 MiB upload from a user node (a storage-probe, which runs the task
// loop as the daemon does) on a local network of 4 super and 2 storage nodes, first alone, then
// while hostile peers with fresh identities on other loopback addresses run, against every super
// and storage node at once:
//   - 16 identities x 16 idle upload streams, and 4 x 8 streams sending 4 bytes of an unknown
//     command every 2 s (127.0.0.2, 127.0.0.3)
//   - 4 identities x 2 upload streams that send one frame header declaring 64 MiB (127.0.0.2)
//   - 4 identities x 64 idle storage RPC calls (127.0.0.3)
//   - 2 identities sending 16 proxy frames of 4 MiB each, round after round, naming 8 destinations
//     that take their streams and never read them (127.0.0.4, destinations on 127.0.0.5)
//   - 2 identities x 500 stalled ping streams (127.0.0.2)
//   - 8 identities publishing, round after round, 4 storage requests each that are never
//     answerable (a content node nobody can reach, the largest cut-off, an AnswerBefore an hour
//     away), which reach every agent through the storage-request topic (p2p-probe, 127.0.0.6)
//   - 4 x 8 identities x 16 upload streams, each resending one tiny valid pin frame every 20 s,
//     from four addresses (127.0.0.7 to 127.0.0.10): more than all the room a node has for them
//   - 20 identities x 64 relay stop streams never written, from one address (127.0.0.11)
//   - 2 identities sending 32 proxy frames of 20 bytes each, round after round, naming 8 silent
//     destinations on one address (127.0.0.12, destinations on 127.0.0.13)
//
// Prints both uploads' times, each attacked node's resident memory before the attack and at its
// peak during the attacked upload, and
//   ratio: upload under every attack / without = x    (goal <= 2, both uploads SUCCESSFUL)
//   resident growth of the attacked nodes: max x MiB, sum x MiB
//
// --breakdown first uploads a file under each attack alone and prints its time and the nodes' CPU
// time; --leave-out drops the attacks named (as listed in kAttacks) from the combined run, to find
// which of them add up; --keep DIR keeps the local network's folder (the nodes' logs) in DIR.
// TOLM_AGENT_BINARY in the environment names the agent to run (another build, to compare).
// The attackers run on a quarter of the cores this benchmark was given (its CPU affinity; at least
// one, --attacker-cores N to change), the first of them: on a real network their CPU is their
// own, while here it would otherwise be taken from the nodes and the uploader that share them.
//
//   controlplane_attack_bench [--size-mib N] [--breakdown] [--attacker-cores N] [--keep DIR]
//                             [--leave-out NAME,NAME...]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/workers.h"
#include "src/config/state.h"
#include "src/p2p/storage/records.h"
#include "tests/cpattack/attackers.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/devnet_probe_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The CPU time a process has used so far (user and system), in seconds.
double cpuSeconds(pid_t pid) { return double(devnet::cpuTicks(pid)) / double(::sysconf(_SC_CLK_TCK)); }

// Each node's CPU seconds over a span, printed with `what`.
class CpuSpan {
 public:
  explicit CpuSpan(std::vector<const devnet::Node*> nodes) : nodes_(std::move(nodes)) {
    for (const auto* n : nodes_) start_.push_back(cpuSeconds(n->pid()));
  }
  void print(const char* what) const {
    std::printf("CPU of the nodes during %s:", what);
    double sum = 0;
    for (size_t i = 0; i < nodes_.size(); i++) {
      const double used = cpuSeconds(nodes_[i]->pid()) - start_[i];
      sum += used;
      std::printf(" %s %.1f s,", nodes_[i]->nodeClass.c_str(), used);
    }
    std::printf(" sum %.1f s\n", sum);
  }

 private:
  std::vector<const devnet::Node*> nodes_;
  std::vector<double> start_;
};

// Waits until every super node's network directory holds every super and storage node, so that
// peer selection reads the directory rather than falling back to storage requests.
void waitForDirectory(const devnet::Devnet& net) {
  std::vector<std::string> entries;
  for (const auto& n : net.nodes()) {
    if (n->nodeClass == "super" || n->nodeClass == "storage") {
      entries.push_back("s old for peer " + n->controlPlanePeerId + " Adding peer to TolmNetworkPeersTolmAgentMetrics");
    }
  }
  const bool ready = devnet::Devnet::waitUntil(
      [&] {
        for (const auto* super : net.nodesOf("super")) {
          const std::string log = super->log();
          for (const auto& e : entries) {
            if (log.find(e) == std::string::npos) return false;
          }
        }
        return true;
      },
      5min);
  if (!ready) throw std::runtime_error("the super nodes' network directories were not complete after 5 minutes");
}

// One upload of `file` to its end; its time. Throws unless it ends SUCCESSFUL.
double uploadOnce(storageprobe::ProbeProcess& probe, const std::string& file, const std::string& volumeMid,
                  const std::string& readKey, const std::function<void()>& eachPoll) {
  const auto start = Clock::now();
  const json created = probe.ask({{"action", "upload"}, {"file", file}, {"parentMid", volumeMid}, {"readKey", readKey}});
  if (created["ok"] != true) throw std::runtime_error("upload: " + created.dump());
  const std::string id = created["taskId"];
  const json done = storageprobe::waitForTask(probe, id, 30min, eachPoll);
  const double t = seconds(Clock::now() - start);
  const std::string status = done.value("task", json::object()).value("Status", "");
  std::printf("upload of %s: %.2f s, %s\n", fs::path(file).filename().c_str(), t, status.c_str());
  std::fflush(stdout);
  if (status != "SUCCESSFUL") throw std::runtime_error("the upload did not end SUCCESSFUL: " + done.dump());
  return t;
}

// The attacks on one node, by name; the storage-request flood reaches every node at once.
const std::vector<std::string> kAttacks = {"idle upload streams", "junk upload streams", "frame headers",
                                           "idle RPC calls",      "silent forwards",     "stalled pings",
                                           "trickling uploads",   "idle stop streams",   "silent forward slots",
                                           "storage requests"};

// Every attack against one node, or only the one named.
std::vector<std::unique_ptr<cpattack::Attack>> attack(const devnet::Node& n, const std::string& only = "") {
  std::vector<std::unique_ptr<cpattack::Attack>> all;
  auto add = [&](const char* what, auto start) {
    if (!only.empty() && only != what) return;
    base::Result<std::unique_ptr<cpattack::Attack>> a = start();
    if (!a) throw std::runtime_error(std::string(what) + " against " + n.controlPlanePeerId + ": " + a.error().text());
    all.push_back(std::move(*a));
  };
  const std::string& addr = n.controlPlaneAddr;
  using cpattack::Attack;
  using cpattack::Kind;
  add("idle upload streams", [&] { return Attack::start(Kind::IdleUpload, "127.0.0.2", addr, 16, 16); });
  add("junk upload streams", [&] { return Attack::start(Kind::JunkUpload, "127.0.0.3", addr, 4, 8); });
  add("frame headers", [&] { return Attack::start(Kind::HeaderOnly, "127.0.0.2", addr, 4, 2); });
  add("idle RPC calls", [&] { return Attack::start(Kind::IdleRpc, "127.0.0.3", addr, 4, 64); });
  add("silent forwards", [&] { return Attack::silentForwards("127.0.0.4", "127.0.0.5", addr, 2, 8, 16, 4 << 20); });
  add("stalled pings", [&] { return Attack::start(Kind::StalledPing, "127.0.0.2", addr, 2, 500); });
  for (const char* ip : {"127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10"}) {
    add("trickling uploads", [&] { return Attack::start(Kind::TricklePins, ip, addr, 8, 16); });
  }
  add("idle stop streams", [&] { return Attack::start(Kind::IdleStop, "127.0.0.11", addr, 20, 64); });
  add("silent forward slots", [&] { return Attack::silentForwards("127.0.0.12", "127.0.0.13", addr, 2, 8, 32, 20); });
  return all;
}

// Storage requests nobody can answer, published by `identities` probes dialling `node` from
// 127.0.0.6, 4 each, again every 12 s (an answerer holds one for at most 10 s) until `stop`.
class StorageRequestFlood {
 public:
  StorageRequestFlood(const devnet::Devnet& net, const devnet::Node& node, const devnet::Node& unreachable,
                      int identities)
      : loop_([&net, &node, &unreachable, identities, this] {
          for (int round = 0; !stop_; ++round) {
            std::vector<std::unique_ptr<harness::AgentProcess>> probes;
            for (int p = 0; p < identities; ++p) {
              const auto now = std::chrono::system_clock::now();
              const json request = {
                  {"MessageType", "StorageRequest"}, {"MessageVersion", "1.0.0"},
                  {"Timestamp", tolm::p2p::storage::formatRfc3339Nano(now)},
                  {"AnswerBefore", tolm::p2p::storage::formatRfc3339Nano(now + std::chrono::hours(1))},
                  {"ID", base::sprintf("a0a0a0a0-%04x-4333-8444-5555%04x0000", round & 0xffff, p)},
                  {"CutOffDuration", int64_t(1'000'000'000'000'000'000)}, {"Size", 1000}, {"NodeClass", "user"},
                  {"ControlPlaneNodeId", "$SELF"}, {"UploadPlaneNodeId", "$SELF"},
                  {"DataPlaneNodeId", unreachable.controlPlanePeerId}, {"IpfsNodeId", unreachable.controlPlanePeerId},
                  {"DataPlaneMaddrs", json::array()}, {"IpfsMaddrs", json::array()}, {"TolmAgentMetrics", nullptr}};
              harness::AgentOptions o;
              o.binary = P2P_PROBE_BINARY;
              o.args = {"dial", node.controlPlaneAddr, "--listen", "/ip4/127.0.0.6/tcp/0", "--dial-from-listen",
                        "--storage-request-copies", "4", "--storage-request", request.dump(), "--collect", "12"};
              o.home = (fs::path(net.baseDir()) / base::sprintf("flood-%d", p)).string();
              fs::create_directories(o.home);
              if (auto probe = harness::AgentProcess::start(std::move(o))) {
                probes.push_back(std::move(*probe));
                published_ += 4;  // each probe publishes its copies as soon as it has dialled
              }
            }
            for (auto& probe : probes) {
              if (!probe->wait(60s)) probe->stop(9);
            }
          }
        }) {}
  ~StorageRequestFlood() {
    stop_ = true;
    loop_.join();
  }
  size_t published() const { return published_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> published_{0};
  std::thread loop_;
};

// Confines the calling thread, and so every thread and process it starts from now on, to the
// first `cores` of the cores it may run on now (the affinity it was started with).
void confineTo(int cores) {
  cpu_set_t given, set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof given, &given) != 0) {
    std::perror("sched_getaffinity");
    return;
  }
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c) {
    if (CPU_ISSET(c, &given)) {
      CPU_SET(c, &set);
      taken++;
    }
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

int run(int64_t sizeMiB, bool breakdown, int attackerCores, const std::string& keepIn,
        const std::set<std::string>& leftOut) {
  devnet::Options d;
  d.baseDir = keepIn;
  d.super = 4;
  d.storage = 2;
  if (!std::getenv("TOLM_AGENT_BINARY")) d.agentBinary = TOLM_AGENT_BINARY;
  d.fakesBinary = TOLM_FAKES_BINARY;
  auto net = devnet::Devnet::start(std::move(d));
  if (!net) throw std::runtime_error("devnet: " + net.error().text());
  if (auto r = (*net)->waitReady(8min); !r) throw std::runtime_error(r.error().text());
  const fs::path base = (*net)->baseDir();
  const auto env = storageprobe::userHome(**net, base / "uploader");
  const std::string readKey(64, '7');
  auto probe = std::make_unique<storageprobe::ProbeProcess>(std::vector<std::string>{}, env);
  auto ready = probe->next(300s);
  if (!ready || (*ready)["event"] != "ready") throw std::runtime_error("the uploader did not get ready");
  const json id = probe->ask({{"action", "identity"}, {"userId", "devnet-user"}, {"accountId", "devnet-account"}});
  if (id["ok"] != true) throw std::runtime_error("identity: " + id.dump());
  json volume;
  devnet::Devnet::waitUntil(
      [&] {
        volume = probe->ask({{"action", "volume"}, {"name", "Bench"}, {"readKey", readKey}});
        return volume["ok"] == true;
      },
      5min);
  if (volume["ok"] != true) throw std::runtime_error("volume: " + volume.dump());
  const int64_t size = sizeMiB << 20;
  const std::string quiet = (base / "quiet.bin").string(), attacked = (base / "attacked.bin").string();
  devnet::writeRandomFile(quiet, size);
  devnet::writeRandomFile(attacked, size);
  waitForDirectory(**net);

  std::vector<const devnet::Node*> targets;
  for (const auto& n : (*net)->nodes()) {
    if (n->nodeClass == "super" || n->nodeClass == "storage") targets.push_back(n.get());
  }
  const CpuSpan quietCpu(targets);
  const double alone = uploadOnce(*probe, quiet, volume["mid"], readKey, [] {});
  quietCpu.print("the upload without attack");
  // The devnet's agents and the uploader are started: what this process starts from here on is
  // the attackers'.
  const int given = base::availableCores();
  confineTo(attackerCores);
  std::printf("attackers on %d of the %d cores given\n", std::min(attackerCores, given), given);
  if (breakdown) {
    // Each attack alone, against every node, with an upload of a file of its own.
    for (const auto& name : kAttacks) {
      std::vector<std::unique_ptr<cpattack::Attack>> one;
      std::unique_ptr<StorageRequestFlood> flood;
      if (name == "storage requests") {
        flood = std::make_unique<StorageRequestFlood>(**net, *targets.front(), *targets.back(), 8);
      } else {
        for (const auto* n : targets) {
          for (auto& a : attack(*n, name)) one.push_back(std::move(a));
        }
      }
      std::this_thread::sleep_for(5s);
      const std::string file = (base / "alone.bin").string();
      devnet::writeRandomFile(file, size);
      const CpuSpan cpu(targets);
      const double t = uploadOnce(*probe, file, volume["mid"], readKey, [] {});
      std::printf("with %s alone: %.2f s (%.2f of the upload without attack)\n", name.c_str(), t, t / alone);
      cpu.print(name.c_str());
      std::fflush(stdout);
    }
  }
  std::vector<int64_t> before, peak;
  for (const auto* n : targets) {
    before.push_back(cpattack::rssKiB(n->pid()));
    peak.push_back(before.back());
  }
  std::vector<std::unique_ptr<cpattack::Attack>> attacks;
  for (const auto* n : targets) {
    for (const auto& name : kAttacks) {
      if (!leftOut.count(name)) {
        for (auto& a : attack(*n, name)) attacks.push_back(std::move(a));
      }
    }
  }
  std::unique_ptr<StorageRequestFlood> flood;
  if (!leftOut.count("storage requests")) {
    flood = std::make_unique<StorageRequestFlood>(**net, *targets.front(), *targets.back(), 8);
  }
  std::printf("attacks started; the upload under attack begins in 5 s\n");
  std::fflush(stdout);
  // The attacks in full swing: the idle streams and calls fill what they can.
  std::this_thread::sleep_for(5s);
  auto sample = [&] {
    for (size_t i = 0; i < targets.size(); i++) peak[i] = std::max(peak[i], cpattack::rssKiB(targets[i]->pid()));
  };
  const CpuSpan attackedCpu(targets);
  const double underAttack = uploadOnce(*probe, attacked, volume["mid"], readKey, sample);
  attackedCpu.print("the upload under attack");
  sample();
  size_t forwarded = 0;
  for (const auto& a : attacks) forwarded += a->accepted();
  attacks.clear();
  const size_t requests = flood ? flood->published() : 0;
  flood.reset();

  double maxGrowth = 0, sumGrowth = 0;
  for (size_t i = 0; i < targets.size(); i++) {
    const double growth = double(peak[i] - before[i]) / 1024.0;
    std::printf("%s %s: resident %.0f MiB before, %.0f MiB at the peak (+%.0f MiB)\n", targets[i]->nodeClass.c_str(),
                targets[i]->controlPlanePeerId.c_str(), double(before[i]) / 1024.0, double(peak[i]) / 1024.0, growth);
    maxGrowth = std::max(maxGrowth, growth);
    sumGrowth += growth;
  }
  std::printf("proxy frames of the attackers taken: %zu\n", forwarded);
  std::printf("unanswerable storage requests sent out: %zu\n", requests);
  std::printf("upload without attack: %.2f s (%.1f MiB/s), under attack: %.2f s (%.1f MiB/s)\n", alone,
              double(size) / kMiB / alone, underAttack, double(size) / kMiB / underAttack);
  std::printf("ratio: upload under every attack / without = %.2f\n", underAttack / alone);
  std::printf("resident growth of the attacked nodes: max %.0f MiB, sum %.0f MiB\n", maxGrowth, sumGrowth);
  std::fflush(stdout);
  probe.reset();
  (*net)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 64;
  bool breakdown = false;
  int attackerCores = std::max(1, base::availableCores() / 4);
  std::string keepIn;  // the local network's folder (homes, logs), kept after the run when given
  std::set<std::string> leftOut;  // attacks not run in the combined run
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      sizeMiB = std::stoll(argv[++i]);
    } else if (a == "--breakdown") {
      breakdown = true;
    } else if (a == "--attacker-cores" && i + 1 < argc) {
      attackerCores = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--keep" && i + 1 < argc) {
      keepIn = argv[++i];
    } else if (a == "--leave-out" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) {
        if (std::find(kAttacks.begin(), kAttacks.end(), name) == kAttacks.end()) {
          std::fprintf(stderr, "unknown attack %s\n", name.c_str());
          return 2;
        }
        leftOut.insert(name);
      }
    } else {
      const bool help = a == "--help" || a == "-h";
      std::fprintf(help ? stdout : stderr,
                   "usage: controlplane_attack_bench [--size-mib N] [--breakdown] [--attacker-cores N] [--keep DIR]\n"
                   "                                 [--leave-out NAME,NAME...]\n"
                   "attacks (for --leave-out):");
      for (const auto& name : kAttacks) std::fprintf(help ? stdout : stderr, " \"%s\"", name.c_str());
      std::fprintf(help ? stdout : stderr, "\n");
      return help ? 0 : 2;
    }
  }
  try {
    return run(sizeMiB, breakdown, attackerCores, keepIn, leftOut);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "controlplane_attack_bench: %s\n", e.what());
    return 1;
  }
}
