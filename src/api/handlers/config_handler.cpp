// POST "/configuration" (the bootstrap lists and swarm key that start both planes on user-type
// nodes) and PUT "/token" (the user's access token adopted as the agent's own).
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "lib/base/json/writer.h"
#include "lib/multiformats/peer_id.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/steps.h"
#include "src/api/handlers/request.h"
#include "src/api/identity/identity.h"
#include "src/cmd/startup.h"
#include "src/config/config.h"
#include "src/config/state.h"
#include "src/misc/identity/activity.h"
#include "src/monitoring/state.h"
#include "src/mutable/devices.h"
#include "src/mutable/state.h"

namespace tolm::api {
namespace {

// Cuts at each separator and keeps empty pieces, so n separators give n + 1 pieces and an empty
// text gives one empty piece. The callers depend on this: they compare the number of pieces with
// an exact count.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    // After a trailing separator, start equals s.size(). substr still accepts that position and
    // yields an empty last piece, so "a/" becomes "a" and "".
    start = at + 1;
  }
  return out;
}

bool isHex(const std::string& s) {
  // Two digits make one byte, so an odd length can't be whole bytes. Both letter cases pass.
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Checks the form without decoding: a length in groups of four, the standard alphabet ('+' and
// '/', not '-' and '_'), and padding only at the end.
bool isStdBase64(const std::string& s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      // '=' may stand only in the last two places. In "QQ==" the first one is at i = 2 and 2 + 2 <
      // 4 is false, so it passes; in "Q===" it is at i = 1 and 3 < 4 refuses it. The pad > 0 test
      // below refuses "QQ=Q", where a letter follows padding.
      if (i + 2 < s.size()) return false;
      ++pad;
    } else if (pad > 0 || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return false;
    }
  }
  return true;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High four bits first, so the byte 0x3c becomes "3c" and the whole digest 64 lower-case
    // characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The posted values as sent, checked only for their JSON types. A field that was absent or null
// stays empty, and validateNodeConfig and validateSwarm refuse it later.
struct PostedConfig {
  std::vector<std::string> ipfsbootstrapNodes;
  std::vector<std::string> p2pbootstrapNodes;
  std::string swarm;
};

base::Result<PostedConfig> readPostedConfig(const std::string& body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the next
  // line. An empty body counts as {}, so it fails later as an incomplete configuration, not as bad
  // JSON.
  nlohmann::json j = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::fail("the body is not a JSON object");
  PostedConfig out;
  auto list = [&](const char* key, std::vector<std::string>& into) -> base::Result<void> {
    if (!j.contains(key) || j[key].is_null()) return base::ok();
    if (!j[key].is_array()) return base::fail(std::string(key) + " must be a list of texts");
    for (const auto& v : j[key]) {
      if (!v.is_string()) return base::fail(std::string(key) + " must be a list of texts");
      into.push_back(v.get<std::string>());
    }
    return base::ok();
  };
  if (auto r = list("ipfsbootstrapNodes", out.ipfsbootstrapNodes); !r) return std::unexpected(r.error());
  if (auto r = list("p2pbootstrapNodes", out.p2pbootstrapNodes); !r) return std::unexpected(r.error());
  if (j.contains("swarm") && !j["swarm"].is_null()) {
    if (!j["swarm"].is_string()) return base::fail("swarm must be a text");
    out.swarm = j["swarm"].get<std::string>();
  }
  return out;
}

}  // namespace

base::Result<std::vector<mf::Multiaddr>> validateMaddrs(const base::Context&, const std::vector<std::string>& maddrs) {
  std::vector<mf::Multiaddr> out;
  for (const auto& text : maddrs) {
    auto addr = mf::Multiaddr::parse(text);
    if (!addr) return std::unexpected(addr.error());
    const size_t expected = text.find("quic-v1") != std::string::npos ? 8 : 7;
    const auto parts = split(text, '/');
    if (parts.size() != expected) {
      return base::fail("invalid multiaddr length (Must contain " + std::to_string(expected) + " elements)");
    }
    // The count check above keeps this index in range; the last piece has to parse as a peer id.
    if (auto id = mf::PeerId::parse(parts[expected - 1]); !id) return std::unexpected(id.error());
    out.push_back(std::move(*addr));
  }
  return out;
}

base::Result<void> validateNodeConfig(const base::Context& ctx, const std::vector<std::string>& dataPlane,
                                      const std::vector<std::string>& controlPlane) {
  // Both lists need at least one address, since validateMaddrs accepts an empty list. The control
  // plane is checked first, so its error is the one reported when both lists are bad.
  if (dataPlane.empty() || controlPlane.empty()) return base::fail("invalid configuration");
  if (auto r = validateMaddrs(ctx, controlPlane); !r) return std::unexpected(r.error());
  if (auto r = validateMaddrs(ctx, dataPlane); !r) return std::unexpected(r.error());
  return base::ok();
}

base::Result<void> validateSwarm(const base::Context&, const std::string& swarm) {
  if (swarm.empty()) return base::fail("invalid Swarm");
  const auto lines = split(swarm, '\n');
  // Exactly header, encoding and key. A newline after the key adds a fourth, empty piece and is
  // refused; with CRLF line ends the '\r' stays on the header and fails the comparison below.
  if (lines.size() != 3) return base::fail("invalid Swarm");
  if (lines[0] != "/key/swarm/psk/1.0.0/") return base::fail("invalid Swarm headers");
  if (lines[1] != "/bin/" && lines[1] != "/base16/" && lines[1] != "/base64/") return base::fail("invalid Swarm key type");
  if (lines[1] == "/base16/" && !isHex(lines[2])) return base::fail("invalid Swarm key");
  if (lines[1] == "/base64/" && !isStdBase64(lines[2])) return base::fail("invalid Swarm key");
  return base::ok();
}

// Checks run from the body's form through the node's status and the values to the platform's
// confirmation. The configuration changes only after all have passed, so a refused request leaves
// it as it was. The result of the token adoption is ignored: its failure doesn't end the request.
HandlerResult TolmAgentImpl::PostConfiguration(RouteContext& c) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  // Storage and super nodes start their planes from their own file, so the gate below always
  // refuses there; their requests come over TCP and adopt nothing.
  if (!config::isTolmNodeClass(config::AgentConfig())) {
    (void)extractContributionAccountIDAndJWT(c.request(), ctx);
    handTokenOn(c.request());
  }
  log().Info(ctx, "Configuration posted");
  auto posted = readPostedConfig(c.request().body);
  if (!posted) return handleError(ctx, c, 400, posted.error().text());
  if (refusedByStorageStatus(ctx, c, {monitoring::IDLE})) return {};
  if (auto r = validateNodeConfig(ctx, posted->ipfsbootstrapNodes, posted->p2pbootstrapNodes); !r) {
    return handleError(ctx, c, 400, r.error().text());
  }
  if (auto r = validateSwarm(ctx, posted->swarm); !r) return handleError(ctx, c, 400, r.error().text());
  // The hash covers the whole posted text, header lines included, not just the key line.
  if (auto confirmed = mutablelayer::ValidateHashedSwarmKeyWithTargetedPlatform(ctx, sha256Hex(posted->swarm));
      !confirmed) {
    return handleError(ctx, c, 404, confirmed.error().text());
  }
  // Works on a copy and writes it back whole, so the fields not set here keep their values.
  config::TolmAgentConfigStruct live = config::TolmAgentConfig();
  live.DataPlaneSuperNodes = posted->ipfsbootstrapNodes;
  live.ControlPlaneSuperNodes = posted->p2pbootstrapNodes;
  live.DataPlaneSwarmKey = posted->swarm;
  config::setTolmAgentConfig(live);
  // One activity starts both planes: the content node first, the control plane once it is ready.
  auto start = [dataPlane = posted->ipfsbootstrapNodes, controlPlane = posted->p2pbootstrapNodes,
                swarm = posted->swarm, traced = ctx](const base::Context&) {
    log().Info(traced, "Starting DataPlane (IPFS)");
    if (const auto& startContentNode = cmd::startupHooks().startContentNode) startContentNode(dataPlane, swarm);
    log().Info(traced, "Starting ControlPlane");
    if (const auto& startControlPlane = cmd::startupHooks().startControlPlane) startControlPlane(controlPlane, false);
  };
  // The job owns copies of the lists, key and context because the handler's locals may be gone
  // when it runs. The 200 below reports an accepted configuration, not planes that are already up.
  runInBackground(std::move(start));
  base::json::Writer w;
  w.beginObject().key("ipfsbootstrapNodes").beginArray();
  for (const auto& a : posted->ipfsbootstrapNodes) w.value(a);
  w.endArray().key("p2pbootstrapNodes").beginArray();
  for (const auto& a : posted->p2pbootstrapNodes) w.value(a);
  w.endArray().key("swarm").value(posted->swarm).endObject();
  c.json(200, w.str() + "\n");
  return {};
}

HandlerResult TolmAgentImpl::PutToken(RouteContext& c, const PutTokenParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  // Changing the agent's identity is for the local application only: over TCP any user of the
  // platform could otherwise make a storage or super node act as themselves.
  if (!isLocalClient(c.request())) {
    return handleError(ctx, c, 403, "Error when attempting to update the token - only local clients may update the token");
  }
  // This call does the adopting itself, so the local-client check has to come before it. Unlike in
  // PostConfiguration, a failure here ends the request, with the status the adoption supplies.
  Adoption adopted = extractContributionAccountIDAndJWT(c.request(), ctx);
  if (adopted.error) return handleError(ctx, c, adopted.status, adopted.error->text());
  c.noContent(204);
  return {};
}

}  // namespace tolm::api
