#include "tests/devnet/devnet.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/random.h"
#include "src/config/addresses.h"
#include "src/config/config.h"
#include "src/config/keys.h"

namespace devnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<void> writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return base::fail("cannot write " + path);
  return base::ok();
}

}  // namespace

namespace {

// Ports handed out on this machine are noted as files "<port>" holding the pid of the process that
// took them, under a lock shared by every process: a port picked by another test process that has
// not yet bound it is never handed out twice. A note whose process has ended is taken over.
class PortNotes {
 public:
  PortNotes() : dir_(fs::temp_directory_path() / "tolm-devnet-ports") {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    lockFd_ = ::open((dir_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
  }
  ~PortNotes() {
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
  }
  PortNotes(const PortNotes&) = delete;
  PortNotes& operator=(const PortNotes&) = delete;

  // Whether another running process took `port`.
  bool takenByOther(uint16_t port) const {
    std::ifstream in(dir_ / std::to_string(port));
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }
  void take(uint16_t port) const { std::ofstream(dir_ / std::to_string(port), std::ios::trunc) << ::getpid() << "\n"; }

 private:
  fs::path dir_;
  int lockFd_ = -1;
};

}  // namespace

base::Result<uint16_t> freePort() {
  // Below the kernel's ephemeral range (32768 and up by default): ports the system hands to other
  // tests' listeners on port 0 and to outgoing connections never land here, so a port picked now
  // is still free when the node binds it moments later.
  static std::mutex mu;
  static std::set<uint16_t> given;  // guarded by mu
  std::lock_guard lock(mu);
  PortNotes notes;
  for (int attempt = 0; attempt < 200; attempt++) {
    const auto port = static_cast<uint16_t>(20000 + base::randomBelow(12000));
    if (given.contains(port) || notes.takenByOther(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return base::fail("socket: cannot make one");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (bound && given.insert(port).second) {
      notes.take(port);
      return port;
    }
  }
  return base::fail("no free port on 127.0.0.1");
}

base::Result<void> writeUserNodeConfig(const std::string& tolmPath) {
  std::error_code ec;
  fs::create_directories(tolmPath, ec);
  if (ec) return base::fail("create " + tolmPath + ": " + ec.message());
  auto cfg = tolm::config::generateDefaultConfiguration(tolmPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto cpPort = freePort();
  if (!cpPort) return std::unexpected(cpPort.error());
  auto dpPort = freePort();
  if (!dpPort) return std::unexpected(dpPort.error());
  cfg->Class = "user";
  cfg->ControlPlaneListenAddress = "127.0.0.1";
  cfg->DataPlaneListenAddress = "127.0.0.1";
  cfg->ControlPlaneListenTcpPort1 = *cpPort;
  cfg->DataPlaneListenTcpPort1 = *dpPort;
  std::ofstream out(fs::path(tolmPath) / "config.yaml");
  out << tolm::config::serializeConfigYaml(*cfg);
  if (!out.flush()) return base::fail("write " + tolmPath + "/config.yaml");
  return {};
}

namespace {

std::string randomHex(size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : base::randomBytes(bytes)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string yamlList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::string envOr(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string Node::json() const {
  nlohmann::ordered_json j = {{"event", "node"},
                              {"class", nodeClass},
                              {"pid", pid()},
                              {"home", home},
                              {"log", logPath},
                              {"socket", socket},
                              {"controlPlanePeerId", controlPlanePeerId},
                              {"controlPlaneAddr", controlPlaneAddr},
                              {"dataPlanePeerId", dataPlanePeerId},
                              {"dataPlaneAddr", dataPlaneAddr},
                              {"restPort", restPort},
                              {"metricsPort", metricsPort}};
  return j.dump();
}

std::string Node::log() const { return readAll(logPath); }

bool Node::logContains(std::string_view text) const { return log().find(text) != std::string::npos; }

size_t Node::logCount(std::string_view text) const { return countInFile(logPath, text); }

size_t countInFile(const std::string& path, std::string_view text) {
  const std::string all = readAll(path);
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) n++;
  return n;
}

std::vector<std::string> procStatFields(const std::string& procDir) {
  std::ifstream stat(procDir + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

int64_t cpuTicks(pid_t pid) {
  const auto fields = procStatFields("/proc/" + std::to_string(pid));
  if (fields.size() < 13) return 0;
  return std::stoll(fields[11]) + std::stoll(fields[12]);  // utime, stime
}

int64_t procStatusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
  }
  return 0;
}

void writeRandomFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min<int64_t>(16 << 20, size - done);
    const auto bytes = base::randomBytes(size_t(n));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(n));
    done += n;
  }
}

size_t damageStoredBlocks(const Devnet& net, uintmax_t low, uintmax_t high) {
  size_t damaged = 0;
  for (const auto* node : net.nodesOf("super")) {
    std::error_code ec;
    const std::filesystem::path ipfs = std::filesystem::path(node->home) / ".tolm" / "storage" / "ipfs";
    for (auto it = std::filesystem::recursive_directory_iterator(ipfs, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const uintmax_t size = it->file_size(ec);
      if (ec || size < low || size > high) continue;
      std::string bytes;
      {
        std::ifstream in(it->path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      for (auto& b : bytes) b = static_cast<char>(~b);
      std::ofstream(it->path(), std::ios::binary | std::ios::trunc) << bytes;
      ++damaged;
    }
  }
  return damaged;
}

bool Devnet::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

bool Devnet::waitOrStop(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  bool stopped = false;
  const bool held = waitUntil([&] { return (stopped = stopRequested()) || pred(); }, timeout);
  return held && !stopped;
}

std::string whyNeverReady(const Options& options) {
  const int agents = options.super + options.storage + options.user;
  // A node's peers are the other agents; the fakes are none.
  constexpr int kPeersNeeded = 4;
  for (const auto& [nodeClass, count] : {std::pair{"storage", options.storage}, std::pair{"user", options.user}}) {
    if (count > 0 && agents - 1 < kPeersNeeded) {
      return std::string("the ") + nodeClass + " node(s) wait for " + std::to_string(kPeersNeeded) +
             " connected peers on each plane, and this network has " + std::to_string(agents - 1) +
             " other agent(s): it never gets ready (use 5 agents or more, or super nodes only)";
    }
  }
  return "";
}

base::Result<std::unique_ptr<Devnet>> Devnet::start(Options options, std::function<void(const Node&)> started) {
  std::unique_ptr<Devnet> net(new Devnet());
  options.agentBinary = envOr(options.agentBinary, "TOLM_AGENT_BINARY");
  options.fakesBinary = envOr(options.fakesBinary, "TOLM_FAKES_BINARY");
  if (options.agentBinary.empty()) return base::fail("no agent binary (TOLM_AGENT_BINARY)");
  if (options.fakesBinary.empty()) return base::fail("no fakes binary (TOLM_FAKES_BINARY)");
  net->opts_ = options;
  if (options.baseDir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "tolm-devnet-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return base::fail("cannot make a temporary directory");
    net->baseDir_ = tmpl;
    net->ownsBaseDir_ = true;
  } else {
    net->baseDir_ = options.baseDir;
    fs::create_directories(net->baseDir_);
  }

  // Every node's keys and ports first: the super nodes' addresses go into the others' files.
  auto swarmKey = tolm::config::GenerateLibP2pSwarmKey();
  if (!swarmKey) return std::unexpected(swarmKey.error());
  net->swarmKey_ = *swarmKey;
  const std::string token = randomHex(32);
  int users = options.user;
  if (users > 0 && fs::space(net->baseDir_).available < kUserNodeFreeBytes * uint64_t(users)) {
    net->userNodesSkipped_ = true;
    users = 0;
  }
  struct Plan {
    std::string nodeClass;
    tolm::config::AgentConfigStruct config;
  };
  std::vector<Plan> plans;
  auto plan = [&](const std::string& nodeClass, int count) -> base::Result<void> {
    for (int i = 0; i < count; i++) {
      auto cp = tolm::config::generateControlPlanePrivKeyAndNodeId();
      auto dp = tolm::config::generateDataPlanePrivKeyAndNodeId();
      if (!cp) return std::unexpected(cp.error());
      if (!dp) return std::unexpected(dp.error());
      auto cpPort = freePort();
      auto dpPort = freePort();
      if (!cpPort) return std::unexpected(cpPort.error());
      if (!dpPort) return std::unexpected(dpPort.error());
      tolm::config::AgentConfigStruct c;
      c.Class = nodeClass;
      c.ControlPlaneListenAddress = "127.0.0.1";
      c.ControlPlaneListenTcpPort1 = *cpPort;
      c.ControlPlanePrivateKey = cp->privateKey;
      c.ControlPlaneNodeId = cp->nodeId;
      c.DataPlaneListenAddress = "127.0.0.1";
      c.DataPlaneListenTcpPort1 = *dpPort;
      c.DataPlanePrivateKey = dp->privateKey;
      c.DataPlaneNodeId = dp->nodeId;
      plans.push_back({nodeClass, std::move(c)});
    }
    return base::ok();
  };
  for (auto r : {plan("super", options.super), plan("storage", options.storage), plan("user", users)}) {
    if (!r) return std::unexpected(r.error());
  }
  std::vector<std::string> controlSupers, dataSupers;
  for (const auto& p : plans) {
    if (p.nodeClass != "super") continue;
    controlSupers.push_back(tolm::config::GenerateP2pMultiAddr("ip4", "127.0.0.1", "tcp",
                                                               *p.config.ControlPlaneListenTcpPort1, "",
                                                               *p.config.ControlPlaneNodeId));
    dataSupers.push_back(tolm::config::GenerateP2pMultiAddr("ip4", "127.0.0.1", "tcp", *p.config.DataPlaneListenTcpPort1,
                                                            "", *p.config.DataPlaneNodeId));
  }

  // The platform's swarm answer for contribution mode names this network.
  const std::string swarmFile = net->baseDir_ + "/swarm.json";
  nlohmann::ordered_json swarm = {{"ipfsbootstrapNodes", dataSupers}, {"p2pbootstrapNodes", controlSupers},
                                  {"swarm", std::string()}};
  swarm["swarm"] = net->swarmKeyText();  // with its real line breaks
  if (auto w = writeFile(swarmFile, swarm.dump()); !w) return std::unexpected(w.error());
  if (auto f = net->startFakes(swarmFile); !f) return std::unexpected(f.error());

  std::string platformRoot = net->fakes_.platform;
  if (platformRoot.ends_with("/v1/")) platformRoot.resize(platformRoot.size() - 4);
  std::map<std::string, std::string> env = {
      {"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},
      {"TOLM_NAT_PORT_MAPPING", "off"},
      {"TOLM_NODE_CLASS_TOKEN", token},
      {"TOLM_PLATFORM_URL", platformRoot},
      {"TOLM_EVENTS_URL", net->fakes_.events},
      {"TOLM_HELPER_URL", net->fakes_.helper},
      {"TOLM_SPEEDTEST_URL", net->fakes_.speedtest},
      {"TOLM_GEOIP_URL", net->fakes_.geoip},
      {"TOLM_IDENTITY_PROVIDER_HOST", net->fakes_.identity.empty() ? "127.0.0.1:1" : net->fakes_.identity},
      {"TOLM_IDENTITY_CLIENT_ID", "devnet-client"},
      {"TOLM_PLATFORM_AUDIENCE", "https://platform.test"},
      {"TOLM_API_PORT", "0"},
      {"TOLM_METRICS_PORT", "0"},
  };
  for (const auto& [k, v] : options.env) env[k] = v;

  int index = 0;
  for (auto& p : plans) {
    auto node = std::make_unique<Node>();
    node->nodeClass = p.nodeClass;
    node->home = net->baseDir_ + "/" + p.nodeClass + "-" + std::to_string(index++);
    const std::string tolmPath = node->home + "/.tolm";
    fs::create_directories(tolmPath);
    node->logPath = tolmPath + "/logs/agent.log";
    node->controlPlanePeerId = *p.config.ControlPlaneNodeId;
    node->dataPlanePeerId = *p.config.DataPlaneNodeId;
    node->controlPlaneAddr = tolm::config::GenerateP2pMultiAddr("ip4", "127.0.0.1", "tcp", *p.config.ControlPlaneListenTcpPort1,
                                                                "", node->controlPlanePeerId);
    node->dataPlaneAddr = tolm::config::GenerateP2pMultiAddr("ip4", "127.0.0.1", "tcp", *p.config.DataPlaneListenTcpPort1,
                                                             "", node->dataPlanePeerId);
    if (auto w = writeFile(tolmPath + "/config.yaml", tolm::config::serializeConfigYaml(p.config)); !w) {
      return std::unexpected(w.error());
    }
    std::vector<std::string> args;
    if (p.nodeClass == "user") {
      args = {"contribute", "5"};
    } else {
      const std::string tolmConfig = "controlplanesupernodes: " + yamlList(controlSupers) +
                                     "\ndataplanesupernodes: " + yamlList(dataSupers) + "\ndataplaneswarmkey: \"" +
                                     net->swarmKey_ + "\"\n";
      if (auto w = writeFile(tolmPath + "/tolmconfig.yaml", tolmConfig); !w) return std::unexpected(w.error());
      args = {"daemon"};
    }
    auto nodeEnv = env;
    if (p.nodeClass != "user") {
      // The node-class token goes in the environment, which other local users cannot read, not
      // on the command line, which they can.
      nodeEnv["TOLM_TOKEN"] = token;
      // Ports of their own, named on the node's line, unless the caller chose them.
      if (!options.env.contains("TOLM_API_PORT")) {
        auto port = freePort();
        if (!port) return std::unexpected(port.error());
        node->restPort = *port;
        nodeEnv["TOLM_API_PORT"] = std::to_string(*port);
      }
      if (!options.env.contains("TOLM_METRICS_PORT")) {
        auto port = freePort();
        if (!port) return std::unexpected(port.error());
        node->metricsPort = *port;
        nodeEnv["TOLM_METRICS_PORT"] = std::to_string(*port);
      }
    }
    net->nodes_.push_back(std::move(node));
    // Super nodes admit send recipients to their chunk routes with the network's send key.
    if (p.nodeClass == "super" && !nodeEnv.contains("TOLM_SEND_API_KEY")) nodeEnv["TOLM_SEND_API_KEY"] = std::string(kSendApiKey);
    if (auto s = net->startNode(*net->nodes_.back(), args, nodeEnv); !s) return std::unexpected(s.error());
    if (started) started(*net->nodes_.back());
    if (net->stopRequested()) return base::fail("stopped");
  }
  return net;
}

base::Result<void> Devnet::startFakes(const std::string& swarmFile) {
  harness::AgentOptions o;
  o.binary = opts_.fakesBinary;
  o.args = {"--identity", "--swarm", swarmFile};
  o.home = baseDir_ + "/fakes";
  fs::create_directories(o.home);
  auto p = harness::AgentProcess::start(std::move(o));
  if (!p) return std::unexpected(p.error());
  fakesProcess_ = std::move(*p);
  const bool ready = waitOrStop(
      [&] {
        return fakesProcess_->stdoutText().find("\nready\n") != std::string::npos || fakesProcess_->wait(0ms).has_value();
      },
      60s);
  if (stopRequested()) return base::fail("stopped");
  const std::string out = fakesProcess_->stdoutText();
  if (!ready || out.find("\nready\n") == std::string::npos) {
    return base::fail("tolm-fakes did not get ready: " + out + fakesProcess_->stderrText());
  }
  std::istringstream lines(out);
  std::string name, url;
  while (lines >> name) {
    if (name == "ready") break;
    lines >> url;
    if (name == "platform") fakes_.platform = url;
    else if (name == "events") fakes_.events = url;
    else if (name == "helper") fakes_.helper = url;
    else if (name == "speedtest") fakes_.speedtest = url;
    else if (name == "identity") fakes_.identity = url;
    else if (name == "geoip") fakes_.geoip = url;
  }
  return base::ok();
}

base::Result<void> Devnet::startNode(Node& node, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  harness::AgentOptions o;
  o.binary = opts_.agentBinary;
  o.args = args;
  o.env = env;
  o.home = node.home;
  auto p = harness::AgentProcess::start(std::move(o));
  if (!p) return std::unexpected(p.error());
  node.process = std::move(*p);
  node.socket = node.process->restSocket();
  if (node.nodeClass == "user") {
    // Contribution mode signs in and starts both planes before its socket serves: it has started
    // once it writes its log.
    const bool logging = waitOrStop([&] { return fs::exists(node.logPath) || node.process->wait(0ms).has_value(); }, 120s);
    if (stopRequested()) return base::fail("stopped");
    if (!logging || node.process->wait(0ms)) {
      return base::fail("user node " + node.home + " did not start\nstdout: " + node.process->stdoutText());
    }
    return base::ok();
  }
  base::Result<void> serving = base::fail("agent did not serve in time");
  waitOrStop([&] { return (serving = node.process->waitUntilServing(0ms)) || node.process->wait(0ms).has_value(); },
             120s);
  if (stopRequested()) return base::fail("stopped");
  if (!serving) {
    return base::fail(node.nodeClass + " node " + node.home + ": " + serving.error().text() +
                      "\nstdout: " + node.process->stdoutText());
  }
  return base::ok();
}

std::string lastStorageStatus(std::string_view log) {
  const size_t at = log.rfind(kStorageStatusText);
  if (at == std::string_view::npos) return "";
  std::string_view rest = log.substr(at + kStorageStatusText.size());
  return std::string(rest.substr(0, rest.find_first_of(", \n")));
}

base::Result<void> Devnet::waitReady(std::chrono::milliseconds timeout) {
  std::string missing, ended;
  const bool ready = waitOrStop(
      [&] {
        missing.clear();
        for (const auto& n : nodes_) {
          if (auto status = n->process->wait(0ms)) {
            ended += n->nodeClass + " node " + n->home + " ended with status " + std::to_string(*status) + "; ";
            continue;
          }
          const std::string log = n->log();
          std::vector<std::string> waits;
          if (log.find(kControlPlaneReadyLine) == std::string::npos) waits.push_back("its control plane");
          if (log.find(kDataPlaneReadyLine) == std::string::npos) waits.push_back("its data plane");
          if (const std::string storage = lastStorageStatus(log); storage != "READY") {
            waits.push_back("a READY storage status (now '" + storage + "')");
          }
          if (waits.empty()) continue;
          missing += n->nodeClass + " node " + n->home + " waits for ";
          for (size_t i = 0; i < waits.size(); i++) missing += (i ? ", " : "") + waits[i];
          missing += "; ";
        }
        return missing.empty() || !ended.empty();
      },
      timeout);
  if (stopRequested()) return base::fail("stopped");
  if (!ended.empty()) return base::fail("not ready: " + ended);
  if (!ready) return base::fail("not ready: " + missing);
  return base::ok();
}

base::Result<std::string> Devnet::writePlainUserNodeHome() const {
  const std::string home = baseDir_ + "/plain-user";
  if (auto w = writeUserNodeConfig(home + "/.tolm"); !w) return std::unexpected(w.error());
  std::string platformRoot = fakes_.platform;
  if (platformRoot.ends_with("/v1/")) platformRoot.resize(platformRoot.size() - 4);
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"HOME", home},
      {"TOLM_API_SOCKET", home + "/agent.sock"},
      {"TOLM_EVENTS_SOCKET", home + "/events.sock"},
      {"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},
      {"TOLM_NAT_PORT_MAPPING", "off"},
      {"TOLM_API_PORT", "0"},
      {"TOLM_METRICS_PORT", "0"},
      {"TOLM_PLATFORM_URL", platformRoot},
      {"TOLM_EVENTS_URL", fakes_.events},
      {"TOLM_HELPER_URL", fakes_.helper},
      {"TOLM_SPEEDTEST_URL", fakes_.speedtest},
      {"TOLM_GEOIP_URL", fakes_.geoip},
  };
  std::string text;
  for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
  const std::string path = baseDir_ + "/plain-user.env";
  if (auto w = writeFile(path, text); !w) return std::unexpected(w.error());
  return path;
}

namespace {

// The port of "http://127.0.0.1:<port>".
uint16_t portOfUrl(const std::string& url) {
  const size_t colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
}

}  // namespace

base::Result<int> connectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("socket: cannot make one");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return base::fail("connect to port " + std::to_string(port) + " failed");
  }
  return fd;
}

base::Result<harness::HttpAnswer> tcpRequest(uint16_t port, const std::string& method, const std::string& target,
                                             const std::map<std::string, std::string>& headers, const std::string& body,
                                             std::chrono::milliseconds timeout) {
  auto connected = connectLoopback(port, timeout);
  if (!connected) return std::unexpected(connected.error());
  const int fd = *connected;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the answer may still say why
    rest.remove_prefix(size_t(n));
  }
  std::string raw;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, size_t(n));
  const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) {
    return base::fail(timedOut ? "no answer in time" : "no whole answer: " + raw.substr(0, 200));
  }
  harness::HttpAnswer a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  a.headers = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  return a;
}

base::Result<std::string> Devnet::token(const std::string& subject, const std::string& kid) const {
  std::string form = "sub=" + subject;
  for (size_t at = form.find('|'); at != std::string::npos; at = form.find('|', at)) form.replace(at, 1, "%7C");
  if (!kid.empty()) form += "&kid=" + kid;
  auto a = tcpRequest(portOfUrl(fakes_.identity), "POST", "/test/token",
                      {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  if (!a) return std::unexpected(a.error());
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (a->status != 200 || !j.is_object() || !j.contains("access_token")) return base::fail("no token: " + a->body);
  return j["access_token"].get<std::string>();
}

base::Result<std::pair<int, int>> Devnet::identityFetches() const {
  auto a = tcpRequest(portOfUrl(fakes_.identity), "GET", "/test/fetches");
  if (!a) return std::unexpected(a.error());
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (a->status != 200 || !j.is_object()) return base::fail("no counts: " + a->body);
  return std::pair<int, int>{j.value("discovery", -1), j.value("keys", -1)};
}

std::vector<const Node*> Devnet::nodesOf(std::string_view nodeClass) const {
  std::vector<const Node*> out;
  for (const auto& n : nodes_) {
    if (n->nodeClass == nodeClass) out.push_back(n.get());
  }
  return out;
}

std::vector<std::string> Devnet::controlPlaneSuperNodes() const {
  std::vector<std::string> out;
  for (const auto* n : nodesOf("super")) out.push_back(n->controlPlaneAddr);
  return out;
}

std::vector<std::string> Devnet::dataPlaneSuperNodes() const {
  std::vector<std::string> out;
  for (const auto* n : nodesOf("super")) out.push_back(n->dataPlaneAddr);
  return out;
}

std::string Devnet::swarmKeyText() const {
  std::string key = swarmKey_;
  for (size_t at = key.find("\\n"); at != std::string::npos; at = key.find("\\n", at + 1)) key.replace(at, 2, "\n");
  return key;
}

void Devnet::stop() {
  // Every agent hears the signal at once; then each is waited for (and killed past its time).
  for (const auto& n : nodes_) {
    if (n->process && !n->process->wait(0ms)) ::kill(n->process->pid(), SIGTERM);
  }
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if ((*it)->process) (void)(*it)->process->stop(SIGTERM, 30s);
  }
  if (fakesProcess_) (void)fakesProcess_->stop(SIGTERM, 10s);
}

Devnet::~Devnet() {
  stop();
  nodes_.clear();
  fakesProcess_.reset();
  if (ownsBaseDir_) {
    std::error_code ec;
    fs::remove_all(baseDir_, ec);
  }
}

}  // namespace devnet
