// tolm-devnet [--super N] [--storage N] [--user N]: runs a local network of agents (4 super and
// 2 storage nodes by default: uploads need at least 4 super nodes, which hold every upload's
// metadata, and at least 4 storage or super nodes in all) until SIGINT or SIGTERM, which stop it at
// any moment, also while it starts or waits. With fewer super nodes it says on stderr that the
// network cannot take uploads; a network that can never get ready says why at once, in one
// {"event":"error"} line. Prints one JSON line per node as it starts ({"event":"node",...}, with the
// node's REST "socket", its "restPort" and "metricsPort" on 127.0.0.1, 0 on user
// nodes; its TCP port takes bearer tokens of the fakes' identity provider, whose POST
// "/test/token" with the form "sub=<subject>" mints one), a line naming the fakes' addresses and the network's folder
// ({"event":"fakes","platform":..,"events":..,"helper":..,"speedtest":..,"identity":..,"geoip":..,
// "baseDir":..,"plainUserEnv":..}; "baseDir"/swarm.json holds the network's bootstrap nodes and
// swarm key as a posted configuration takes them, "plainUserEnv" the settings of a plain user node
// of this network, whose home is ready), then {"event":"ready"} once every node's both planes and its
// storage status report READY (or {"event":"error","error":...}), and stops every agent by its pid
// on the stop signal.
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/devnet/devnet.h"

namespace {

int countArg(const std::string& flag, const char* value) {
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || n < 0 || n > 64) {
    throw std::runtime_error(flag + " takes a node count from 0 to 64, not '" + value + "'");
  }
  return int(n);
}

void emit(const nlohmann::ordered_json& j) { std::cout << j.dump() << std::endl; }

// The stop signal, heard by a thread of its own from the start on (the signals are blocked in
// every other thread), so that it ends the network whatever the main thread is waiting for.
class StopSignal {
 public:
  StopSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      std::lock_guard lock(mu_);
      heard_ = true;
      cv_.notify_all();
    }).detach();
  }
  bool heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return heard_; });
  }

 private:
  sigset_t set_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool heard_ = false;  // guarded by mu_
};

}  // namespace

constexpr const char* kUsage =
    "usage: tolm-devnet [--super N] [--storage N] [--user N]\n"
    "  default: 4 super and 2 storage nodes, no user node. Uploads need at least 4 super nodes\n"
    "  (every upload's metadata goes to 4 of them) and 4 storage or super nodes in all; a smaller\n"
    "  network starts, but every upload on it ends with not_enough_peers. Storage and user nodes\n"
    "  get ready only with 4 other agents. User nodes run in contribution mode. Ctrl-C stops it.\n"
    "  A plain user node of a running network (<baseDir> from the \"fakes\" line) and a first request:\n"
    "    env -u TOLM_HOME $(cat <baseDir>/plain-user.env) tolm-agent daemon --class user &\n"
    "    curl --unix-socket <baseDir>/plain-user/agent.sock -X POST -H 'Content-Type: application/json' \\\n"
    "      --data-binary @<baseDir>/swarm.json http://agent/configuration";
// Uploads place their metadata on this many super nodes.
constexpr int kUploadSuperNodes = 4;

int main(int argc, char** argv) {
  devnet::Options options;
  options.super = kUploadSuperNodes;
  options.storage = 2;
  // The programs of this build unless the environment names others.
  if (!std::getenv("TOLM_AGENT_BINARY")) options.agentBinary = TOLM_AGENT_BINARY;
  if (!std::getenv("TOLM_FAKES_BINARY")) options.fakesBinary = TOLM_FAKES_BINARY;
  try {
    for (int i = 1; i < argc; i++) {
      const std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        std::cout << kUsage << std::endl;
        return 0;
      }
      int* count = a == "--super" ? &options.super : a == "--storage" ? &options.storage : a == "--user" ? &options.user : nullptr;
      if (!count) throw std::runtime_error("unknown flag " + a);
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a node count");
      *count = countArg(a, argv[++i]);
    }
  } catch (const std::exception& e) {
    std::cerr << "tolm-devnet: " << e.what() << "\n" << kUsage << "\n";
    return 2;
  }
  if (options.super < kUploadSuperNodes) {
    std::cerr << "tolm-devnet: with " << options.super << " super node(s) this network cannot take uploads (they need "
              << kUploadSuperNodes << " super nodes, which hold every upload's metadata)\n";
  }
  StopSignal stop;
  options.stopRequested = [&stop] { return stop.heard(); };
  const std::string neverReady = devnet::whyNeverReady(options);
  if (!neverReady.empty()) emit({{"event", "error"}, {"error", neverReady}});

  auto net = devnet::Devnet::start(options, [](const devnet::Node& n) { std::cout << n.json() << std::endl; });
  if (!net) {
    if (stop.heard()) return 0;
    emit({{"event", "error"}, {"error", net.error().text()}});
    return 1;
  }
  const devnet::FakeUrls& f = (*net)->fakes();
  auto plainUser = (*net)->writePlainUserNodeHome();
  if (!plainUser) emit({{"event", "error"}, {"error", plainUser.error().text()}});
  emit({{"event", "fakes"}, {"platform", f.platform}, {"events", f.events}, {"helper", f.helper},
        {"speedtest", f.speedtest}, {"identity", f.identity}, {"geoip", f.geoip}, {"baseDir", (*net)->baseDir()},
        {"plainUserEnv", plainUser ? *plainUser : ""}});
  if ((*net)->userNodesSkipped()) emit({{"event", "skipped"}, {"class", "user"}, {"reason", "less than 5 GiB free"}});
  if (neverReady.empty()) {
    if (auto ready = (*net)->waitReady(std::chrono::minutes(5)); !ready) {
      if (!stop.heard()) emit({{"event", "error"}, {"error", ready.error().text()}});
    } else {
      emit({{"event", "ready"}});
    }
  }
  stop.wait();
  (*net)->stop();
  return 0;
}
