// What the storage-probe tests on a local network of agents share: a probe's home as a user node
// of the network, a client of its task-event socket, and waiting for a task a probe runs to end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/keys.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/probe_process_test.h"

namespace storageprobe {

// A client of a probe's task-event socket, reading whole lines without blocking.
class EventClient {
 public:
  explicit EventClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~EventClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Every complete line that has arrived.
  std::vector<nlohmann::json> drain() {
    std::vector<nlohmann::json> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      buffer_.append(buf, size_t(n));
    }
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      auto j = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A user node's home beside the network's: its own keys and ports, the network's tolmconfig.yaml;
// `adjust` changes its configuration before it is written.
inline std::map<std::string, std::string> userHome(
    const devnet::Devnet& net, const std::filesystem::path& home,
    const std::function<void(tolm::config::AgentConfigStruct&)>& adjust = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(home / ".tolm");
  tolm::config::AgentConfigStruct c;
  c.Class = "user";
  auto cp = tolm::config::generateControlPlanePrivKeyAndNodeId();
  auto dp = tolm::config::generateDataPlanePrivKeyAndNodeId();
  EXPECT_TRUE(cp && dp);
  c.ControlPlaneListenAddress = "127.0.0.1";
  c.ControlPlaneListenTcpPort1 = *devnet::freePort();
  c.ControlPlanePrivateKey = cp->privateKey;
  c.ControlPlaneNodeId = cp->nodeId;
  c.DataPlaneListenAddress = "127.0.0.1";
  c.DataPlaneListenTcpPort1 = *devnet::freePort();
  c.DataPlanePrivateKey = dp->privateKey;
  c.DataPlaneNodeId = dp->nodeId;
  if (adjust) adjust(c);
  std::ofstream(home / ".tolm" / "config.yaml") << tolm::config::serializeConfigYaml(c);
  const auto storage = net.nodesOf("storage");
  EXPECT_FALSE(storage.empty());
  fs::copy_file(fs::path(storage.front()->home) / ".tolm" / "tolmconfig.yaml", home / ".tolm" / "tolmconfig.yaml");
  std::string platform = net.fakes().platform;
  if (platform.ends_with("/v1/")) platform.resize(platform.size() - 4);
  return {{"HOME", home.string()},
          {"TOLM_HOME", (home / ".tolm").string()},
          {"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},
          {"TOLM_NAT_PORT_MAPPING", "off"},
          {"TOLM_PLATFORM_URL", platform},
          {"TOLM_EVENTS_URL", net.fakes().events},
          {"TOLM_HELPER_URL", net.fakes().helper},
          {"TOLM_SPEEDTEST_URL", net.fakes().speedtest},
          {"TOLM_API_SOCKET", (home / "api.sock").string()},
          {"TOLM_EVENTS_SOCKET", (home / "events.sock").string()}};
}

// Polls the task until it ends ("SUCCESSFUL", or "FAILED" for good) or the deadline passes; the
// last answer. `eachPoll` runs before every poll.
inline nlohmann::json waitForTask(ProbeProcess& p, const std::string& id, std::chrono::seconds timeout,
                                  const std::function<void()>& eachPoll = {}) {
  nlohmann::json last;
  devnet::Devnet::waitUntil(
      [&] {
        if (eachPoll) eachPoll();
        last = p.ask({{"action", "task"}, {"taskId", id}});
        const std::string status = last.value("task", nlohmann::json::object()).value("Status", "");
        return status == "SUCCESSFUL" ||
               (status == "FAILED" && last["task"].value("FailReason", "") == "NOT_RETRIABLE");
      },
      timeout);
  return last;
}

// Asks `action` again while its answer is an error containing `errorPart` (a refusal that writes
// nothing, from a network still filling its directory or too busy), until `limit`; the last answer.
inline nlohmann::json askRetryingWhile(ProbeProcess& p, const nlohmann::json& action, const std::string& errorPart,
                                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  nlohmann::json answer;
  devnet::Devnet::waitUntil(
      [&] {
        answer = p.ask(action);
        return answer.value("ok", false) || answer.value("error", "").find(errorPart) == std::string::npos;
      },
      limit);
  return answer;
}

}  // namespace storageprobe
