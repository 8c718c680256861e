// The node routes inside a local network of agents: a user node started by a posted
// configuration, its settings, and every way a move of its data location can go (no move,
// refused, killed while copying, done); storage nodes over TCP, where every request needs a token
// and the agent's identity cannot be changed.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "lib/base/testing/files.h"
#include "lib/http/server/server.h"
#include "src/misc/identity/jwt.h"
#include "tests/devnet/devnet.h"
#include "tests/fakes/platform/platform.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Goes into the "aud" claim of the tokens that Issuer signs; unsignedToken() leaves that claim
// out.
constexpr char kAudience[] = "https://platform.test";

std::string b64(const std::string& s) { return tolm::misc::jwt::base64UrlEncode(s); }

// An identity provider with one RSA signing key, serving its discovery document and key set.
class Issuer {
 public:
  // The key is generated before the server listens, because the key set route reads it. The base
  // URL can be set only after listening, when the port is known; the handlers read it through
  // `this` at request time, so they may be registered earlier.
  Issuer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_generate(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    router_.handle("GET", "/.well-known/openid-configuration", [this](http::ServerRequest&, http::ResponseWriter& w) {
      w.json(200, nlohmann::json{{"issuer", issuer()}, {"jwks_uri", base_ + "/.well-known/jwks.json"}}.dump());
    });
    router_.handle("GET", "/.well-known/jwks.json", [this](http::ServerRequest&, http::ResponseWriter& w) {
      // The inner braces make an array of one key, the shape a JSON Web Key Set needs.
      w.json(200, nlohmann::json{{"keys", {jwk()}}}.dump());
    });
    server_ = std::make_unique<http::Server>(router_.handler());
    // Port 0 asks for any free port, so runs side by side do not collide. On failure the base URL
    // gets port 0 and the expectation below reports it.
    auto port = server_->listenTcp("127.0.0.1", 0);
    EXPECT_TRUE(port);
    base_ = "http://127.0.0.1:" + std::to_string(port ? *port : 0);
  }
  ~Issuer() {
    // The server stops before the key is freed, since a request for the key set would still read
    // the key.
    server_->stop();
    EVP_PKEY_free(key_);
  }
  const std::string& base() const { return base_; }
  std::string issuer() const { return base_ + "/"; }

  // Builds a compact JWT: encoded header, dot, encoded claims, then a dot and the signature over
  // exactly those first two parts. The "kid" in the header is the one jwk() publishes, which is
  // how a verifier finds the key.
  std::string token(const std::string& subject) const {
    const nlohmann::json claims = {{"sub", subject}, {"iss", issuer()}, {"aud", kAudience}, {"exp", 4102444800}};
    const std::string input = b64(nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}}.dump()) + "." +
                              b64(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // No padding is set, so OpenSSL uses its RSA default, PKCS #1 v1.5, which is what RS256 means.
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    size_t len = 0;
    // With a null buffer this call signs nothing and just reports the largest signature size. The
    // second call writes the signature and sets the true length, to which the string is then cut.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return input + "." + b64(sig);
  }

 private:
  nlohmann::json jwk() const {
    // Both pointers must start as null: OpenSSL then allocates the numbers, and the caller has to
    // free them, which the lambda below does.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
    auto bytes = [](BIGNUM* bn) {
      // BN_num_bytes() gives the shortest big-endian length, without leading zero bytes, as a JWK
      // wants its "n" and "e". The usual exponent 65537 takes three bytes.
      std::string s(size_t(BN_num_bytes(bn)), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
      BN_free(bn);
      return s;
    };
    return {{"kty", "RSA"}, {"kid", "k1"}, {"use", "sig"}, {"alg", "RS256"}, {"n", b64(bytes(n))}, {"e", b64(bytes(e))}};
  }

  EVP_PKEY* key_ = nullptr;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

// One HTTP/1.1 request over TCP to 127.0.0.1:port; the status and body of the answer (status 0
// and the reason when no whole answer came).
std::pair<int, std::string> overTcp(uint16_t port, const std::string& method, const std::string& target,
                                    const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
  auto answer = devnet::tcpRequest(port, method, target, headers, body);
  if (!answer) return {0, answer.error().text()};
  return {answer->status, answer->body};
}

std::string message(const std::string& body) {
  // Parsing without exceptions yields a discarded value for text that is not JSON, and that is no
  // object. So {"message":"x"} gives x, while a plain "Not found" gives "<Not found>", which shows
  // the real body when a comparison fails.
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<" + body + ">";
}

std::string sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first, then the low half: 0x3f gives "3f". The result has 64 characters.
  for (unsigned char b : d) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Has the three parts of a JWT, but the last is not a signature, and "iss", "aud" and "kid" are
// absent. The tests expect a storage node to refuse it over TCP, and a user node to take it from
// its local client, where it serves to name the user.
std::string unsignedToken(const std::string& subject) {
  return b64(R"({"alg":"RS256","typ":"JWT"})") + "." +
         b64(nlohmann::json{{"sub", subject}, {"exp", 4102444800}}.dump()) + "." + b64("x");
}

// Every entry under `root`: content of files, target of links, "<dir>" for directories.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty listing and no error, which lets dataAt() ask for directories
  // that may not exist.
  if (!fs::exists(root, ec)) return out;
  // The walk uses the error_code forms, so a directory that cannot be opened does not throw; after
  // an error the iterator equals the end and the listing stops there.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first, since is_regular_file() follows them and would list a link to a file
    // as the file. File contents are kept as hashes, so a large file costs 64 characters in the
    // map and in a failure message.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = sha256Hex(base::testing::readFile(it->path()));
    else out[rel] = "<dir>";
  }
  return out;
}

// The entry `key` of a tree listing, or a text saying it is missing.
std::string entry(const std::map<std::string, std::string>& t, const std::string& key) {
  auto it = t.find(key);
  return it == t.end() ? "<missing " + key + ">" : it->second;
}

// The network takes minutes to come up, so the tests of the suite share one, and a test must leave
// its nodes running as it found them. Tests that need to stop, restart or reconfigure an agent
// start a UserNode of their own.
class NodeRoutesInANetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The issuer comes first because its URL, with the port it was given, goes into the
    // environment the agents start with.
    issuer_ = new Issuer();
    devnet::Options o;
    // Four super nodes: a workspace's blocks are metadata, which placement puts on four of them.
    o.super = 4;
    o.storage = 2;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    o.env["TOLM_IDENTITY_PROVIDER_HOST"] = issuer_->base();
    auto net = devnet::Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    // Ownership passes to the static pointer, before the wait below, so that TearDownTestSuite()
    // frees the network even if it does not become ready.
    net_ = net->release();
    auto ready = net_->waitReady(6min);
    ASSERT_TRUE(ready) << ready.error().text();
  }
  static void TearDownTestSuite() {
    // The network goes before the issuer, whose URL its agents hold. If the start failed, the
    // pointer is still null, and deleting null does nothing.
    delete net_;
    delete issuer_;
  }

  static inline Issuer* issuer_ = nullptr;
  static inline devnet::Devnet* net_ = nullptr;
};

TEST_F(NodeRoutesInANetwork, StorageNodeOverTcpNeedsATokenAndKeepsItsIdentity) {
  const devnet::Node* storage = net_->nodesOf("storage").front();
  std::optional<uint16_t> port;
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        std::smatch m;
        // The port is not known in advance, so it is read from the node's output. The whole text
        // is searched again on each try, as the line may appear at any time during the wait.
        const std::string out = storage->process->stdoutText();
        if (!std::regex_search(out, m, std::regex(R"(Agent HTTP REST API listening on :(\d+))"))) return false;
        port = uint16_t(std::stoi(m[1].str()));
        return true;
      },
      30s))
      << "the storage node did not log its TCP port";
  struct Case {
    std::map<std::string, std::string> headers;
    std::string message;
  };
  // Three stages of the check, each case getting one step further: no header, a header with
  // another scheme, then a Bearer token whose signature does not hold.
  const Case refusals[] = {
      {{}, "No Authorization Header"},
      {{{"Authorization", "Basic abc"}}, "Invalid Authorization Header"},
      {{{"Authorization", "Bearer " + unsignedToken("auth0|someone")}}, "Invalid Token"},
  };
  for (const auto& c : refusals) {
    auto [status, body] = overTcp(*port, "PUT", "/token", c.headers);
    EXPECT_EQ(status, 401) << body;
    EXPECT_EQ(message(body), c.message);
  }
  // This token is properly signed, so the 403 below, in place of the 401 above, shows that
  // authentication passed and that the route itself refuses a client that is not local.
  const std::string token = issuer_->token("auth0|platform-user");
  auto [status, body] = overTcp(*port, "PUT", "/token", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(status, 403);
  EXPECT_EQ(message(body), "Error when attempting to update the token - only local clients may update the token");

  // Nor may a remote client move its data.
  base::testing::TempDir elsewhere("tolm-devnet-move-remote");
  auto moved = overTcp(*port, "PUT", "/settings",
                       {{"Authorization", "Bearer " + token}, {"X-Tolm-User-ID", "u"}, {"Content-Type", "application/json"}},
                       nlohmann::json{{"dataLocation", elsewhere.path().string()}}.dump());
  EXPECT_EQ(moved.first, 403) << moved.second;
  EXPECT_EQ(message(moved.second), "Unable to complete data move :only local clients may move the data location");
  // A wait of zero just polls: no value means that the process still runs. This matters here
  // because a data-location request from a local client can end the process, as the user node test
  // shows.
  EXPECT_FALSE(storage->process->wait(0ms)) << "the storage node ended";
  auto health = storage->process->request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// The TCP port a node logged for its REST API.
std::optional<uint16_t> tcpPortOf(const devnet::Node& node) {
  // Stays empty if the line does not appear in time; the result of the wait is dropped, so callers
  // must test the optional before using it.
  std::optional<uint16_t> port;
  devnet::Devnet::waitUntil(
      [&] {
        std::smatch m;
        const std::string out = node.process->stdoutText();
        if (!std::regex_search(out, m, std::regex(R"(Agent HTTP REST API listening on :(\d+))"))) return false;
        port = uint16_t(std::stoi(m[1].str()));
        return true;
      },
      30s);
  return port;
}

TEST_F(NodeRoutesInANetwork, GatewayAccessByClassTokenAndSendKey) {
  const auto storagePort = tcpPortOf(*net_->nodesOf("storage").front());
  const auto superPort = tcpPortOf(*net_->nodesOf("super").front());
  ASSERT_TRUE(storagePort && superPort) << "a node did not log its TCP port";
  const std::string bearer = "Bearer " + issuer_->token("auth0|platform-user");

  // A storage node: the super-only routes answer a plain "Not found"; the batch fetch answers.
  const std::pair<std::string, std::string> gated[] = {
      {"POST", "/p2p/storage/block"}, {"GET", "/p2p/storage/block/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"},
      {"POST", "/p2p/storage/chunk"}, {"GET", "/p2p/storage/chunk/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"}};
  for (const auto& [method, target] : gated) {
    SCOPED_TRACE(method + " " + target);
    // The bearer token is valid, so the refusal comes from the kind of node and not from missing
    // authorization.
    auto [status, body] = overTcp(*storagePort, method, target,
                                  {{"Authorization", bearer}, {"Content-Type", "application/octet-stream"}},
                                  method == "POST" ? "block" : "");
    EXPECT_EQ(status, 400);
    // Compared as a whole and not through message(), because this answer is plain text without a
    // JSON "message".
    EXPECT_EQ(body, "Not found");
  }
  // One more than the limit of 20. The same id is repeated, so the limit must count entries, not
  // distinct ids.
  std::vector<std::string> ids21(21, "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG");
  auto [batchStatus, batchBody] = overTcp(*storagePort, "POST", "/p2p/storage/chunks",
                                          {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                          nlohmann::json{{"cids", ids21}}.dump());
  EXPECT_EQ(batchStatus, 400);
  EXPECT_EQ(message(batchBody), "More than 20 Cid's sent as part of the request body. Limit: 20");

  // A super node: OPTIONS needs nothing; a wrong send key falls back to the bearer token.
  EXPECT_EQ(overTcp(*superPort, "OPTIONS", "/p2p/storage/chunks").first, 204);
  EXPECT_EQ(overTcp(*superPort, "OPTIONS", "/p2p/storage/chunk/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG").first, 204);
  for (const char* target : {"/p2p/storage/chunks", "/p2p/storage/chunk/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"}) {
    SCOPED_TRACE(target);
    // Chooses the form of the request: "/p2p/storage/chunks" is a POST with a JSON list, while the
    // path ending in a block id is a GET with an empty body.
    const bool batch = std::string_view(target).ends_with("chunks");
    auto [status, body] = overTcp(*superPort, batch ? "POST" : "GET", target,
                                  {{"X-Tolm-Send-API-Key", std::string(128, 'f')}, {"X-Tolm-Send-ID", "send-1"},
                                   {"Content-Type", "application/json"}},
                                  batch ? R"({"cids":["a"]})" : "");
    EXPECT_EQ(status, 401) << body;
    // The text is the one for an absent Authorization header, not one about the send key: this is
    // how the fallback to the bearer check shows.
    EXPECT_EQ(message(body), "No Authorization Header");
  }
  // With a token the batch streams its items, each failure in its place.
  auto [okStatus, okBody] = overTcp(*superPort, "POST", "/p2p/storage/chunks",
                                    {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                    R"({"cids":["a","b"]})");
  // The ids "a" and "b" name no real chunk, yet the status is 200: a failure belongs to its item
  // and does not fail the batch.
  EXPECT_EQ(okStatus, 200);
  EXPECT_THAT(okBody, HasSubstr(R"("cid":"a")"));
  EXPECT_THAT(okBody, HasSubstr(R"("cid":"b")"));
}

// A user-type daemon of its own, on the network's fakes but for the platform, which is this
// test's (it confirms the network's swarm key and keeps the device record) unless
// `networkPlatform`, where the node shares the network's.
class UserNode {
 public:
  // Prepares everything the agent needs on disk and on the platform but does not start it; tests
  // call start() next.
  explicit UserNode(const devnet::Devnet& net, bool networkPlatform = false) : net_(net) {
    if (networkPlatform) {
      platformRoot_ = net.fakes().platform;
      if (platformRoot_.ends_with("/v1/")) platformRoot_.resize(platformRoot_.size() - 4);
    }
    EXPECT_TRUE(platform_.start());
    // Registers the hash of the network's swarm key text. postConfiguration() sends that same
    // text, and the two must agree for the key to be confirmed.
    platform_.setSwarm(nlohmann::ordered_json::object(), sha256Hex(net.swarmKeyText()));
    tolmPath_ = home_.path() / ".tolm";
    auto written = devnet::writeUserNodeConfig(tolmPath_.string());
    EXPECT_TRUE(written) << written.error().text();
  }
  ~UserNode() {
    // Kills without waiting for an orderly shutdown. This runs before the members are destroyed,
    // so the agent does not outlive its home directory or the fake platform.
    if (agent_) agent_->stop(SIGKILL);
  }

  // May be called again after the process has ended. The home directory stays the same, so the new
  // process finds the configuration and data the last one left, which is what the restart checks
  // of the move test rest on.
  void start() {
    harness::AgentOptions o;
    o.binary = TOLM_AGENT_BINARY;
    o.home = home_.path().string();
    const std::string base = platform_.baseUrl();
    o.env = {{"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},
             {"TOLM_NAT_PORT_MAPPING", "off"},
             {"TOLM_PLATFORM_URL", platformRoot_.empty() ? base.substr(0, base.size() - 4) : platformRoot_},
             {"TOLM_EVENTS_URL", net_.fakes().events},
             {"TOLM_HELPER_URL", net_.fakes().helper},
             {"TOLM_SPEEDTEST_URL", net_.fakes().speedtest},
             {"TOLM_API_PORT", "0"},
             {"TOLM_METRICS_PORT", "0"}};
    // Drops the old process object before a new one starts on the same home directory.
    agent_.reset();
    auto agent = harness::AgentProcess::start(o);
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
    auto serving = agent_->waitUntilServing(60s);
    ASSERT_TRUE(serving) << serving.error().text() << agent_->stdoutText();
  }

  // A request without an answer comes back as a default HttpAnswer, so callers need no separate
  // check; the burst test reads status 0 as "no answer". A JSON body overrides any Content-Type
  // passed in, so other body types must go through agent_->request().
  harness::HttpAnswer call(const std::string& method, const std::string& target, const std::string& json = "",
                           std::map<std::string, std::string> headers = {}) {
    if (!json.empty()) headers["Content-Type"] = "application/json";
    auto a = agent_->request(method, target, headers, json);
    return a ? *a : harness::HttpAnswer{};
  }

  std::string postConfiguration() {
    return nlohmann::json{{"ipfsbootstrapNodes", net_.dataPlaneSuperNodes()},
                          {"p2pbootstrapNodes", net_.controlPlaneSuperNodes()},
                          {"swarm", net_.swarmKeyText()}}
        .dump();
  }
  // Gives "" when the answer is missing, is not a JSON object or lacks the field, so a failed
  // request counts as "not there yet" while startPlanes() polls.
  std::string storageStatus() {
    auto j = nlohmann::json::parse(call("GET", "/health").body, nullptr, false);
    return j.is_object() ? j.value("storageStatus", "") : "";
  }
  // Posts the configuration and waits until the node is at least `wanted` ("READY", or any
  // status past "IDLE" when empty).
  void startPlanes(const std::string& wanted) {
    // The 200 means that the configuration was accepted; the planes come up afterwards, hence the
    // polling below.
    auto posted = call("POST", "/configuration", postConfiguration());
    ASSERT_EQ(posted.status, 200) << posted.body;
    std::string status;
    const bool reached = devnet::Devnet::waitUntil(
        [&] {
          status = storageStatus();
          // With an empty `wanted`, READY and READY_LIMITED both do, and any other status keeps
          // the wait going. A named status must match exactly, so "READY" does not accept
          // READY_LIMITED.
          return wanted.empty() ? (status == "READY" || status == "READY_LIMITED") : status == wanted;
        },
        5min);
    ASSERT_TRUE(reached) << "the user node stayed " << status;
  }
  void waitExit() {
    auto status = agent_->wait(60s);
    ASSERT_TRUE(status) << "the user node did not end";
    // Exit code 0 tells an intended stop from a crash. After this, start() may bring the agent up
    // again.
    EXPECT_EQ(*status, 0);
  }
  std::string configText() const { return base::testing::readFile(tolmPath_ / "config.yaml"); }
  harness::HttpAnswer putLocation(const std::string& location) {
    return call("PUT", "/settings", nlohmann::json{{"dataLocation", location}}.dump(), {{"X-Tolm-User-ID", "u1"}});
  }
  // Lists the four directories that a move carries, with keys such as "tmpTaskFiles/task-1". Logs
  // and "config.yaml" lie outside them and are checked on their own. A directory that does not
  // exist adds no entries.
  std::map<std::string, std::string> dataAt(const fs::path& location) const {
    std::map<std::string, std::string> out;
    for (const char* d : {"db", "storage", "tmpTaskFiles", "tmpStorage"}) {
      for (const auto& [k, v] : tree(location / d)) out[std::string(d) + "/" + k] = v;
    }
    return out;
  }

  tolm::fakes::FakePlatform platform_;
  std::string platformRoot_;  // the network's platform, or "" for platform_
  // Held by reference, so the network must outlive this object; it lives as long as the suite.
  const devnet::Devnet& net_;
  base::testing::TempDir home_{"tolm-devnet-user"};
  fs::path tolmPath_;
  // Declared after the home directory and the platform, and therefore destroyed before them.
  std::unique_ptr<harness::AgentProcess> agent_;
};

TEST_F(NodeRoutesInANetwork, UserNodeConfigurationSettingsAndDataMoves) {
  UserNode user(*net_);
  ASSERT_NO_FATAL_FAILURE(user.start());
  // The local client may set the token that a remote one was refused, and the answer has no body.
  EXPECT_EQ(user.call("PUT", "/token", "", {{"Authorization", "Bearer " + unsignedToken("auth0|u1")}}).status, 204);

  // A posted configuration starts both planes; once the node is READY a second one is refused.
  ASSERT_NO_FATAL_FAILURE(user.startPlanes("READY"));
  auto again = user.call("POST", "/configuration", user.postConfiguration());
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(message(again.body), "agent is not in a valid mode - READY");

  // Settings round trip through the device record.
  const std::map<std::string, std::string> userHeader = {{"X-Tolm-User-ID", "u1"}};
  const fs::path live = user.tolmPath_;
  auto put = user.call("PUT", "/settings", R"({"storageSize":50})", userHeader);
  EXPECT_EQ(put.status, 200) << put.body;
  // The request named just the storage size, yet the answer holds the data location too: the
  // settings come back whole.
  EXPECT_EQ(nlohmann::json::parse(put.body), (nlohmann::json{{"dataLocation", live.string()}, {"storageSize", 50}}));
  auto got = user.call("GET", "/settings", "", userHeader);
  EXPECT_EQ(nlohmann::json::parse(got.body)["storageSize"], 50);
  auto device = user.platform_.received();
  bool stored = false;
  for (const auto& r : device) {
    if (r.method == "POST" && r.rawPath.find("/devices") != std::string::npos) {
      // The last device post decides, since each one overwrites the result. The size travels as
      // the string "50" here, though the settings route takes and gives a number.
      stored = nlohmann::json::parse(r.body)["settings"]["ContributionGB"] == "50";
    }
  }
  EXPECT_TRUE(stored) << "the device record did not get ContributionGB 50";

  // Data that the move must carry: task files, one of them large. (Outgoing blocks are not kept:
  // the control plane empties their directory whenever it starts.)
  std::ofstream(live / "tmpTaskFiles" / "task-1") << "thumbnail of task 1";
  {
    // 256 times 1 MiB makes a file of 256 MiB, big enough that the test can catch the copy in
    // progress and kill it. The inner scope closes the stream, so the file is complete before any
    // move.
    std::ofstream big(live / "tmpTaskFiles" / "task-2-large", std::ios::binary);
    const std::string mb(1 << 20, 'z');
    for (int i = 0; i < 256; ++i) big << mb;
  }

  // The live location with a trailing "/" is no move: nothing happens, the agent goes on.
  const std::string configBefore = user.configText();
  auto same = user.putLocation(live.string() + "/");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(user.call("GET", "/health").status, 200);
  EXPECT_THAT(base::testing::readFile(live / "logs" / "agent.log"), Not(HasSubstr("Asking the agent to stop")));
  const auto before = user.dataAt(live);
  // Without these two checks a missing file could pass unnoticed later: entry() would give the
  // same "<missing ...>" text for both listings, and they would compare equal.
  ASSERT_TRUE(before.count("tmpTaskFiles/task-2-large"));
  ASSERT_TRUE(before.count("storage/ipfs/config"));

  // Refused moves touch nothing (and, as every data-location request, end the process).
  base::testing::TempDir busy("tolm-devnet-busy");
  // A file named "storage" takes the place of one of the directories the move would create, so
  // this target is occupied.
  std::ofstream(busy.path() / "storage") << "not the agent's";
  // This target lies inside "db", a directory that would itself be moved.
  fs::create_directories(live / "db" / "inner");
  const std::pair<std::string, std::string> refusals[] = {
      {(live / "db" / "inner").string(), "overlaps"},
      {busy.path().string(), "already holds a non-empty"},
  };
  for (const auto& [where, why] : refusals) {
    SCOPED_TRACE(where);
    auto refused = user.putLocation(where);
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(message(refused.body), HasSubstr("Unable to complete data move :"));
    EXPECT_THAT(message(refused.body), HasSubstr(why));
    ASSERT_NO_FATAL_FAILURE(user.waitExit());
    auto now = user.dataAt(live);
    now.erase("db/inner");
    EXPECT_EQ(entry(now, "tmpTaskFiles/task-2-large"), entry(before, "tmpTaskFiles/task-2-large"));
    EXPECT_EQ(entry(now, "tmpTaskFiles/task-1"), entry(before, "tmpTaskFiles/task-1"));
    EXPECT_EQ(user.configText(), configBefore);
    // The one entry is the test's own "storage" file, so the refused move left no staging
    // directory behind.
    EXPECT_EQ(tree(busy.path()).size(), 1u);
    // The refused request has ended the process, so the next case needs a new one. READY_LIMITED
    // is enough here, as the move is refused anyway.
    ASSERT_NO_FATAL_FAILURE(user.start());
    ASSERT_NO_FATAL_FAILURE(user.startPlanes(""));
  }
  // Removes the test's own directory, so that it is not carried along by the moves below.
  fs::remove_all(live / "db" / "inner");

  // Killed while copying: the old location, its data and "config.yaml" are as they were.
  base::testing::TempDir target("tolm-devnet-target");
  {
    // The request blocks until the move ends or the kill breaks the connection, so it runs on a
    // thread of its own. Its answer is dropped, and the jthread joins at the end of the scope,
    // also when the assertion below returns early.
    std::jthread mover([&] { (void)user.putLocation(target.path().string()); });
    // Killed while the large block is being copied, well before the copy is checked and renamed.
    const fs::path copying = target.path() / ".tolm-move-staging" / "tmpTaskFiles" / "task-2-large";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(copying) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // If the copy had not begun, the kill would prove nothing about an interrupted move, so the
    // test stops here.
    ASSERT_TRUE(fs::exists(copying)) << "the copy never reached the large block";
    ::kill(user.agent_->pid(), SIGKILL);
  }
  (void)user.agent_->wait(30s);
  EXPECT_EQ(user.configText(), configBefore);
  auto afterKill = user.dataAt(live);
  EXPECT_EQ(entry(afterKill, "tmpTaskFiles/task-2-large"), entry(before, "tmpTaskFiles/task-2-large"));
  EXPECT_EQ(entry(afterKill, "tmpTaskFiles/task-1"), entry(before, "tmpTaskFiles/task-1"));
  ASSERT_NO_FATAL_FAILURE(user.start());
  ASSERT_NO_FATAL_FAILURE(user.startPlanes("READY"));

  // The move itself: the process ends, starts again from the new place with everything.
  auto moved = user.putLocation(target.path().string());
  EXPECT_EQ(moved.status, 200) << moved.body;
  // Canonical, because the temporary directory may be reached through a link and the agent reports
  // the resolved path. The configuration is checked against the same form.
  EXPECT_EQ(nlohmann::json::parse(moved.body)["dataLocation"], fs::canonical(target.path()).string());
  ASSERT_NO_FATAL_FAILURE(user.waitExit());
  // The move must also clear the old place: the data may not stay in both.
  for (const char* d : {"db", "storage", "tmpTaskFiles", "tmpStorage"}) EXPECT_FALSE(fs::exists(live / d)) << d;
  EXPECT_THAT(user.configText(), HasSubstr("datalocation: " + fs::canonical(target.path()).string()));
  auto there = user.dataAt(target.path());
  EXPECT_EQ(entry(there, "tmpTaskFiles/task-2-large"), entry(before, "tmpTaskFiles/task-2-large"));
  EXPECT_EQ(entry(there, "tmpTaskFiles/task-1"), entry(before, "tmpTaskFiles/task-1"));
  EXPECT_EQ(entry(there, "storage/ipfs/config"), entry(before, "storage/ipfs/config"));
  EXPECT_FALSE(fs::exists(target.path() / ".tolm-move-staging"));
  ASSERT_NO_FATAL_FAILURE(user.start());
  ASSERT_NO_FATAL_FAILURE(user.startPlanes("READY"));
  EXPECT_FALSE(fs::exists(target.path() / "db-tmp")) << "the moved key-value store did not open";
}

// A request that places blocks, asked again while the network cannot place them: its super nodes
// have not yet all published their records ("not_enough_peers"), or too few stored the blocks in
// time on a loaded machine. The records are written only after the placement.
harness::HttpAnswer placing(UserNode& user, const std::string& method, const std::string& target, const std::string& json,
                            const std::map<std::string, std::string>& headers) {
  // Declared outside the wait, so the last answer is returned even when the time runs out, and the
  // caller's status check then reports it. Other errors end the wait at once, since just the two
  // placement texts ask for another try.
  harness::HttpAnswer a;
  devnet::Devnet::waitUntil(
      [&] {
        a = user.call(method, target, json, headers);
        return a.body.find("not_enough_peers") == std::string::npos &&
               a.body.find("not enough successful peers") == std::string::npos;
      },
      300s);
  return a;
}

std::string headerOf(const harness::HttpAnswer& a, const std::string& name) {
  std::smatch m;
  // The name must start a line, so "Type" does not match inside "Content-Type"; case is ignored,
  // as HTTP header names demand. The name goes into the pattern unescaped and must hold no special
  // characters. Group 2 is the value up to the line's end.
  if (!std::regex_search(a.headers, m, std::regex("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase))) return "";
  return m[2].str();
}

// The workspace, trash, untrash, send and password routes of a user node, each answer as the
// local application sees it.
TEST_F(NodeRoutesInANetwork, UserNodeWorkspaceTrashSendAndPassword) {
  UserNode user(*net_, true);
  ASSERT_NO_FATAL_FAILURE(user.start());
  const std::string userId = "auth0|rest-user";
  const std::string token = unsignedToken(userId);
  // The token names the user, whose tasks the task loop then runs.
  EXPECT_EQ(user.call("PUT", "/token", "", {{"Authorization", "Bearer " + token}}).status, 204);
  ASSERT_NO_FATAL_FAILURE(user.startPlanes("READY"));
  // `oldKey` opens the workspace from its creation on; the password change at the end replaces it
  // with `newKey`.
  const std::string oldKey(64, '1'), newKey(64, '2');
  std::map<std::string, std::string> h = {{"Authorization", "Bearer " + token}, {"X-Tolm-User-ID", userId}};

  // Created without a volume name: one empty "Default Volume", no v2 id.
  auto created = placing(user, "POST", "/workspaces", nlohmann::json{{"user_key", oldKey}}.dump(), h);
  ASSERT_EQ(created.status, 201) << created.body;
  auto ws = nlohmann::json::parse(created.body);
  ASSERT_EQ(ws["volumes"].size(), 1u);
  EXPECT_EQ(ws["volumes"][0]["name"], "Default Volume");
  EXPECT_TRUE(ws["volumes"][0]["children"].is_null());
  EXPECT_EQ(ws["volumes"][0]["size"], 0);
  EXPECT_FALSE(ws.contains("workspacev2_id"));
  // These ids drive the rest of the test: the volume is the parent of the directory, and the trash
  // id is part of the trash routes' paths.
  const std::string workspace = ws["workspace_mid"], trash = ws["trash_mid"], volume = ws["volumes"][0]["volumeMID"];
  const std::string readKey = ws["read_key"];
  auto again = user.call("POST", "/workspaces", nlohmann::json{{"user_key", oldKey}}.dump(), h);
  EXPECT_EQ(again.status, 400);
  // The HTTP status is 400 while the body carries its own code, 409, so both are checked.
  EXPECT_EQ(nlohmann::json::parse(again.body, nullptr, false).value("code", 0), 409) << again.body;
  EXPECT_EQ(message(again.body), "There is already a workspace for user id :" + userId);
  auto bare = user.call("GET", "/workspaces", "", h);
  EXPECT_EQ(bare.status, 200);
  // Without a user key in the request, the answer names the workspace but leaves the read key
  // empty.
  EXPECT_EQ(nlohmann::json::parse(bare.body), (nlohmann::json{{"read_key", ""}, {"workspace_mid", workspace}}));

  // Works on a copy of the headers, so the user key does not slip into later requests. Opening a
  // workspace answers 201, not 200.
  auto opening = [&](const std::string& mid, const std::string& key) {
    auto headers = h;
    headers["X-Tolm-User-Key"] = key;
    return user.call("GET", "/workspaces/" + mid, "", headers);
  };
  EXPECT_EQ(opening("0123456789abcdef", oldKey).status, 403);
  auto opened = opening(workspace, oldKey);
  ASSERT_EQ(opened.status, 201) << opened.body;
  auto ctx = nlohmann::json::parse(opened.body);
  EXPECT_EQ(ctx["read_key"], readKey);
  EXPECT_EQ(ctx["trash_mid"], trash);
  // Creation left this field out; opening the workspace is what brings it.
  EXPECT_TRUE(ctx.contains("workspacev2_id"));
  ASSERT_EQ(ctx["volumes"].size(), 1u);

  auto k = h;
  // The read key joins the user's headers for the directory, task, send and trash routes.
  k["X-Tolm-Read-Key"] = readKey;
  auto emptyTrash = user.call("GET", "/trash/" + trash, "", k);
  EXPECT_EQ(emptyTrash.status, 200);
  EXPECT_EQ(emptyTrash.body, "[]\n");

  // A file in a directory, uploaded as a task.
  auto dir = placing(user, "POST", "/directories", nlohmann::json{{"name", "d"}, {"parent_mid", volume}}.dump(), k);
  ASSERT_EQ(dir.status, 201) << dir.body;
  const std::string directory = nlohmann::json::parse(dir.body)["mid"];
  // The agent reads the upload from this path, given in the task's metadata; the form below
  // therefore carries no file content.
  const fs::path file = user.home_.path() / "upload.bin";
  std::ofstream(file, std::ios::binary) << std::string(100000, 'u');
  const std::string meta = nlohmann::json{{"filePath", file.string()}, {"parentMid", directory}, {"filename", "f.bin"}}.dump();
  std::string form;
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"type", "FILE_UPLOAD"}, {"jsonMetadata", meta}, {"metadataVersion", "1.0.0"}}) {
    // A multipart part: the boundary line, the header, an empty line and the value. The boundary
    // "B" must be the one named in the Content-Type below, and the final "--B--" closes the form.
    form += "--B\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  }
  form += "--B--\r\n";
  auto taskHeaders = k;
  taskHeaders["Content-Type"] = "multipart/form-data; boundary=B";
  // Sent directly, since call() would replace the multipart type with "application/json".
  auto posted = user.agent_->request("POST", "/tasks", taskHeaders, form);
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;
  const std::string taskId = nlohmann::json::parse(posted->body)["id"];
  nlohmann::json task;
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        task = nlohmann::json::parse(user.call("GET", "/tasks/" + taskId, "", k).body, nullptr, false);
        const std::string status = task.value("status", "");
        // A failure marked RETRIABLE, as may happen on a loaded machine, is asked to run again and
        // the wait goes on; just success or a NOT_RETRIABLE failure ends it.
        if (status == "FAILED" && task.value("failReason", "") == "RETRIABLE") (void)user.call("POST", "/tasks/" + taskId + "/retry", "", k);
        return status == "SUCCESSFUL" || (status == "FAILED" && task.value("failReason", "") == "NOT_RETRIABLE");
      },
      240s))
      << task.dump();
  // The wait also succeeds on a final failure, so the outcome is checked separately here.
  ASSERT_EQ(task["status"], "SUCCESSFUL") << task.dump();
  const std::string fileMid = task["resultMid"];

  // Sends answer plain text: the platform's new id, then the path's id.
  const std::string sendBody = nlohmann::json{{"derivedKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                                              {"mid", fileMid}, {"zeroKnowledgeEncryption", false}}.dump();
  auto sent = user.call("POST", "/tolmsend", sendBody, k);
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_THAT(headerOf(sent, "Content-Type"), ::testing::StartsWith("text/plain"));
  EXPECT_FALSE(sent.body.empty());
  auto resent = user.call("PUT", "/tolmsend/" + sent.body, sendBody, k);
  EXPECT_EQ(resent.status, 200) << resent.body;
  EXPECT_EQ(resent.body, sent.body);
  auto noMid = user.call("POST", "/tolmsend", nlohmann::json{{"derivedKey", "AAAA"}, {"mid", ""}, {"zeroKnowledgeEncryption", true}}.dump(), k);
  EXPECT_EQ(noMid.status, 400);
  EXPECT_EQ(message(noMid.body), "mid should be provided");

  // The file, then its directory into the trash; the directory deleted for good; the file comes
  // back into the volume's root (301).
  auto trashing = [&](const std::string& mid, const std::string& parent, const std::string& path) {
    return user.call("POST", "/trash/" + trash,
                     nlohmann::json{{"mid", mid}, {"parentMid", parent}, {"path", path}, {"volumeMid", volume}}.dump(), k);
  };
  // The file goes first, while its directory is still in place. This makes two separate trash
  // entries, and the listing below gives them in that order.
  auto trashedFile = trashing(fileMid, directory, "/d/f.bin");
  EXPECT_EQ(trashedFile.status, 200) << trashedFile.body;
  EXPECT_EQ(trashedFile.body, "");
  EXPECT_EQ(trashing(directory, volume, "/d").status, 200);
  auto listed = nlohmann::json::parse(user.call("GET", "/trash/" + trash, "", k).body, nullptr, false);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["mid"], fileMid);
  EXPECT_EQ(listed[0]["kind"], "file");
  EXPECT_EQ(listed[0]["originalPath"], "/d/f.bin");
  EXPECT_EQ(listed[1]["kind"], "directory");
  auto deleted = user.call("DELETE", "/trash/" + trash + "/" + directory, "", k);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  auto restored = user.call("POST", "/untrash", nlohmann::json{{"mid", fileMid}, {"trashMid", trash}}.dump(), k);
  // The file's old parent is gone for good, so it cannot return to where it was. The answer names
  // the volume as the new parent, which is also the parent used when the file is trashed again.
  EXPECT_EQ(restored.status, 301) << restored.body;
  EXPECT_EQ(nlohmann::json::parse(restored.body, nullptr, false), (nlohmann::json{{"parentMid", volume}}));
  // Puts one entry back, so that emptying the trash has something to remove. The path is now
  // "/f.bin", at the volume's root.
  EXPECT_EQ(trashing(fileMid, volume, "/f.bin").status, 200);
  auto emptied = user.call("DELETE", "/trash/" + trash, "", k);
  // Emptying the whole trash answers 204, whereas deleting a single entry answered 200.
  EXPECT_EQ(emptied.status, 204) << emptied.body;
  EXPECT_EQ(emptied.body, "");
  EXPECT_EQ(user.call("GET", "/trash/" + trash, "", k).body, "[]\n");

  // The master password: a wrong old one refused, the right one re-keys the profile.
  const std::string prefix = "Error when attempting to update the master password, check the logs - error : ";
  auto wrong = user.call("PUT", "/userprofile/password",
                         nlohmann::json{{"oldPassword", newKey}, {"newPassword", oldKey}}.dump(), h);
  EXPECT_EQ(wrong.status, 500);
  EXPECT_THAT(message(wrong.body), ::testing::StartsWith(prefix));
  auto changed = user.call("PUT", "/userprofile/password",
                           nlohmann::json{{"oldPassword", oldKey}, {"newPassword", newKey}}.dump(), h);
  EXPECT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(changed.body, "");
  auto reopened = opening(workspace, newKey);
  EXPECT_EQ(reopened.status, 201) << reopened.body;
  // The workspace opens under the new key with the same read key as at creation: the change
  // replaces the key that leads to the read key, not the read key itself.
  EXPECT_EQ(nlohmann::json::parse(reopened.body, nullptr, false).value("read_key", ""), readKey);
  EXPECT_NE(opening(workspace, oldKey).status, 201) << "the old master key still opens the workspace";
}

// A burst of changes that wait on metadata placement, with one super node silent (SIGSTOP): 70
// mkdirs at once into 70 folders take their turns without holding the socket's workers, so GET
// "/health" on the socket answers at once all along; every mkdir ends with an answer.
TEST_F(NodeRoutesInANetwork, ABurstOfChangesHoldsNoSocketWorker) {
  UserNode user(*net_, true);
  ASSERT_NO_FATAL_FAILURE(user.start());
  const std::string userId = "auth0|burst-user";
  const std::string token = unsignedToken(userId);
  EXPECT_EQ(user.call("PUT", "/token", "", {{"Authorization", "Bearer " + token}}).status, 204);
  ASSERT_NO_FATAL_FAILURE(user.startPlanes("READY"));
  std::map<std::string, std::string> h = {{"Authorization", "Bearer " + token}, {"X-Tolm-User-ID", userId}};
  auto created = placing(user, "POST", "/workspaces", nlohmann::json{{"user_key", std::string(64, '3')}}.dump(), h);
  ASSERT_EQ(created.status, 201) << created.body;
  auto ws = nlohmann::json::parse(created.body);
  const std::string volume = ws["volumes"][0]["volumeMID"];
  auto k = h;
  k["X-Tolm-Read-Key"] = ws["read_key"].get<std::string>();
  std::vector<std::string> folders;
  // One folder per later mkdir, so the burst changes 70 different parents and the name "inner"
  // does not clash. They are made one after another, while all super nodes still answer.
  for (int i = 0; i < 70; ++i) {
    auto dir = placing(user, "POST", "/directories",
                       nlohmann::json{{"name", "f" + std::to_string(i)}, {"parent_mid", volume}}.dump(), k);
    ASSERT_EQ(dir.status, 201) << dir.body;
    folders.push_back(nlohmann::json::parse(dir.body)["mid"]);
  }
  const pid_t silent = net_->nodesOf("super").back()->pid();
  // A stopped process keeps its connections open but does not reply, so requests to it have to
  // wait; a killed one would be noticed at once by its closed connections.
  ASSERT_EQ(::kill(silent, SIGSTOP), 0);
  // Continues the node on every way out of the test, including a failed assertion, because the
  // other tests use the same network.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{silent};
  std::atomic<int> answered{0};
  {
    // The threads join at the end of this block, so the final count is read after every request
    // has returned.
    std::vector<std::jthread> burst;
    for (const auto& folder : folders) {
      // `folder` is copied into the thread; the rest is captured by reference and outlives the
      // join.
      burst.emplace_back([&, folder] {
        auto a = user.call("POST", "/directories", nlohmann::json{{"name", "inner"}, {"parent_mid", folder}}.dump(), k);
        // Any status counts, failures too: the test asks that requests are answered, not that they
        // succeed while a node is silent.
        if (a.status != 0) ++answered;
      });
    }
    // While they wait, the socket's quick routes answer at once.
    for (int round = 0; round < 10 && answered < int(folders.size()); ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto health = user.call("GET", "/health");
      EXPECT_EQ(health.status, 200);
      // The limit covers one health request. Had the waiting mkdirs taken up the workers, this
      // request would queue behind them and exceed it.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "round " << round;
      (void)devnet::Devnet::waitUntil([&] { return answered == int(folders.size()); }, 1s);
    }
  }
  EXPECT_EQ(answered.load(), int(folders.size()));
}

}  // namespace
