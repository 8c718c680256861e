// What the daemon tests share: the command line and settings of a node of a given class, on
// ports chosen by the system, and the "tolmconfig.yaml" that storage and super nodes need.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/daemon/content_node.h"
#include "tests/harness/agent_process.h"

namespace daemontest {

inline const std::string kToken(64, 'a');

inline harness::AgentOptions optionsFor(const std::string& nodeClass, bool withToken = true) {
  harness::AgentOptions options;
  options.binary = TOLM_AGENT_BINARY;
  options.args = {"daemon", "--class", nodeClass};
  if (withToken) {
    options.args.push_back("--token");
    options.args.push_back(kToken);
  }
  options.env["TOLM_NODE_CLASS_TOKEN"] = kToken;
  options.env["TOLM_API_PORT"] = "0";
  options.env["TOLM_METRICS_PORT"] = "0";
  options.env["TOLM_IDENTITY_PROVIDER_HOST"] = "127.0.0.1:1";
  options.env["TOLM_PLATFORM_AUDIENCE"] = "https://platform.test";
  options.env["TOLM_NAT_PORT_MAPPING"] = "off";
  return options;
}

// "tolmconfig.yaml" with a valid swarm key and no peers, and "config.yaml" with both planes on free
// loopback ports: the content node of a storage node then waits for peers, a super node's is ready.
inline void writeTolmConfig(const std::string& home) {
  writeAgentConfig(home + "/.tolm");
  writeTolmConfig(home + "/.tolm", {});
}

// One HTTP/1.1 exchange on 127.0.0.1:port; the raw answer, "" when the connection failed.
inline std::string overTcp(uint16_t port, const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string answer;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  ::close(fd);
  return answer;
}

}  // namespace daemontest
