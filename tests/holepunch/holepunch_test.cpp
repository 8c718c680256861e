// Two peers, each on a private LAN behind its own NAT (masquerade; unsolicited inbound traffic is
// dropped, as home routers do), and a relay on the public network between the NATs:
//
//   a 10.0.1.2 -- 10.0.1.1 natA 198.51.100.2 -- 198.51.100.1 pub 203.0.113.1 -- 203.0.113.2 natB 10.0.2.1 -- 10.0.2.2 b
//
// Neither peer can dial the other. Both reach the relay; a reserves a slot, b connects to a over
// the relay, a starts a hole punch over the relayed connection, and b then pings a over the direct
// connection. Every namespace is named after this process and removed at the end, also when a
// check fails. Without the right to create namespaces (root or CAP_NET_ADMIN) the test is skipped.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "lib/base/testing/files.h"
#include "tests/harness/agent_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kIp = "/usr/sbin/ip";

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 512> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

bool haveTool(const std::string& name) { return sh("command -v " + name).first == 0; }

// The namespaces of one run, removed when this goes away.
class Namespaces {
 public:
  explicit Namespaces(std::string prefix) : prefix_(std::move(prefix)) {}
  ~Namespaces() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh(std::string(kIp) + " netns del " + *it);
  }
  // Creates namespace `<prefix>-<name>` with its loopback up; the error text on failure.
  std::optional<std::string> add(const std::string& name) {
    const std::string ns = full(name);
    auto [rc, out] = sh(std::string(kIp) + " netns add " + ns);
    if (rc != 0) return out;
    made_.push_back(ns);
    if (auto e = run(name, std::string(kIp) + " link set lo up")) return e;
    return std::nullopt;
  }
  std::string full(const std::string& name) const { return prefix_ + "-" + name; }
  // Runs `cmd` inside namespace `name`; the error text on failure.
  std::optional<std::string> run(const std::string& name, const std::string& cmd) {
    auto [rc, out] = sh(std::string(kIp) + " netns exec " + full(name) + " " + cmd);
    if (rc != 0) return cmd + " in " + name + ": " + out;
    return std::nullopt;
  }
  // A veth pair: `ifa` in namespace `a` with address `addrA`, `ifb` in `b` with `addrB` (CIDR).
  std::optional<std::string> link(const std::string& a, const std::string& ifa, const std::string& addrA,
                                  const std::string& b, const std::string& ifb, const std::string& addrB) {
    auto [rc, out] = sh(std::string(kIp) + " -n " + full(a) + " link add " + ifa + " type veth peer name " + ifb +
                        " netns " + full(b));
    if (rc != 0) return "veth " + a + "/" + b + ": " + out;
    for (auto [ns, ifn, addr] : {std::tuple{a, ifa, addrA}, std::tuple{b, ifb, addrB}}) {
      if (auto e = run(ns, std::string(kIp) + " addr add " + addr + " dev " + ifn)) return e;
      if (auto e = run(ns, std::string(kIp) + " link set " + ifn + " up")) return e;
    }
    return std::nullopt;
  }

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

// Removes namespaces of earlier runs whose process is gone (a run killed before its clean-up).
void removeStale(const std::string& stem) {
  auto [rc, out] = sh(std::string(kIp) + " netns list");
  if (rc != 0) return;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto name = line.substr(0, line.find(' '));
    if (!name.starts_with(stem)) continue;
    auto rest = name.substr(stem.size());
    pid_t pid = std::atoi(rest.c_str());
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0) sh(std::string(kIp) + " netns del " + name);
  }
}

// The NAT of a LAN: masquerade out of "wan", forward only what the LAN started, drop unsolicited
// traffic to the router itself.
const char* kNatRules = R"(table ip nat {
  chain outgoing { type nat hook postrouting priority srcnat; policy accept; oifname "wan" masquerade; }
}
table ip filter {
  chain passing {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
  chain incoming {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}
)";

// A probe process started inside a namespace, with its JSON lines.
struct Probe {
  std::unique_ptr<harness::AgentProcess> proc;
  std::vector<json> events() const {
    std::vector<json> out;
    std::istringstream in(proc->stdoutText());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // The first event for which `pred` holds, waiting up to `timeout`.
  std::optional<json> waitFor(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& e : events()) {
        if (pred(e)) return e;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  std::string text() const { return proc->stdoutText() + proc->stderrText(); }
};

class HolePunchTest : public ::testing::Test {
 protected:
  base::testing::TempDir home_{"tolm-holepunch"};

  base::Result<Probe> start(Namespaces& ns, const std::string& where, std::vector<std::string> args) {
    harness::AgentOptions o;
    o.binary = kIp;
    o.args = {"netns", "exec", ns.full(where), TOLM_RELAY_PROBE};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.home = (home_ / where).string();
    std::filesystem::create_directories(o.home);
    auto p = harness::AgentProcess::start(std::move(o));
    if (!p) return std::unexpected(p.error());
    return Probe{std::move(*p)};
  }
};

TEST_F(HolePunchTest, PeersBehindTwoNatsGetADirectConnection) {
  if (!haveTool("nft")) GTEST_SKIP() << "nft (nftables) is not installed: run scripts/install-deps";
  const std::string stem = "tolmhp";
  removeStale(stem);
  Namespaces ns(stem + std::to_string(getpid()));
  if (auto e = ns.add("pub")) {
    GTEST_SKIP() << "cannot create network namespaces here (needs root or CAP_NET_ADMIN): " << *e;
  }
  for (const char* n : {"nata", "natb", "a", "b"}) {
    auto e = ns.add(n);
    ASSERT_FALSE(e) << *e;
  }
  std::vector<std::optional<std::string>> steps = {
      ns.link("pub", "ta", "198.51.100.1/24", "nata", "wan", "198.51.100.2/24"),
      ns.link("pub", "tb", "203.0.113.1/24", "natb", "wan", "203.0.113.2/24"),
      ns.link("nata", "lan", "10.0.1.1/24", "a", "eth0", "10.0.1.2/24"),
      ns.link("natb", "lan", "10.0.2.1/24", "b", "eth0", "10.0.2.2/24"),
      ns.run("pub", "sysctl -qw net.ipv4.ip_forward=1"),
      ns.run("nata", "sysctl -qw net.ipv4.ip_forward=1"),
      ns.run("natb", "sysctl -qw net.ipv4.ip_forward=1"),
      ns.run("nata", std::string(kIp) + " route add default via 198.51.100.1"),
      ns.run("natb", std::string(kIp) + " route add default via 203.0.113.1"),
      ns.run("a", std::string(kIp) + " route add default via 10.0.1.1"),
      ns.run("b", std::string(kIp) + " route add default via 10.0.2.1"),
  };
  for (const auto& e : steps) ASSERT_FALSE(e) << *e;
  const auto rules = home_ / "nat.nft";
  std::ofstream(rules) << kNatRules;
  for (const char* n : {"nata", "natb"}) {
    auto e = ns.run(n, "nft -f " + rules.string());
    ASSERT_FALSE(e) << *e;
  }

  auto relay = start(ns, "pub", {"listen", "--relay-service", "--listen", "/ip4/203.0.113.1/tcp/0"});
  ASSERT_TRUE(relay) << relay.error().text();
  auto relayReady = relay->waitFor([](const json& e) { return e.value("event", "") == "ready"; }, 10s);
  ASSERT_TRUE(relayReady) << relay->text();
  const std::string relayAddr = relayReady->at("multiaddrs").at(0);

  auto a = start(ns, "a", {"listen", "--relay-via", relayAddr, "--holepunch", "--listen", "/ip4/0.0.0.0/tcp/0",
                           "--relay-grace-ms", "200"});
  ASSERT_TRUE(a) << a.error().text();
  auto aReady = a->waitFor([](const json& e) { return e.value("event", "") == "ready"; }, 10s);
  ASSERT_TRUE(aReady) << a->text();
  const std::string circuit = aReady->at("multiaddrs").at(0);
  const std::string aListen = aReady->at("listenAddrs").at(0);
  const std::string anyPrefix = "/ip4/0.0.0.0/tcp/";
  ASSERT_TRUE(aListen.starts_with(anyPrefix)) << aListen;
  const std::string aPort = aListen.substr(anyPrefix.size(), aListen.find("/p2p/") - anyPrefix.size());

  // Behind its NAT, a cannot be dialled at its public address.
  auto [rc, out] = sh(std::string(kIp) + " netns exec " + ns.full("b") +
                      " timeout 2 bash -c 'exec 3<>/dev/tcp/198.51.100.2/" + aPort + "'");
  ASSERT_NE(rc, 0) << "a direct dial got through the NAT: " << out;

  auto b = start(ns, "b", {"dial", circuit, "--holepunch", "--listen", "/ip4/0.0.0.0/tcp/0", "--ping", "2",
                           "--direct-wait", "20"});
  ASSERT_TRUE(b) << b.error().text();
  auto exit = b->proc->wait(40s);
  ASSERT_TRUE(exit) << "dialer still running: " << b->text() << "\nlistener: " << a->text();
  EXPECT_EQ(*exit, 0) << b->text() << "\nlistener: " << a->text();

  auto events = b->events();
  auto find = [&](const std::string& name) -> std::optional<json> {
    for (const auto& e : events) {
      if (e.value("event", "") == name) return e;
    }
    return std::nullopt;
  };
  auto connected = find("connected");
  ASSERT_TRUE(connected) << b->text();
  EXPECT_TRUE(connected->value("limited", false)) << "the first connection goes over the relay: " << b->text();
  auto direct = find("direct");
  ASSERT_TRUE(direct) << b->text() << "\nlistener: " << a->text();
  // The punch reached a at its NAT's public address, on the port a listens on.
  EXPECT_EQ(direct->value("addr", ""), "/ip4/198.51.100.2/tcp/" + aPort) << b->text();
  // a started the punch and was the handshake's client; b its server.
  EXPECT_EQ(direct->value("direction", ""), "Inbound") << b->text();
  // a closed the relayed connection after its grace period; the pings went over the direct one.
  auto closed = find("relayed-closed");
  ASSERT_TRUE(closed) << b->text();
  EXPECT_TRUE(closed->value("ok", false)) << b->text();
  int pings = 0;
  for (const auto& e : events) pings += e.value("event", "") == "ping" && e.value("ok", false);
  EXPECT_EQ(pings, 2) << b->text();
  // a saw the direct connection from b's NAT.
  auto aRelayed = a->waitFor(
      [](const json& e) { return e.value("event", "") == "connection" && e.value("limited", false); }, 5s);
  ASSERT_TRUE(aRelayed) << "a saw no relayed connection: " << a->text();
  const std::string bId = aRelayed->value("peerId", "");
  auto aDirect = a->waitFor(
      [&](const json& e) {
        return e.value("event", "") == "connection" && !e.value("limited", true) && e.value("peerId", "") == bId;
      },
      5s);
  ASSERT_TRUE(aDirect) << a->text();
  EXPECT_TRUE(aDirect->value("addr", "").starts_with("/ip4/203.0.113.2/tcp/")) << a->text();
  EXPECT_EQ(aDirect->value("direction", ""), "Outbound") << a->text();
}

}  // namespace
