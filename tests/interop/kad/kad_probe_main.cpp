// kad-probe: our DHT on our libp2p host, driven from the command line and stdin, for the interop
// tests and by hand.
//
//   kad-probe [--swarm-key FILE] [--listen MULTIADDR] [--dht-prefix P] [--dht-mode server|client]
//             [--max-value N] [--connect MULTIADDR]... [--bootstrap] [--put KEY=VALUE] [--get KEY]
//             [--provide TEXT] [--find-providers CID|TEXT] [--closest KEY] [--tolm-records]
//             [--put-signed NAME=HEX]
//
// --put-signed puts the payload HEX as a record of the "tolm" namespace signed with the probe's own
// key, under "/tolm/<own id>NAME" (sequence number: now in milliseconds), as an agent publishes
// its records.
// Prints {"event":"ready","peerId":...,"multiaddrs":[...]} first, runs the actions in the order
// given, each printing one {"event":"result","cmd":...,"ok":...} line, then takes more actions as
// JSON lines on stdin ({"cmd":"put","key":K,"value":V}, "get", "provide" {"text"},
// "findProviders" {"text"}, "closest" {"key"}, "connect" {"addr"}, "bootstrap", "rt") until end
// of input or SIGTERM. Records under "/tolm/" are accepted up to --max-value bytes (default 64);
// the greatest value (byte order) wins; with --tolm-records they are judged instead by the agent's
// own "tolm" validator (signed records), and "get" results carry the value in hex ("valueHex").
// Rendezvous texts become CIDv1 raw sha2-256 of the text.
#include <csignal>
#include <iostream>
#include <thread>

#include "lib/kad/host/host_dht.h"
#include "lib/kad/rendezvous.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"
#include "src/p2p/records/records.h"
#include "tests/probe/probe.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using probe::emit;

class BoundedValues : public kad::Validator {
 public:
  explicit BoundedValues(size_t max) : max_(max) {}
  base::Result<void> Validate(std::string_view, std::span<const uint8_t> v) override {
    if (v.size() > max_) return base::fail("value too large");
    return base::ok();
  }
  base::Result<size_t> Select(std::string_view, const std::vector<kad::Bytes>& vs) override {
    size_t best = 0;
    for (size_t i = 1; i < vs.size(); i++) {
      if (vs[i] > vs[best]) best = i;
    }
    return best;
  }

 private:
  size_t max_;
};

json peersJson(const std::vector<kad::PeerInfo>& ps) {
  json out = json::array();
  for (const auto& p : ps) {
    json addrs = json::array();
    for (const auto& a : p.addrs) addrs.push_back(a.toString());
    out.push_back({{"peerId", p.id.toBase58()}, {"addrs", addrs}});
  }
  return out;
}

mf::Cid cidOf(const std::string& text) {
  if (auto c = mf::Cid::parse(text)) return *c;
  return kad::nameToCid(text);
}

struct Probe {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<kad::Dht> dht;
  bool hexValues = false;  // values are binary: give them in hex only

  json run(const json& c) {
    std::string cmd = c.value("cmd", "");
    json r = {{"event", "result"}, {"cmd", cmd}};
    base::CancelScope scope(base::Context::background(), 30s);
    auto fail = [&](const base::Error& e) {
      r["ok"] = false;
      r["error"] = e.text();
      return r;
    };
    if (cmd == "connect") {
      auto a = mf::Multiaddr::parse(c.value("addr", ""));
      if (!a) return fail(a.error());
      auto split = mf::splitPeerId(*a);
      if (!split.peer) return fail(base::Error("address names no peer"));
      if (auto x = host->connect(scope.ctx, *split.peer, {split.transport}); !x) return fail(x.error());
      // Identify runs right after the connection: give it the moment to list the protocol.
      for (int i = 0; i < 500 && !dht->routingTable().contains(*split.peer); i++) std::this_thread::sleep_for(20ms);
      r["ok"] = true;
      r["inTable"] = dht->routingTable().contains(*split.peer);
    } else if (cmd == "bootstrap") {
      auto x = dht->Bootstrap(scope.ctx);
      if (!x) return fail(x.error());
      r["ok"] = true;
    } else if (cmd == "rt") {
      json peers = json::array();
      for (const auto& p : dht->routingTable().peers()) peers.push_back(p.toBase58());
      r["ok"] = true;
      r["size"] = peers.size();
      r["peers"] = peers;
    } else if (cmd == "put") {
      std::string key = c.value("key", ""), value = c.value("value", "");
      auto x = dht->PutValue(scope.ctx, key, kad::Bytes(value.begin(), value.end()));
      if (!x) return fail(x.error());
      r["ok"] = true;
    } else if (cmd == "putSigned") {
      const std::string hex = c.value("valueHex", "");
      if (hex.size() % 2 != 0) return fail(base::Error("odd number of hex digits"));
      kad::Bytes payload;
      for (size_t i = 0; i < hex.size(); i += 2) payload.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
      const std::string key = tolm::p2p::dhtRecordKey(host->id().toBase58(), c.value("name", ""));
      const int64_t seq =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto value = tolm::p2p::makeDhtRecordValue(key, payload, seq, host->key());
      if (!value) return fail(value.error());
      auto x = dht->PutValue(scope.ctx, key, *value);
      if (!x) return fail(x.error());
      r["ok"] = true;
      r["key"] = key;
    } else if (cmd == "get") {
      auto x = dht->GetValue(scope.ctx, c.value("key", ""));
      if (!x) return fail(x.error());
      r["ok"] = true;
      if (!hexValues) r["value"] = std::string(x->begin(), x->end());
      static const char* digits = "0123456789abcdef";
      std::string hex;
      for (uint8_t b : *x) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
      }
      r["valueHex"] = hex;
    } else if (cmd == "provide") {
      kad::RoutingDiscovery disc(dht);
      auto x = disc.Advertise(scope.ctx, c.value("text", ""), 0s);
      if (!x) return fail(x.error());
      r["ok"] = true;
      r["cid"] = kad::nameToCid(c.value("text", "")).toString();
      r["ttlSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(*x).count();
    } else if (cmd == "findProviders") {
      auto found = dht->FindProvidersAsync(scope.ctx, cidOf(c.value("text", "")), 0)->collect(scope.ctx);
      r["ok"] = true;
      r["providers"] = peersJson(found);
    } else if (cmd == "closest") {
      std::string key = c.value("key", "");
      auto x = dht->GetClosestPeers(scope.ctx, kad::Bytes(key.begin(), key.end()));
      if (!x) return fail(x.error());
      json peers = json::array();
      for (const auto& p : *x) peers.push_back(p.toBase58());
      r["ok"] = true;
      r["peers"] = peers;
    } else {
      return fail(base::Error("unknown command"));
    }
    return r;
  }
};

int run(int argc, char** argv) {
  probe::HostFlags hf;
  std::string prefix = "/tolmNet/swarm/0.1", mode = "server";
  size_t maxValue = 64;
  bool tolmRecords = false;
  std::vector<json> actions;
  probe::Flags f;
  hf.addTo(f);
  f.text("--dht-prefix", prefix)
      .text("--dht-mode", mode)
      .size("--max-value", maxValue)
      .action("--tolm-records", [&] { tolmRecords = true; })
      .value("--connect", [&](const std::string& v) { actions.push_back({{"cmd", "connect"}, {"addr", v}}); })
      .action("--bootstrap", [&] { actions.push_back({{"cmd", "bootstrap"}}); })
      .value("--put",
             [&](const std::string& kv) {
               auto eq = kv.find('=');
               if (eq == std::string::npos) throw std::runtime_error("--put takes KEY=VALUE");
               actions.push_back({{"cmd", "put"}, {"key", kv.substr(0, eq)}, {"value", kv.substr(eq + 1)}});
             })
      .value("--get", [&](const std::string& v) { actions.push_back({{"cmd", "get"}, {"key", v}}); })
      .value("--put-signed",
             [&](const std::string& kv) {
               auto eq = kv.find('=');
               if (eq == std::string::npos) throw std::runtime_error("--put-signed takes NAME=HEX");
               actions.push_back({{"cmd", "putSigned"}, {"name", kv.substr(0, eq)}, {"valueHex", kv.substr(eq + 1)}});
             })
      .value("--provide", [&](const std::string& v) { actions.push_back({{"cmd", "provide"}, {"text", v}}); })
      .value("--find-providers", [&](const std::string& v) { actions.push_back({{"cmd", "findProviders"}, {"text", v}}); })
      .value("--closest", [&](const std::string& v) { actions.push_back({{"cmd", "closest"}, {"key", v}}); })
      .parse(argc, argv, 1);
  Probe node{probe::makeHost(hf, true), nullptr, tolmRecords};
  p2p::identify::Service ids(node.host, probe::identifyOptions("kad-probe"));
  p2p::ping::Service pings(node.host);
  kad::Options opts;
  opts.protocolPrefix = prefix;
  opts.mode = mode == "client" ? kad::ModeOpt::Client : kad::ModeOpt::Server;
  opts.refreshPeriod = 10s;
  opts.requestTimeout = 5s;
  if (tolmRecords) {
    opts.validator->add("tolm", std::make_shared<tolm::p2p::TolmDhtRecordValidatorStruct>());
  } else {
    opts.validator->add("tolm", std::make_shared<BoundedValues>(maxValue));
  }
  auto hd = kad::HostDht::create(node.host, std::move(opts));
  if (!hd) throw std::runtime_error(hd.error().text());
  node.dht = (*hd)->dht();
  json ready = probe::readyJson(*node.host);
  ready["protocol"] = node.dht->protocolId();
  emit(ready);

  bool ok = true;
  for (const auto& a : actions) {
    auto r = node.run(a);
    ok = ok && r.value("ok", false);
    emit(r);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json c;
    try {
      c = json::parse(line);
    } catch (const std::exception& e) {
      emit({{"event", "result"}, {"ok", false}, {"error", e.what()}});
      continue;
    }
    emit(node.run(c));
  }
  (*hd)->close();
  node.host->close();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  return probe::runMain([&] { return run(argc, argv); });
}
