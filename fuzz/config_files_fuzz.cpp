// Files the agent reads at start-up and through POST "/configuration": "config.yaml",
// "tolmconfig.yaml", the IPFS repository's config and the resource-limit overrides. The first
// byte picks the file, the rest is its text. What reads writes a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "lib/ipfs/repo/config.h"
#include "lib/libp2p/rcmgr/limits.h"
#include "src/config/config.h"

namespace {

using tolm::fuzz::bytesOf;
namespace cfg = tolm::config;

enum File : uint8_t { ConfigYaml, TolmConfigYaml, RepoConfig, LimitOverrides, kFiles };

void configYaml(std::string_view text) {
  (void)cfg::maskSecrets(text);
  cfg::AgentConfigStruct c;
  if (!cfg::parseConfigYaml(text, c)) return;
  const auto written = cfg::serializeConfigYaml(c);
  cfg::AgentConfigStruct again;
  if (!cfg::parseConfigYaml(written, again) || !(again == c)) std::abort();
  (void)cfg::maskSecrets(written);
}

void repoConfig(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return;
  auto c = ipfs::repo::Config::fromJson(doc);
  if (!c) return;
  auto json = c->toJson();
  auto again = ipfs::repo::Config::fromJson(json);
  if (!again || again->toJson() != json) std::abort();
  (void)c->identity();
}

// A scope that names only unknown figures reads as present and is written as absent: the same
// limits either way, which is what must survive.
void limitOverrides(std::string_view text) {
  static const auto defaults = p2p::rcmgr::defaultLimits().autoScale();
  auto o = p2p::rcmgr::parseOverrides(text);
  if (!o) return;
  const auto written = p2p::rcmgr::encodeOverrides(*o);
  auto again = p2p::rcmgr::parseOverrides(written);
  if (!again || p2p::rcmgr::encodeOverrides(*again) != written || !(again->build(defaults) == o->build(defaults))) {
    std::abort();
  }
}

std::vector<uint8_t> tagged(File f, std::string_view text) {
  std::vector<uint8_t> out{f};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % kFiles) {
    case ConfigYaml: configYaml(text); break;
    case TolmConfigYaml: (void)cfg::parseTolmConfigYaml(text); break;
    case RepoConfig: repoConfig(text); break;
    case LimitOverrides: limitOverrides(text); break;
  }
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  cfg::AgentConfigStruct c{.Class = "storage", .ControlPlaneListenAddress = "0.0.0.0", .ControlPlaneListenTcpPort1 = 4001,
                           .ControlPlanePrivateKey = "c2VjcmV0", .PeerSelectionTimeout = 30, .LogLevel = "info",
                           .ForceLimitedConnectivity = false};
  ipfs::repo::Config repo;
  repo.peerId = "12D3KooWExample";
  repo.swarm = {"/ip4/0.0.0.0/tcp/4002"};
  repo.bootstrap = {"/ip4/127.0.0.1/tcp/4002/p2p/12D3KooWExample"};
  return {{"config-yaml", tagged(ConfigYaml, cfg::serializeConfigYaml(c))},
          {"tolmconfig-yaml", tagged(TolmConfigYaml, "controlplanesupernodes:\n  - /ip4/10.0.0.1/tcp/4001/p2p/12D3KooWA\n"
                                                     "dataplanesupernodes: []\ndataplaneswarmkey: |\n  /key/swarm/psk/1.0.0/\n")},
          {"repo-config", tagged(RepoConfig, repo.toJson().dump())},
          {"limit-overrides", tagged(LimitOverrides, R"({"System":{"Streams":"unlimited","Memory":1048576},)"
                                                     R"("Protocol":{"/ipfs/bitswap/1.2.0":{"StreamsInbound":"blockAll"}}})")}};
}
