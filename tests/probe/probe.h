// What the command-line probes of the interop tests share: one JSON object per output line, the
// flag parser, the host built from --swarm-key/--listen, the ready line, stop signals, the echo
// protocol and the ping action. Each probe keeps its own actions and output lines.
//
// emit() may be called from any thread; the rest is for the probe's main thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/host/host.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"

namespace probe {

// Prints `j` as one line on stdout and flushes (invalid UTF-8 in strings is replaced).
void emit(const nlohmann::json& j);

// Runs `body`; an exception is printed as {"event":"error","error":...} and gives exit code 2.
int runMain(const std::function<int()>& body);

// The probe's mode, argv[1]; throws "usage: PROGRAM listen|dial ..." when there is none.
std::string mode(int argc, char** argv, std::string_view program);

// Command-line flags: each known flag stores its value (or runs a callback); anything else is
// "unknown argument X", a flag without its value "missing value for X".
class Flags {
 public:
  Flags& text(std::string name, std::string& out);
  Flags& list(std::string name, std::vector<std::string>& out);
  Flags& integer(std::string name, int& out);
  Flags& size(std::string name, size_t& out);
  Flags& flag(std::string name, bool& out);
  // A flag with a value handed to `f` (which may throw to refuse it).
  Flags& value(std::string name, std::function<void(const std::string&)> f);
  // A flag without a value.
  Flags& action(std::string name, std::function<void()> f);
  // The first argument that is not a flag (a second one is unknown).
  Flags& target(std::string& out);
  // Every argument that is not a flag.
  Flags& targets(std::vector<std::string>& out);

  // Parses argv[first..argc); throws std::runtime_error.
  void parse(int argc, char** argv, int first) const;

 private:
  struct Flag {
    std::string name;
    std::function<void(const std::string&)> withValue;
    std::function<void()> withoutValue;
  };
  std::vector<Flag> flags_;
  std::function<bool(const std::string&)> bare_;
};

// The host's flags: --swarm-key FILE (a private network), --listen MULTIADDR (repeatable), and
// the addresses announced instead of the listen addresses (empty: the listen addresses).
struct HostFlags {
  std::string swarmKey;
  std::vector<std::string> listen, announce;
  // Registers --swarm-key and --listen.
  void addTo(Flags& flags);
};

// Reads a "swarm.key" file; throws when it cannot be read or parsed.
p2p::Psk readSwarmKey(const std::string& path);

// A host from the flags; without --listen it listens on 127.0.0.1 (a free port) when
// `listenByDefault`, else nowhere. Throws on a bad address, key or listen failure.
std::shared_ptr<p2p::Host> makeHost(const HostFlags& flags, bool listenByDefault);

// What the probe calls itself in identify: agent "tolm-agent/PROGRAM".
p2p::identify::Options identifyOptions(std::string_view program);

// The addresses as strings, each followed by "/p2p/<id>" when `id` is given.
nlohmann::json addrsJson(const std::vector<mf::Multiaddr>& addrs, const mf::PeerId* id = nullptr);

// {"event":"ready","peerId":...,"multiaddrs":[announced addresses with /p2p/<id>]}; probes add
// their own fields before printing it.
nlohmann::json readyJson(const p2p::Host& host);

// Block SIGINT and SIGTERM in every thread (call first in main), then wait for one of them.
void blockStopSignals();
void waitForStopSignal();

// Serves "/tolm/echo/1.0.0": everything read is written back; the end of input half-closes the
// answer.
inline constexpr std::string_view kEchoProtocol = "/tolm/echo/1.0.0";
void serveEcho(p2p::Host& host);

// The outcome of a dial run: a failed action prints {"event":ACTION,"ok":false,"error":...} and
// fails the run; done() prints {"event":"done","ok":...} and gives the exit code (0 or 1).
struct Outcome {
  bool ok = true;
  void fail(std::string_view action, const base::Error& e);
  int done() const;
};

// `count` pings to `peer` (10 s each), each printed as {"event":"ping","ok":true,"rttMs":...} or
// as a failure of `outcome`.
void pingTimes(p2p::ping::Service& pings, const mf::PeerId& peer, int count, Outcome& outcome);

}  // namespace probe
