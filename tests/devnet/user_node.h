// A plain user node of a local network of agents, driven black-box over its REST socket as a
// local application drives it: its own HOME, the network's fakes, its planes started by a posted
// configuration and a bearer token; a user's workspace created and opened; upload tasks posted as
// the route's form. Not thread-safe but for call() and the task helpers, which only send requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/devnet/devnet.h"
#include "tests/harness/agent_process.h"

namespace devnet {

using Headers = std::map<std::string, std::string>;

// An unsigned bearer token naming `subject` (a user node checks no signature).
std::string unsignedUserToken(const std::string& subject);

// The multipart body (boundary "B") of a task that uploads the file at `path` into `parent` as
// `name`.
std::string uploadTaskForm(const std::string& path, const std::string& parent, const std::string& name);

// One user's workspace on a node: its headers and the MIDs the routes need.
struct UserWorkspace {
  std::string userId, masterKey, workspace, readKey, volume, trash;
  Headers user;   // bearer token and user id
  Headers keyed;  // and the read key
};

class UserNode {
 public:
  // `home`: the node's HOME (made when missing); its config.yaml is written there.
  UserNode(const Devnet& net, std::filesystem::path home);
  ~UserNode();
  UserNode(const UserNode&) = delete;
  UserNode& operator=(const UserNode&) = delete;

  // Starts the agent, gives it a token and the network's configuration and waits until its storage
  // status is "READY".
  base::Result<void> start(std::chrono::milliseconds timeout = std::chrono::minutes(5));
  // Stops the agent (SIGTERM) and starts it again on the same home.
  base::Result<void> restart(std::chrono::milliseconds timeout = std::chrono::minutes(5));
  harness::HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                           Headers headers = {}) const;
  // Creates and opens `userId`'s workspace (calling again while the network is still too small to
  // place its metadata, up to `timeout`).
  base::Result<UserWorkspace> workspace(const std::string& userId, char keyDigit,
                                        std::chrono::milliseconds timeout = std::chrono::minutes(5)) const;
  // Posts an upload task of the file at `path` into `parentMid`; its task id.
  base::Result<std::string> postUpload(const UserWorkspace& w, const std::filesystem::path& path,
                                       const std::string& parentMid) const;
  // GET "/tasks/:id" (an empty object when the answer is no JSON object).
  nlohmann::json task(const UserWorkspace& w, const std::string& taskId) const;
  // Posts the upload of the file at `path` into `parent` as `name` with the user's `keyed` headers
  // and waits (up to `timeout`) for it to end SUCCESSFUL or FAILED NOT_RETRIABLE, asking again
  // after a RETRIABLE failure; the task as last read (an empty object when the post failed).
  nlohmann::json uploadTask(const Headers& keyed, const std::string& path, const std::string& parent,
                            const std::string& name, std::chrono::milliseconds timeout) const;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path tolmPath() const { return home_ / ".tolm"; }
  pid_t pid() const { return agent_ ? agent_->pid() : -1; }
  const harness::AgentProcess* agent() const { return agent_.get(); }

 private:
  const Devnet& net_;
  std::filesystem::path home_;
  std::unique_ptr<harness::AgentProcess> agent_;
};

}  // namespace devnet
