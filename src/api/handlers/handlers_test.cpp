// The node routes through the router, the validator and the binders, with the platform faked on
// loopback and the planes' sources installed by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/testing/files.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/document_answers_test.h"
#include "src/api/handlers/services.h"
#include "src/api/identity/identity.h"
#include "src/cmd/startup.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/env/env.h"
#include "src/misc/identity/jwt.h"
#include "src/monitoring/state.h"
#include "src/mutable/devices.h"
#include "src/mutable/state.h"
#include "src/tasks/services.h"
#include "tests/fakes/platform/platform.h"

namespace tolm::api {
namespace {

using ::testing::HasSubstr;

// Ends the addresses the tests expect to be accepted. The address check parses the last part as a
// peer id, so a made-up word would fail there.
constexpr char kPeer[] = "QmNLpgusbkmNRU4VcXJaeEAuwqVGbkWCFcdGv9Q6fsLab5";
// Three lines with no newline after the last: header, encoding, and 64 hex digits for a 32-byte
// key. One more newline makes the text invalid, which the swarm cases below rely on.
const std::string kSwarm = "/key/swarm/psk/1.0.0/\n/base16/\n" + std::string(64, 'a');

// Lower-case hex, two digits per byte, high half first: the byte 0x3f becomes "3f". The fake
// platform is given a swarm under this digest of the whole key text.
std::string sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : d) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Builds the three dot-separated base64url parts of a JWT. The last part is only the encoded word
// "sig", not a computed signature, and the expiry lies in the year 2100 so that runs do not depend
// on today's date. The subject is pasted in unescaped, so it must not contain quotes or
// backslashes.
std::string userToken(const std::string& sub) {
  auto b = [](const std::string& s) { return misc::jwt::base64UrlEncode(s); };
  return b(R"({"alg":"RS256"})") + "." + b(R"({"sub":")" + sub + R"(","exp":4102444800})") + "." + b("sig");
}

struct Answer {
  // Zero means that nothing has been written yet; both the writer below and the fixture's call()
  // test for it.
  int status = 0;
  std::string body;
  // Throws when the body is not JSON, so tests of plain-text or empty answers compare the body
  // itself.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Collects an answer in memory the way an HTTP server would send it: the first status set stays,
// and a body written before any status implies 200. Pieces written one after another are joined
// into one body.
class Writer final : public http::ResponseWriter {
 public:
  http::Headers h;
  Answer a;
  http::Headers& header() override { return h; }
  void writeHeader(int s) override {
    if (!a.status) a.status = s;
  }
  base::Result<void> write(std::string_view d) override {
    if (!a.status) a.status = 200;
    a.body.append(d);
    return base::ok();
  }
  base::Result<void> flush() override { return base::ok(); }
  bool headerSent() const override { return false; }
  int status() const override { return a.status ? a.status : 200; }
};

// Sends requests through a router held in memory, while the platform behind the handlers is a fake
// server. Node, config and task state belongs to the process rather than to the fixture, so SetUp
// resets it before each test and tests then install just the services they need.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: the base URL read next belongs to the running fake.
    ASSERT_TRUE(platform.start());
    const std::string base = platform.baseUrl();
    monitoring::resetForTesting();
    config::resetStateForTesting();
    tasks::resetForTesting();
    env::setMachineIDForTesting("machine-1");
    // The cut is by length, not by content: it drops the last four characters of the fake's base
    // URL, so a change to how that URL ends must be matched here.
    mutablelayer::InitClients({base.substr(0, base.size() - 4), "", ""});
    // Several expectations rest on these values: the two ids are what the health and node routes
    // answer while no running node supplies its own, the class "user" keeps the network metrics
    // closed, and the temporary directory is the data location the settings test reads back.
    config::setAgentConfig(config::AgentConfigStruct{.Class = "user",
                                                     .ControlPlaneNodeId = "cp-id",
                                                     .DataPlaneNodeId = "dp-id",
                                                     .DataLocation = dir.path().string()});
    installIdentityServices({});
    // Starts from empty services. Tests install their own after the routes are registered and
    // still see the new answers, so the handlers look services up per request.
    installNodeServices({});
    cmd::ApiServerHooks hooks;
    fillApiServerHooks(hooks);
    router.use(hooks.requestValidator);
    hooks.registerRoutes(router);
  }
  // The installed callbacks capture locals of the test body by reference. Those locals are gone by
  // now, so the callbacks must be dropped before anything can call them.
  void TearDown() override {
    cmd::installStartupHooks({});
    installNodeServices({});
  }

  // Serves one request without a socket and returns what was written. A success status is also
  // checked against the API document, so a route that answers an undeclared 2xx fails whichever
  // test calls it.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}, bool local = true) {
    http::ServerRequest r;
    r.method = method;
    r.target = target;
    // For "/metrics/node?format=json-original" the path is "/metrics/node" and the query
    // "format=json-original"; without a question mark the whole target is the path. The document
    // lookup compares path segments, so the query must be gone by then. Nothing is
    // percent-decoded, so targets must not need it.
    const size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.path = r.rawPath;
    // "@" makes the caller a local client. A loopback TCP address does not count as local: the
    // token and settings tests expect 403 for it.
    r.remoteAddress = local ? "@" : "127.0.0.1:5555";
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    for (const auto& [n, v] : headers) r.header.add(n, v);
    r.body = body;
    Writer w;
    router.serve(r, w);
    // A handler that wrote neither status nor body counts as 200, as a server would send it.
    if (!w.a.status) w.a.status = 200;
    ::tolm::api::apitest::expectDeclaredSuccess(method, r.rawPath, w.a.status);
    return w.a;
  }

  // Takes the data plane's list first, then the control plane's. It shares its name with the
  // config namespace, but config:: still finds the namespace, because name lookup before ::
  // ignores functions.
  static std::string config(const std::vector<std::string>& data, const std::vector<std::string>& control,
                            const std::string& swarm) {
    return nlohmann::json{{"ipfsbootstrapNodes", data}, {"p2pbootstrapNodes", control}, {"swarm", swarm}}.dump();
  }

  // Declared first and so destroyed last: the directory object outlives the fake platform and the
  // router.
  base::testing::TempDir dir{"tolm-api-routes"};
  fakes::FakePlatform platform;
  http::Router router;
};

// Needs no fixture, since the checks get their input as arguments.
TEST(ConfigurationChecks, AddressesAndSwarmKeys) {
  const auto ctx = base::Context::background();
  const std::string ok = std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kPeer;
  EXPECT_TRUE(validateMaddrs(ctx, {ok}));
  EXPECT_TRUE(validateMaddrs(ctx, {std::string("/ip4/192.0.2.1/udp/4001/quic-v1/p2p/") + kPeer}));
  // Counted by splitting at the slashes, with the empty piece before the first one included: this
  // address gives 5 pieces, and the peer id part would add the 2 that make 7. A QUIC address has
  // one protocol piece more, hence 8 below.
  EXPECT_EQ(validateMaddrs(ctx, {"/ip4/192.0.2.1/tcp/4001"}).error().text(),
            "invalid multiaddr length (Must contain 7 elements)");
  EXPECT_EQ(validateMaddrs(ctx, {"/ip4/192.0.2.1/udp/4001/quic-v1"}).error().text(),
            "invalid multiaddr length (Must contain 8 elements)");
  // Splits into 7 pieces just as a good TCP address does, so counting alone would let it through.
  EXPECT_FALSE(validateMaddrs(ctx, {"/ip4/192.0.2.1/tcp/4001/dns4/example.com"}));  // the last part is no peer id
  EXPECT_FALSE(validateMaddrs(ctx, {"not an address"}));
  // An empty list passes the address check itself; it is validateNodeConfig that refuses an empty
  // list, as the next expectation shows.
  EXPECT_TRUE(validateMaddrs(ctx, {}));

  EXPECT_EQ(validateNodeConfig(ctx, {ok}, {}).error().text(), "invalid configuration");
  // Both lists bad: the control plane's error is the one returned.
  EXPECT_EQ(validateNodeConfig(ctx, {"/ip4/192.0.2.1/tcp/1"}, {"/ip4/192.0.2.1/udp/1/quic-v1"}).error().text(),
            "invalid multiaddr length (Must contain 8 elements)");

  // An empty error means that the key must be accepted.
  struct Case {
    std::string swarm, error;
  };
  // The cases follow the order of the checks. A trailing newline adds a fourth line and fails
  // first; carriage returns keep three lines but spoil the header. "abc" after base32 is refused
  // for its encoding, "xyz" and "!!" for their digits. "AAEC" decodes to just three bytes and
  // passes, so the encoding is checked but not the key's length, and /bin/ takes the text as it
  // is.
  const Case cases[] = {
      {"", "invalid Swarm"},
      {kSwarm + "\n", "invalid Swarm"},
      {"/key/swarm/psk/1.0.0/\r\n/base16/\r\n" + std::string(64, 'a'), "invalid Swarm headers"},
      {"/key/swarm/psk/1.0.0/\n/base32/\nabc", "invalid Swarm key type"},
      {"/key/swarm/psk/1.0.0/\n/base16/\nxyz", "invalid Swarm key"},
      {"/key/swarm/psk/1.0.0/\n/base64/\n!!", "invalid Swarm key"},
      {"/key/swarm/psk/1.0.0/\n/base64/\nAAEC", ""},
      {"/key/swarm/psk/1.0.0/\n/bin/\nanything at all", ""},
      {kSwarm, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swarm);
    auto r = validateSwarm(ctx, c.swarm);
    if (c.error.empty()) EXPECT_TRUE(r);
    else EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(SettingsText, ContributionGigabytes) {
  // Small values stay plain while a million turns into exponent form. The settings test stores
  // that form and reads it back as the number 1000000.
  EXPECT_EQ(contributionGBText(50), "50");
  EXPECT_EQ(contributionGBText(1000000), "1e+06");
  EXPECT_EQ(contributionGBText(2.5f), "2.5");
  // Gigabytes count in powers of two: 50 * 1024 * 1024 * 1024 = 53687091200.
  EXPECT_EQ(claimedBytesOf(50), 53687091200u);
  EXPECT_EQ(claimedBytesOf(0), 0u);
}

// Each request gets past the check that stopped the one before, so the sequence of messages proves
// the order of the checks. The start hooks only record their calls, which shows both that refusals
// start nothing and which plane starts first.
TEST_F(RoutesTest, PostedConfigurationStartsBothPlanesOnce) {
  std::vector<std::string> started;
  cmd::StartupHooks hooks;
  hooks.startContentNode = [&](const std::vector<std::string>& bootstrap, const std::string& swarm) {
    // The flag prints as 1 or 0, so a trailing 1 says that the swarm key arrived unchanged, with
    // its newlines.
    started.push_back("content " + bootstrap.front() + " " + std::to_string(swarm == kSwarm));
  };
  hooks.startControlPlane = [&](const std::vector<std::string>& bootstrap, bool asBootstrap) {
    started.push_back("control " + bootstrap.front() + " " + std::to_string(asBootstrap));
  };
  cmd::installStartupHooks(hooks);
  const std::string data = std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kPeer;
  const std::string control = std::string("/ip4/192.0.2.2/tcp/4443/p2p/") + kPeer;

  // Checks in order: the gate, both lists, the swarm key, the platform's confirmation.
  monitoring::SetStorageStatus(monitoring::READY);
  EXPECT_EQ(call("POST", "/configuration", config({data}, {control}, kSwarm)).body,
            "{\"code\":500,\"message\":\"agent is not in a valid mode - READY\"}\n");
  // IDLE opens the gate. The next body has no address lists and also a bad swarm key; the message
  // about the configuration shows that the lists are checked first.
  monitoring::SetStorageStatus(monitoring::IDLE);
  EXPECT_EQ(call("POST", "/configuration", R"({"swarm":"x"})").json()["message"], "invalid configuration");
  EXPECT_EQ(call("POST", "/configuration", config({data}, {control}, "")).json()["message"], "invalid Swarm");
  // Well formed throughout, but the fake platform has not been told of this swarm yet, so only the
  // confirmation can fail.
  Answer unknown = call("POST", "/configuration", config({data}, {control}, kSwarm));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.json()["message"].get<std::string>(), HasSubstr("with targeted Platform not available"));
  EXPECT_TRUE(started.empty());
  EXPECT_THAT(call("POST", "/configuration", "{not json").json()["message"].get<std::string>(),
              HasSubstr("request body has an error: failed to decode request body"));

  // From here on the platform knows the digest of this exact key text, and the body refused with
  // 404 above is accepted.
  platform.setSwarm(nlohmann::ordered_json::object(), sha256Hex(kSwarm));
  Answer ok = call("POST", "/configuration", config({data}, {control}, kSwarm),
                   {{"Authorization", "Bearer " + userToken("user-7")}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), nlohmann::json::parse(config({data}, {control}, kSwarm)));
  // One entry per plane, content before control. The final 0 says that the control plane was not
  // started as a bootstrap node.
  EXPECT_EQ(started, (std::vector<std::string>{"content " + data + " 1", "control " + control + " 0"}));
  EXPECT_EQ(config::TolmAgentConfig().DataPlaneSwarmKey, kSwarm);
  EXPECT_EQ(config::TolmAgentConfig().ControlPlaneSuperNodes, std::vector<std::string>{control});
  EXPECT_EQ(mutablelayer::CurrentUserID(), "user-7");  // the request's token was adopted
}

TEST_F(RoutesTest, TokenRouteAdoptsForLocalClientsOnly) {
  const std::string t = userToken("user-8");
  Answer remote = call("PUT", "/token", "", {{"Authorization", "Bearer " + t}}, false);
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.json()["message"], "Error when attempting to update the token - only local clients may update the token");
  // The refused token must not have been adopted, not even in part.
  EXPECT_EQ(mutablelayer::CurrentUserID(), "");
  // Being local is not enough: without an Authorization header the answer is 403 too.
  EXPECT_EQ(call("PUT", "/token").status, 403);
  Answer local = call("PUT", "/token", "", {{"Authorization", "Bearer " + t}});
  EXPECT_EQ(local.status, 204);
  EXPECT_EQ(local.body, "");
  EXPECT_EQ(mutablelayer::CurrentIdentity().userId, "user-8");
  EXPECT_EQ(mutablelayer::CurrentIdentity().accessToken, t);
}

TEST_F(RoutesTest, SettingsRoundTripThroughTheDeviceRecord) {
  const std::vector<std::pair<std::string, std::string>> user = {{"X-Tolm-User-ID", "u1"}};
  // INIT is the status left by the reset in SetUp; the route stays closed until the node is READY.
  EXPECT_EQ(call("GET", "/settings", "", user).json()["message"], "agent is not in a valid mode - INIT");
  monitoring::SetStorageStatus(monitoring::READY);
  // A ready node without a device record answers 404 with a JSON null, not with an error object.
  Answer none = call("GET", "/settings", "", user);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "null\n");

  // No device yet: one is created with the offer.
  const std::string live = dir.path().string();
  // The location sent is the one already in use, so this request only changes the offer and moves
  // no data.
  Answer put = call("PUT", "/settings", R"({"dataLocation":")" + live + R"(","storageSize":50})", user);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json(), (nlohmann::json{{"dataLocation", live}, {"storageSize", 50}}));
  EXPECT_EQ(contribute::ClaimedContributedSpace(), 53687091200u);
  auto device = mutablelayer::GetDevice(base::Context::background(), "u1");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->Settings->at("ContributionGB"), "50");
  EXPECT_EQ(call("GET", "/settings", "", user).body, "{\"dataLocation\":\"" + live + "\",\"storageSize\":50}\n");

  // A device with other settings keeps them.
  contribute::setEffectiveContributedSpace(1234);
  // Leaves the location out, yet the answer still carries it, because it was kept from the earlier
  // request.
  put = call("PUT", "/settings", R"({"storageSize":1000000})", user);
  EXPECT_EQ(put.body, "{\"dataLocation\":\"" + live + "\",\"storageSize\":1000000}\n");
  device = mutablelayer::GetDevice(base::Context::background(), "u1");
  EXPECT_EQ((*device)->Settings->at("ContributionGB"), "1e+06");
  // The effective size set before the request is found in the record read after it.
  EXPECT_EQ((*device)->EffectiveContributionSize, 1234);
  EXPECT_EQ(call("GET", "/settings", "", user).json()["storageSize"], 1000000);

  // Nothing to change changes nothing.
  EXPECT_EQ(call("PUT", "/settings", "{}", user).body, "{\"dataLocation\":\"" + live + "\"}\n");
  // A trailing slash still names the current directory, so this is no move; the line after checks
  // that the stored offer is untouched as well.
  EXPECT_EQ(call("PUT", "/settings", R"({"dataLocation":")" + live + R"(/"})", user).status, 200);
  EXPECT_EQ((*mutablelayer::GetDevice(base::Context::background(), "u1"))->Settings->at("ContributionGB"), "1e+06");
  EXPECT_EQ(call("PUT", "/settings", R"({"storageSize":-3})", user).json()["message"],
            "Unable to parse request :storageSize must be a non-negative number");

  // Over TCP the data location stays where it is, and the process carries on.
  bool exited = false;
  NodeServices s;
  // Replaces the real exit with a flag, so that a requested exit can be observed without ending
  // the test run.
  s.exitProcessAfterDelay = [&](std::chrono::milliseconds) { exited = true; };
  installNodeServices(s);
  // A directory that exists, so that the refusal can only come from the caller being remote.
  base::testing::TempDir other("tolm-api-other");
  Answer remote = call("PUT", "/settings", R"({"dataLocation":")" + other.path().string() + R"("})", user, false);
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.json()["message"], "Unable to complete data move :only local clients may move the data location");
  EXPECT_FALSE(exited);
  // A refused move still ends the process.
  Answer missing = call("PUT", "/settings", R"({"dataLocation":"/nonexistent/place"})", user);
  // A path that does not exist is reported as lack of space. Unlike the remote refusal above, this
  // attempt got far enough to ask for the exit.
  EXPECT_EQ(missing.json()["message"], "Unable to complete data move :Not enough space in the new location");
  EXPECT_TRUE(exited);
  // After the failed move, self-monitoring must be running again and the configured location must
  // be the old one.
  EXPECT_FALSE(monitoring::SelfMonitoringPaused);
  EXPECT_EQ(config::AgentConfig().DataLocation, live);
}

TEST_F(RoutesTest, HealthReportsEveryKeyInOrder) {
  NodeServices s;
  // The second speed is large on purpose: it must be printed in full, as a 1 with 21 zeros, where
  // the contribution text would use an exponent.
  s.latestSpeedTest = [] { return std::optional<std::pair<double, double>>({93.25, 1e21}); };
  s.cidsWaitingForPin = [] { return int64_t{7}; };
  // Only the data plane gets a source, so the control plane's reachability below must fall back to
  // "Unknown".
  s.dataPlaneConnectivity = [] {
    PlaneConnectivity p;
    p.reachability = "Public";
    p.reachableAdvertisedAddrs = 2;
    return p;
  };
  installNodeServices(s);
  tasks::setTasksPaused(true);
  mutablelayer::SetPlatformHealthStatus("UP");
  Answer a = call("GET", "/health");
  EXPECT_EQ(a.status, 200);
  const std::string keys[] = {"activityStatus", "cids_waiting_for_pin", "control_plane_configured_dht_mode",
                              "control_plane_nat_device_type", "control_plane_nat_transport_protocol",
                              "control_plane_operating_dht_mode", "control_plane_reachability",
                              "control_plane_reachable_advertised_addrs_count", "data_plane_configured_dht_mode",
                              "data_plane_nat_device_type", "data_plane_nat_transport_protocol",
                              "data_plane_operating_dht_mode", "data_plane_reachability",
                              "data_plane_reachable_advertised_addrs_count", "ipfsPublicId",
                              "latest_speedtest_download", "latest_speedtest_upload", "p2pPublicId", "status",
                              "storageStatus", "taskManagerStatus", "version"};
  size_t at = 0;
  // Searches the raw text from the previous hit onward, so a key out of order is not found. The
  // parsed object could not show this, as it sorts its keys.
  for (const auto& k : keys) {
    const size_t found = a.body.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  const auto j = a.json();
  // As many as the list above holds, so a key added to the answer must be added there too.
  EXPECT_EQ(j.size(), 22u);
  EXPECT_EQ(j["latest_speedtest_download"], "93.25");
  EXPECT_EQ(j["latest_speedtest_upload"], "1000000000000000000000");
  EXPECT_EQ(j["cids_waiting_for_pin"], 7);
  EXPECT_EQ(j["data_plane_reachability"], "Public");
  EXPECT_EQ(j["control_plane_reachability"], "Unknown");
  EXPECT_EQ(j["taskManagerStatus"], "PAUSED");
  EXPECT_EQ(j["status"], "UP");
  EXPECT_EQ(j["storageStatus"], "INIT");
  EXPECT_EQ(j["ipfsPublicId"], "dp-id");
  EXPECT_EQ(j["p2pPublicId"], "cp-id");
  EXPECT_EQ(j["version"], "1.19.2");
  tasks::setTasksPaused(false);

  Answer scores = call("GET", "/health/score");
  EXPECT_EQ(scores.status, 201);
  ASSERT_EQ(scores.json()["scores"].size(), 3u);
  EXPECT_EQ(scores.json()["scores"][0]["label"], "contribution");
  EXPECT_EQ(scores.json()["scores"][1], (nlohmann::json{{"label", "performance"}, {"value", -1}}));
  EXPECT_EQ(scores.json()["scores"][2]["label"], "green");
}

TEST_F(RoutesTest, PeersAndNodeIdentityBeforeAndAfterThePlanesStart) {
  // With no node running, the id comes from the configuration and the peer lists are empty arrays,
  // not null.
  EXPECT_EQ(call("GET", "/p2p/storage/node").body, "{\"id\":\"dp-id\"}\n");
  EXPECT_EQ(call("GET", "/p2p/storage/peers").body, "[]\n");
  EXPECT_EQ(call("GET", "/p2p/control/peers").json()["ctrlPlanePeers"], nlohmann::json::array());
  NodeServices s;
  s.contentNodeId = [] { return std::optional<std::string>("running-id"); };
  s.contentNodeConnections = [] {
    return base::Result<std::optional<std::vector<ConnectedPeer>>>(std::vector<ConnectedPeer>{
        {"p1", "/ip4/10.0.0.1/tcp/4001"}, {"p2", "/ip4/10.0.0.2/tcp/4001/p2p/relay/p2p-circuit"}});
  };
  s.dataPlanePeers = [] {
    PeerDescription p{"p1", "Connected", {"/ip4/10.0.0.1/tcp/4001"},
                      {{"/ip4/10.0.0.1/tcp/4001", "Outbound", "1m0s", "2ms", false, false},
                       {"/ip4/10.0.0.9/tcp/4001", "Inbound", "5s", "3ms", true, true}}};
    return std::optional<std::vector<PeerDescription>>({p});
  };
  installNodeServices(s);
  EXPECT_EQ(call("GET", "/p2p/storage/node").body, "{\"id\":\"running-id\"}\n");
  EXPECT_EQ(call("GET", "/p2p/storage/peers").body,
            "[{\"address\":\"10.0.0.1\",\"id\":\"p1\"},{\"address\":\"\",\"id\":\"p2\"}]\n");
  const auto peers = call("GET", "/p2p/data/peers").json();
  ASSERT_EQ(peers["dataPlanePeers"][0]["connections"].size(), 2u);
  EXPECT_EQ(peers["dataPlanePeers"][0]["connections"][1]["peerAddr"], "/ip4/10.0.0.9/tcp/4001");
  EXPECT_EQ(peers["dataPlanePeers"][0]["connections"][1]["relayed"], true);
}

TEST_F(RoutesTest, MetricsAndNetworkRoutes) {
  // No speed test or metrics source is installed yet, so these requests exercise the failure
  // answers; the class "user" alone closes the network route.
  Answer node = call("GET", "/metrics/node");
  EXPECT_EQ(node.status, 500);
  EXPECT_EQ(node.body, "Error when getting metrics: LatestTolmAgentSpeedTestResult variable is nil");
  Answer network = call("GET", "/metrics/network");
  EXPECT_EQ(network.status, 404);
  EXPECT_EQ(network.body, "");

  // Opens the network routes; the answers change from 404 to what the sources supply.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.Class = "super"; });
  EXPECT_EQ(call("GET", "/metrics/network").body, "Internal TolmNetworkPrometheusMetricsString is empty");
  EXPECT_EQ(call("GET", "/metrics/network/abc").status, 404);
  // The first form is finished text, the other two are made on demand. The callbacks run after
  // this lambda has returned, so they hold their own copy of the id.
  auto forms = [](std::string id) {
    return MetricsForms{"{\"id\":\"" + id + "\"}", [] { return base::Result<std::string>("[]"); },
                        [id] { return base::Result<std::string>("m{peer=\"" + id + "\"} 1\n"); }};
  };
  NodeServices s;
  s.networkPrometheusText = [] { return std::string("net 1\n"); };
  s.withNetworkDirectory = [&](const std::function<void(const std::vector<DirectoryEntry>&)>& body) {
    // Listed out of alphabetical order on purpose: the JSON answer below sorts by peer id and puts
    // peer-a first, while the target list keeps this order and starts with peer-b. The entries
    // live only during the callback.
    body({{"peer-b", "cp-b", [&] { return forms("b"); }}, {"peer-a", "", [&] { return forms("a"); }}});
  };
  s.nodeMetrics = [&]() -> base::Result<MetricsForms> { return forms("self"); };
  installNodeServices(s);
  EXPECT_EQ(call("GET", "/metrics/node?format=json-original").body, "{\"id\":\"self\"}\n");
  EXPECT_EQ(call("GET", "/metrics/node").body, "m{peer=\"self\"} 1\n");
  EXPECT_EQ(call("GET", "/metrics/network").body, "net 1\n");
  // A format other than json-original gets the plain metrics text here, the same as no format.
  EXPECT_EQ(call("GET", "/metrics/network?format=node-sd").body, "net 1\n");
  EXPECT_EQ(call("GET", "/metrics/network?format=json-original").body,
            "{\"peer-a\":{\"id\":\"a\"},\"peer-b\":{\"id\":\"b\"}}\n");
  EXPECT_EQ(call("GET", "/metrics/network/peer-b").body, "m{peer=\"b\"} 1\n");
  Answer unknown = call("GET", "/metrics/network/peer-z");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Internal TolmNetworkPeersTolmAgentMetrics does not contain peer with ID peer-z");
  const auto targets = call("GET", "/metrics/network-nodes-prom-targets?targetHost=h&targetPort=9&instance=i").json();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0]["targets"], nlohmann::json::array({"h:9"}));
  // Points back at the per-peer route tested above, so a scraper following the target reaches that
  // peer's metrics.
  EXPECT_EQ(targets[0]["labels"]["metrics_path"], "/metrics/network/peer-b");
  EXPECT_EQ(targets[0]["labels"]["target_control_plane_node_id"], "cp-b");
  // An entry without a control plane id is still listed, with an empty label.
  EXPECT_EQ(targets[1]["labels"]["target_control_plane_node_id"], "");
}

TEST_F(RoutesTest, NetworkSummaryIsServedWhileFresh) {
  // The clock stands still unless it is moved, so the ages below are exact: 300 seconds is still
  // served, 301 is too old.
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  int64_t stamp = 0;
  NodeServices s;
  // Reads the stamp by reference, so changing the variable is enough to age the summary without
  // installing the services again.
  s.networkNodes = [&] { return std::optional<std::pair<int64_t, std::string>>({stamp, "{\"timestamp\":1}"}); };
  stamp = nowMs - 300'000;
  installNodeServices(s);
  EXPECT_EQ(call("GET", "/p2p/control/nodes").body, "{\"timestamp\":1}\n");
  stamp = nowMs - 301'000;
  Answer old = call("GET", "/p2p/control/nodes");
  EXPECT_EQ(old.status, 500);
  EXPECT_EQ(old.body, "Internal TolmNetworkNodes is too old (301s (max 300s))");
  installNodeServices({});
  EXPECT_EQ(call("GET", "/p2p/control/nodes").body,
            "Internal TolmNetworkNodes is nil (try again later & check logs if this error persists)");
  // The clock is a local of this test, so the global pointer must be cleared before it goes away.
  base::setClockForTesting(nullptr);
}

TEST_F(RoutesTest, VersionTwoOperationsAnswerNothing) {
  // A 200 from call() may also mean that nothing was written, so this test pins the empty answer
  // but does not show whether the handler set the status itself.
  for (const char* path : {"/v2/tasks", "/v2/tasks/t1"}) {
    Answer v2 = call("GET", path);
    EXPECT_EQ(v2.status, 200) << path;
    EXPECT_EQ(v2.body, "") << path;
  }
  EXPECT_EQ(call("GET", "/v2/directories/m", "", {{"X-Tolm-Permission-ID", "p"}, {"X-Tolm-Permission-Key-ID", "k"}}).status,
            200);
}

}  // namespace
}  // namespace tolm::api
