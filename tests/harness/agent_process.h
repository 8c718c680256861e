// Runs `tolm-agent` as a child process for multi-process tests and the demo: a temporary HOME,
// its own socket paths and ports, the TOLM_... settings that point it at the fakes. Readiness is
// awaited by polling the REST socket, never by sleeping a fixed time; the agent is stopped by its
// pid. Not thread-safe: one owner drives one agent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace harness {

struct AgentOptions {
  std::string binary;                          // default: $TOLM_AGENT_BINARY
  std::vector<std::string> args = {"daemon"};  // command line after the program name
  std::map<std::string, std::string> env;      // added to (and overriding) the inherited environment
  std::string home;                            // default: a new temporary directory, removed at the end
};

struct HttpAnswer {
  int status = 0;
  std::string headers;  // the raw header block
  std::string body;
};

class AgentProcess {
 public:
  // Spawns the agent. The socket paths are under HOME unless `env` sets them.
  static base::Result<std::unique_ptr<AgentProcess>> start(AgentOptions options);
  ~AgentProcess();  // kills a still running agent, removes a temporary HOME

  const std::string& home() const { return home_; }
  std::string tolmPath() const { return home_ + "/.tolm"; }
  const std::string& restSocket() const { return restSocket_; }
  const std::string& eventSocket() const { return eventSocket_; }
  pid_t pid() const { return pid_; }

  // Polls until the REST socket answers an HTTP request (any status), or the process ends.
  base::Result<void> waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls until `path` exists.
  bool waitForFile(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // One HTTP/1.1 request over the REST socket.
  base::Result<HttpAnswer> request(const std::string& method, const std::string& target,
                                   const std::map<std::string, std::string>& headers = {},
                                   const std::string& body = "") const;

  // Sends `signal` and waits for the exit; returns the exit status (128 + signal when killed).
  int stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end by itself; nothing when it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  AgentProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  bool ownsHome_ = false;
  std::string home_, restSocket_, eventSocket_, stdoutPath_, stderrPath_;
};

// Sends one HTTP/1.1 request over the Unix socket at `socketPath` and reads the whole answer.
base::Result<HttpAnswer> unixHttpRequest(const std::string& socketPath, const std::string& method,
                                         const std::string& target, const std::map<std::string, std::string>& headers,
                                         const std::string& body);

}  // namespace harness
