// The fixture of the namespace cases on a local network: one network of agents and one user node
// for the whole suite, a second user node where a case starts one, and the calls the cases make
// through the nodes' REST sockets and to the network's platform fake.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lib/base/testing/files.h"
#include "src/misc/identity/jwt.h"
#include "tests/devnet/devnet.h"
#include "tests/devnet/user_node_test.h"

namespace tolm_namespace_devnet {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Headers = std::map<std::string, std::string>;

// A user node checks no signature; the token names the user.
inline std::string tokenOf(const std::string& subject) { return devnet::unsignedUserToken(subject); }

inline std::string message(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<" + body + ">";
}

// One HTTP/1.1 request to the network's platform fake; the status and the JSON body.
inline std::pair<int, json> platformCall(const std::string& base, const std::string& method, const std::string& path,
                                  const std::string& body = "") {
  // base: "http://127.0.0.1:<port>/v1/"
  const uint16_t port = static_cast<uint16_t>(std::atoi(base.c_str() + base.rfind(':') + 1));
  auto a = devnet::tcpRequest(port, method, "/v1/" + path, {{"Content-Type", "application/json"}}, body, 60s);
  if (!a) return {0, json()};
  return {a->status, json::parse(a->body, nullptr, false)};
}

// Sends a request on the agent's REST socket and returns the open connection without reading the
// answer: the caller closes it to leave mid-request.
inline int sendAndKeepOpen(const std::string& socketPath, const std::string& method, const std::string& target,
                    const Headers& headers, const std::string& body) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return fd;
}

// A user node of its own on the network's fakes, its planes started by a posted configuration.
struct UserNode : devnet::TestUserNode {
  explicit UserNode(const devnet::Devnet& net) : devnet::TestUserNode(net, "tolm-devnet-namespace") {}
};

// One user's workspace on the node: its headers and the MIDs the routes need.
struct Workspace {
  std::string userId, masterKey, workspace, readKey, volume, trash, accountId;
  Headers user;  // bearer token and user id
  Headers keyed;  // and the read key
};

class NamespaceOnDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet::Options o;
    // Four super nodes: a workspace's blocks are metadata, which placement puts on four of them.
    o.super = 4;
    o.storage = 2;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto net = devnet::Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = net->release();
    auto ready = net_->waitReady(6min);
    ASSERT_TRUE(ready) << ready.error().text();
    user_ = new UserNode(*net_);
    user_->start();
  }
  static void TearDownTestSuite() {
    delete user_;
    delete net_;
  }
  void SetUp() override {
    if (!user_ || !user_->agent()) GTEST_SKIP() << "the network or the user node did not start";
  }

  static UserNode& node() { return *user_; }

  // A call again while placement finds too few peers (the network still filling its directory).
  static harness::HttpAnswer placing(const std::string& method, const std::string& target, const std::string& body,
                                     const Headers& headers) {
    harness::HttpAnswer a;
    devnet::Devnet::waitUntil(
        [&] {
          a = node().call(method, target, body, headers);
          return a.body.find("not_enough_peers") == std::string::npos &&
                 a.body.find("not enough successful peers") == std::string::npos;
        },
        300s);
    return a;
  }

  // Creates and opens the user's workspace.
  static Workspace workspaceOf(const std::string& userId, char keyDigit) {
    Workspace w;
    w.userId = userId;
    w.masterKey = std::string(64, keyDigit);
    w.user = {{"Authorization", "Bearer " + tokenOf(userId)}, {"X-Tolm-User-ID", userId}};
    auto created = placing("POST", "/workspaces", json{{"user_key", w.masterKey}}.dump(), w.user);
    EXPECT_EQ(created.status, 201) << created.body;
    auto ws = json::parse(created.body, nullptr, false);
    if (!ws.is_object()) return w;
    w.workspace = ws["workspace_mid"];
    w.readKey = ws["read_key"];
    w.volume = ws["volumes"][0]["volumeMID"];
    w.trash = ws["trash_mid"];
    auto headers = w.user;
    headers["X-Tolm-User-Key"] = w.masterKey;
    auto opened = node().call("GET", "/workspaces/" + w.workspace, "", headers);
    EXPECT_EQ(opened.status, 201) << opened.body;
    w.keyed = w.user;
    w.keyed["X-Tolm-Read-Key"] = w.readKey;
    auto profile = platformCall(net_->fakes().platform, "GET", "users/" + userId);
    w.accountId = profile.second.value("userAccountID", "");
    EXPECT_FALSE(w.accountId.empty());
    return w;
  }

  static std::string mkdir(const Workspace& w, const std::string& parent, const std::string& name) {
    auto made = placing("POST", "/directories", json{{"name", name}, {"parent_mid", parent}}.dump(), w.keyed);
    EXPECT_EQ(made.status, 201) << made.body;
    auto j = json::parse(made.body, nullptr, false);
    return j.is_object() ? j.value("mid", "") : "";
  }
  // The entries of a folder or a volume: their MIDs in order.
  static std::vector<std::string> children(const Workspace& w, const std::string& mid, bool volume = false) {
    auto listed = node().call("GET", (volume ? "/volumes/" : "/directories/") + mid, "", w.keyed);
    EXPECT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> out;
    auto j = json::parse(listed.body, nullptr, false);
    if (!j.is_object() || !j["children"].is_array()) return out;
    for (const auto& c : j["children"]) out.push_back(c.value("mid", ""));
    return out;
  }
  static int64_t expiryOf(const std::string& mid) {
    auto [status, record] = platformCall(net_->fakes().platform, "GET", "mutablerecords/" + mid);
    EXPECT_EQ(status, 200) << mid;
    return record.is_object() ? record.value("expire", int64_t{-99}) : -99;
  }
  static int64_t volumeSize(const Workspace& w) {
    auto j = json::parse(node().call("GET", "/volumes/" + w.volume, "", w.keyed).body, nullptr, false);
    return j.is_object() ? j.value("size", int64_t{-1}) : -1;
  }
  static int64_t accountingOf(const std::string& accountId) {
    auto [status, a] = platformCall(net_->fakes().platform, "GET", "dataAccounting/" + accountId);
    return status == 200 && a.is_object() ? a.value("storageSize", int64_t{0}) : 0;
  }
  // Uploads `size` bytes into `parent` as a task and waits for it; the file's MID. A task that
  // fails for good (a network too busy to take the file's metadata) is posted again, twice at most.
  static std::string upload(const Workspace& w, const std::string& parent, size_t size, const std::string& name,
                            const UserNode* on = nullptr) {
    json task;
    for (int attempt = 0; attempt < 3; ++attempt) {
      task = uploadOnce(w, parent, size, name, on);
      if (task.value("status", "") == "SUCCESSFUL") return task.value("resultMid", "");
    }
    ADD_FAILURE() << "the upload of " << name << " did not succeed: " << task.dump();
    return "";
  }
  static json uploadOnce(const Workspace& w, const std::string& parent, size_t size, const std::string& name,
                         const UserNode* on = nullptr) {
    const UserNode& n = on ? *on : node();
    const fs::path file = n.home() / name;
    std::ofstream(file, std::ios::binary) << std::string(size, 'u');
    return n.uploadTask(w.keyed, file.string(), parent, name, 240s);
  }
  static harness::HttpAnswer trashItem(const Workspace& w, const std::string& mid, const std::string& parent) {
    return node().call("POST", "/trash/" + w.trash,
                       json{{"mid", mid}, {"parentMid", parent}, {"path", "/" + mid}, {"volumeMid", w.volume}}.dump(),
                       w.keyed);
  }

  // The requests sent at one moment, each on its own connection; their answers in order.
  static std::vector<harness::HttpAnswer> atOnce(const std::vector<std::function<harness::HttpAnswer()>>& calls) {
    std::vector<harness::HttpAnswer> answers(calls.size());
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < calls.size(); ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          answers[i] = calls[i]();
        });
      }
    }
    return answers;
  }

  static inline devnet::Devnet* net_ = nullptr;
  static inline UserNode* user_ = nullptr;
};

}  // namespace tolm_namespace_devnet
