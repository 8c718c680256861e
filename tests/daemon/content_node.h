// What the daemon tests share to run agents whose content node starts: free loopback ports in
// "config.yaml", "tolmconfig.yaml" with the data-plane bootstrap peers and swarm key, p2p-probe
// peers in that swarm (child processes with their JSON lines), and waits on output lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/devnet/devnet.h"
#include "tests/harness/agent_process.h"

namespace daemontest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kSwarmKeyHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
inline constexpr const char* kOtherSwarmKeyHex = "ff02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// The "swarm.key" text of a hex key.
inline std::string swarmKeyText(const std::string& hex = kSwarmKeyHex) { return "/key/swarm/psk/1.0.0/\n/base16/\n" + hex; }

// A TCP port of 127.0.0.1 for an agent to listen on (the agent's storage and super classes take
// no port 0).
inline int freePort() { return *devnet::freePort(); }

// "config.yaml" with both planes on 127.0.0.1 at free ports; returns the data-plane port.
inline int writeAgentConfig(const std::string& tolmPath, const std::string& nodeClass = "") {
  fs::create_directories(tolmPath);
  const int dataPort = freePort();
  std::ofstream out(tolmPath + "/config.yaml");
  if (!nodeClass.empty()) out << "class: " << nodeClass << "\n";
  out << "dataplanelistenaddress: 127.0.0.1\ndataplanelistentcpport1: " << dataPort
      << "\ncontrolplanelistenaddress: 127.0.0.1\ncontrolplanelistentcpport1: " << freePort() << "\n";
  return dataPort;
}

// "tolmconfig.yaml": the data-plane bootstrap peers and the swarm key (written with YAML escapes).
inline void writeTolmConfig(const std::string& tolmPath, const std::vector<std::string>& dataPlanePeers,
                            const std::string& keyHex = kSwarmKeyHex) {
  fs::create_directories(tolmPath);
  std::ofstream out(tolmPath + "/tolmconfig.yaml");
  out << "controlplanesupernodes: []\ndataplanesupernodes: [";
  for (size_t i = 0; i < dataPlanePeers.size(); ++i) out << (i ? ", " : "") << '"' << dataPlanePeers[i] << '"';
  out << "]\ndataplaneswarmkey: \"/key/swarm/psk/1.0.0/\\n/base16/\\n" << keyHex << "\"\n";
}

// Polls `cond` until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A p2p-probe process and its JSON lines.
class Probe {
 public:
  // `p2p-probe <args...>` with a swarm key file of `keyHex` under `dir`.
  static base::Result<std::unique_ptr<Probe>> start(const fs::path& dir, std::vector<std::string> args,
                                                    const std::string& keyHex = kSwarmKeyHex) {
    fs::create_directories(dir);
    std::ofstream(dir / "swarm.key") << swarmKeyText(keyHex);
    harness::AgentOptions o;
    o.binary = TOLM_P2P_PROBE;
    o.args = std::move(args);
    o.args.push_back("--swarm-key");
    o.args.push_back((dir / "swarm.key").string());
    o.home = dir.string();
    auto p = harness::AgentProcess::start(std::move(o));
    if (!p) return std::unexpected(p.error());
    std::unique_ptr<Probe> probe(new Probe());
    probe->proc_ = std::move(*p);
    return probe;
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(proc_->stdoutText());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::milliseconds timeout) const {
    std::optional<nlohmann::json> found;
    waitUntil(
        [&] {
          for (const auto& e : events()) {
            if (pred(e)) {
              found = e;
              return true;
            }
          }
          return proc_->wait(0ms).has_value();
        },
        timeout);
    if (!found) {
      for (const auto& e : events()) {
        if (pred(e)) return e;
      }
    }
    return found;
  }
  // The first announced address of a listening probe, with its "/p2p/" part.
  std::optional<std::string> listenAddr(std::chrono::milliseconds timeout = 20s) const {
    auto ready = waitFor([](const nlohmann::json& e) { return e.value("event", "") == "ready"; }, timeout);
    if (!ready || ready->value("multiaddrs", nlohmann::json::array()).empty()) return std::nullopt;
    return (*ready)["multiaddrs"][0].get<std::string>();
  }
  bool connectedTo(const std::string& peerId) const {
    for (const auto& e : events()) {
      if (e.value("event", "") == "connected" && e.value("peerId", "") == peerId) return true;
    }
    return false;
  }
  std::string text() const { return proc_->stdoutText() + proc_->stderrText(); }
  harness::AgentProcess& process() { return *proc_; }

 private:
  Probe() = default;
  std::unique_ptr<harness::AgentProcess> proc_;
};

// `count` listening probes in the swarm of `keyHex`, and their addresses.
struct ProbeSet {
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<std::string> addrs;
};
inline base::Result<ProbeSet> listeningProbes(const fs::path& dir, int count, const std::string& keyHex = kSwarmKeyHex) {
  ProbeSet set;
  for (int i = 0; i < count; ++i) {
    auto p = Probe::start(dir / ("probe" + std::to_string(i)), {"listen"}, keyHex);
    if (!p) return std::unexpected(p.error());
    auto addr = (*p)->listenAddr();
    if (!addr) return base::fail("probe " + std::to_string(i) + " did not get ready: " + (*p)->text());
    set.addrs.push_back(*addr);
    set.probes.push_back(std::move(*p));
  }
  return set;
}

// The text after `prefix` up to the end of its line, once `prefix` appears in `text`.
inline std::optional<std::string> lineRest(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  at += prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

}  // namespace daemontest
