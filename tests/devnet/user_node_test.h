// A plain user node of its own on a local network of agents, for the black-box tests that drive one
// through its REST socket: its home with a user node's "config.yaml", the agent started on the
// network's fakes, a token put and the network's configuration posted, then waited for until its
// storage status is "READY". Header only: the including test target defines TOLM_AGENT_BINARY and
// links the harness, the devnet library, lib/base/testing, src/misc/identity and nlohmann_json.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/files.h"
#include "src/misc/identity/jwt.h"
#include "tests/devnet/devnet.h"
#include "tests/harness/agent_process.h"

namespace devnet {

// A bearer token naming `subject`: a user node checks no signature.
inline std::string unsignedUserToken(const std::string& subject) {
  using tolm::misc::jwt::base64UrlEncode;
  return base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         base64UrlEncode(nlohmann::json{{"sub", subject}, {"exp", 4102444800}}.dump()) + "." + base64UrlEncode("x");
}

// The multipart body (boundary "B") of a task that uploads the file at `path` into `parent` as
// `name`.
inline std::string uploadTaskForm(const std::string& path, const std::string& parent, const std::string& name) {
  const std::string meta = nlohmann::json{{"filePath", path}, {"parentMid", parent}, {"filename", name}}.dump();
  std::string form;
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"type", "FILE_UPLOAD"}, {"jsonMetadata", meta}, {"metadataVersion", "1.0.0"}}) {
    form += "--B\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  }
  return form + "--B--\r\n";
}

class UserNode {
 public:
  explicit UserNode(const Devnet& net, const std::string& homePrefix = "tolm-devnet-user")
      : net_(net), home_(homePrefix) {
    tolmPath_ = home_.path() / ".tolm";
    auto written = writeUserNodeConfig(tolmPath_.string());
    EXPECT_TRUE(written) << written.error().text();
  }
  ~UserNode() {
    if (agent_) agent_->stop(SIGKILL);
  }

  // Starts the agent and waits (5 minutes at most) for its storage status to be "READY".
  void start() {
    harness::AgentOptions o;
    o.binary = TOLM_AGENT_BINARY;
    o.home = home_.path().string();
    std::string platform = net_.fakes().platform;
    if (platform.ends_with("/v1/")) platform.resize(platform.size() - 4);
    o.env = {{"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},  {"TOLM_NAT_PORT_MAPPING", "off"},
             {"TOLM_PLATFORM_URL", platform},      {"TOLM_EVENTS_URL", net_.fakes().events},
             {"TOLM_HELPER_URL", net_.fakes().helper}, {"TOLM_SPEEDTEST_URL", net_.fakes().speedtest},
             {"TOLM_API_PORT", "0"},               {"TOLM_METRICS_PORT", "0"}};
    auto agent = harness::AgentProcess::start(o);
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
    auto serving = agent_->waitUntilServing(std::chrono::seconds(60));
    ASSERT_TRUE(serving) << serving.error().text() << agent_->stdoutText();
    ASSERT_EQ(call("PUT", "/token", "", {{"Authorization", "Bearer " + unsignedUserToken("auth0|first")}}).status, 204);
    auto posted = call("POST", "/configuration",
                       nlohmann::json{{"ipfsbootstrapNodes", net_.dataPlaneSuperNodes()},
                                      {"p2pbootstrapNodes", net_.controlPlaneSuperNodes()},
                                      {"swarm", net_.swarmKeyText()}}
                           .dump());
    ASSERT_EQ(posted.status, 200) << posted.body;
    std::string status;
    const bool ready = Devnet::waitUntil(
        [&] {
          auto j = nlohmann::json::parse(call("GET", "/health").body, nullptr, false);
          status = j.is_object() ? j.value("storageStatus", "") : "";
          return status == "READY";
        },
        std::chrono::minutes(5));
    ASSERT_TRUE(ready) << "the user node stayed " << status;
  }

  // Stops the agent and starts it again on the same home.
  void restart() {
    if (agent_) agent_->stop(SIGTERM);
    agent_.reset();
    start();
  }

  // A request on the socket (a JSON body unless the headers name another type).
  harness::HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                           std::map<std::string, std::string> headers = {}) const {
    if (!body.empty() && !headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
    auto a = agent_->request(method, target, headers, body);
    return a ? *a : harness::HttpAnswer{};
  }

  // Posts the upload of the file at `path` into `parent` as a task with the user's `keyed` headers
  // and waits (up to `timeout`) for it to end SUCCESSFUL or FAILED NOT_RETRIABLE, asking again
  // after a RETRIABLE failure; the task as last read (an empty object when the post failed).
  nlohmann::json uploadTask(const std::map<std::string, std::string>& keyed, const std::string& path,
                            const std::string& parent, const std::string& name, std::chrono::seconds timeout) const {
    auto headers = keyed;
    headers["Content-Type"] = "multipart/form-data; boundary=B";
    auto posted = agent_->request("POST", "/tasks", headers, uploadTaskForm(path, parent, name));
    EXPECT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().text());
    if (!posted || posted->status != 200) return nlohmann::json::object();
    const std::string taskId = nlohmann::json::parse(posted->body)["id"];
    nlohmann::json task;
    Devnet::waitUntil(
        [&] {
          task = nlohmann::json::parse(call("GET", "/tasks/" + taskId, "", keyed).body, nullptr, false);
          const std::string status = task.value("status", "");
          if (status == "FAILED" && task.value("failReason", "") == "RETRIABLE") {
            (void)call("POST", "/tasks/" + taskId + "/retry", "", keyed);
          }
          return status == "SUCCESSFUL" || (status == "FAILED" && task.value("failReason", "") == "NOT_RETRIABLE");
        },
        timeout);
    return task;
  }

  const Devnet& net_;
  base::testing::TempDir home_;
  std::filesystem::path tolmPath_;
  std::unique_ptr<harness::AgentProcess> agent_;
};

}  // namespace devnet
