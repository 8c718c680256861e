// tolm-devnet [--super N] [--storage N] [--user N]: runs a local network of agents (4 super and
// 2 storage nodes by default: uploads need at least 4 super nodes, which hold every upload's
// metadata, and at least 4 storage or super nodes in all) until SIGINT or SIGTERM. With fewer super
// nodes it says on stderr that the network cannot take uploads. Prints one JSON line per node as it
// starts ({"event":"node",...}, with the node's "restPort" and "metricsPort" on 127.0.0.1, 0 on user
// nodes; its TCP port takes bearer tokens of the fakes' identity provider, whose POST
// "/test/token" with the form "sub=<subject>" mints one), a line naming the fakes' addresses and the network's folder
// ({"event":"fakes","platform":..,"events":..,"helper":..,"speedtest":..,"identity":..,"geoip":..,
// "baseDir":..}; "baseDir"/swarm.json holds the network's bootstrap nodes and swarm key as a
// posted configuration takes them), then {"event":"ready"} once every node's both planes and its
// storage status report READY (or {"event":"error","error":...}), and stops every agent by its pid
// on the stop signal.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/devnet/devnet.h"

namespace {

int countArg(const char* value) {
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || n < 0 || n > 64) throw std::runtime_error(std::string("not a node count: ") + value);
  return int(n);
}

void emit(const nlohmann::ordered_json& j) { std::cout << j.dump() << std::endl; }

}  // namespace

constexpr const char* kUsage =
    "usage: tolm-devnet [--super N] [--storage N] [--user N]\n"
    "  default: 4 super and 2 storage nodes, no user node. Uploads need at least 4 super nodes\n"
    "  (every upload's metadata goes to 4 of them) and 4 storage or super nodes in all; a smaller\n"
    "  network starts, but every upload on it ends with not_enough_peers.";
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
      if (i + 1 >= argc) throw std::runtime_error(kUsage);
      if (a == "--super") options.super = countArg(argv[++i]);
      else if (a == "--storage") options.storage = countArg(argv[++i]);
      else if (a == "--user") options.user = countArg(argv[++i]);
      else throw std::runtime_error("unknown flag " + a);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (options.super < kUploadSuperNodes) {
    std::cerr << "tolm-devnet: with " << options.super << " super node(s) this network cannot take uploads (they need "
              << kUploadSuperNodes << " super nodes, which hold every upload's metadata)\n";
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto net = devnet::Devnet::start(options, [](const devnet::Node& n) { std::cout << n.json() << std::endl; });
  if (!net) {
    emit({{"event", "error"}, {"error", net.error().text()}});
    return 1;
  }
  const devnet::FakeUrls& f = (*net)->fakes();
  emit({{"event", "fakes"}, {"platform", f.platform}, {"events", f.events}, {"helper", f.helper},
        {"speedtest", f.speedtest}, {"identity", f.identity}, {"geoip", f.geoip}, {"baseDir", (*net)->baseDir()}});
  if ((*net)->userNodesSkipped()) emit({{"event", "skipped"}, {"class", "user"}, {"reason", "less than 5 GiB free"}});
  if (auto ready = (*net)->waitReady(std::chrono::minutes(5)); !ready) {
    emit({{"event", "error"}, {"error", ready.error().text()}});
  } else {
    emit({{"event", "ready"}});
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*net)->stop();
  return 0;
}
