/*
 * Drives one agent process over HTTP. start() launches it, hands it a token and then the network's
 * configuration, and polls its health; the other requests go through call(), which needs a running
 * agent to get a real answer. workspace() builds the header sets that the upload and task helpers
 * then send, so it comes before them. Setup failures come back as error results carrying the
 * status and body, while the polling helpers fall back to an empty JSON object.
 */
#include "tests/devnet/user_node.h"

#include <signal.h>

#include <utility>
#include <vector>

#include "src/misc/identity/jwt.h"

namespace devnet {

using nlohmann::json;
namespace fs = std::filesystem;

// Three base64url parts joined by dots, as a JWT requires; the last merely encodes "x", so it
// fills the signature's place without signing anything. The exp claim counts seconds and falls at
// the start of 2100, so the token does not expire during a run.
std::string unsignedUserToken(const std::string& subject) {
  using tolm::misc::jwt::base64UrlEncode;
  return base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         base64UrlEncode(json{{"sub", subject}, {"exp", 4102444800}}.dump()) + "." + base64UrlEncode("x");
}

std::string uploadTaskForm(const std::string& path, const std::string& parent, const std::string& name) {
  // dump() escapes quotes and line breaks, so an odd file name can neither break the JSON nor
  // start a new boundary line inside the part.
  const std::string meta = json{{"filePath", path}, {"parentMid", parent}, {"filename", name}}.dump();
  std::string form;
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"type", "FILE_UPLOAD"}, {"jsonMetadata", meta}, {"metadataVersion", "1.0.0"}}) {
    // The blank line (the doubled CRLF) ends a part's headers. The delimiter is "--" plus the
    // boundary, so whoever posts this form must declare boundary=B in its Content-Type.
    form += "--B\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  }
  return form + "--B--\r\n";
}

UserNode::UserNode(const Devnet& net, fs::path home) : net_(net), home_(std::move(home)) {}

UserNode::~UserNode() {
  // agent_ is null when start() never got as far as launching a process, or failed to launch one.
  if (agent_) agent_->stop(SIGKILL);
}

base::Result<void> UserNode::start(std::chrono::milliseconds timeout) {
  std::error_code ec;
  fs::create_directories(tolmPath(), ec);
  if (auto written = writeUserNodeConfig(tolmPath().string()); !written) return written;
  harness::AgentOptions o;
  o.binary = net_.agentBinary();
  o.home = home_.string();
  std::string platform = net_.fakes().platform;
  if (platform.ends_with("/v1/")) platform.resize(platform.size() - 4);
  o.env = {{"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},      {"TOLM_NAT_PORT_MAPPING", "off"},
           {"TOLM_PLATFORM_URL", platform},          {"TOLM_EVENTS_URL", net_.fakes().events},
           {"TOLM_HELPER_URL", net_.fakes().helper}, {"TOLM_SPEEDTEST_URL", net_.fakes().speedtest},
           {"TOLM_API_PORT", "0"},                   {"TOLM_METRICS_PORT", "0"}};
  auto agent = harness::AgentProcess::start(o);
  if (!agent) return std::unexpected(agent.error());
  // Ownership is taken before the first wait, so when a later step fails the process still belongs
  // to this node and the destructor stops it.
  agent_ = std::move(*agent);
  // This wait has its own limit of 60 seconds; the caller's timeout bounds only the wait for READY
  // below.
  if (auto serving = agent_->waitUntilServing(std::chrono::seconds(60)); !serving) return serving;
  auto token = call("PUT", "/token", "", {{"Authorization", "Bearer " + unsignedUserToken("auth0|node")}});
  if (token.status != 204) return base::fail("PUT /token answered " + std::to_string(token.status) + " " + token.body);
  auto posted = call("POST", "/configuration",
                     json{{"ipfsbootstrapNodes", net_.dataPlaneSuperNodes()},
                          {"p2pbootstrapNodes", net_.controlPlaneSuperNodes()},
                          {"swarm", net_.swarmKeyText()}}
                         .dump());
  if (posted.status != 200) return base::fail("POST /configuration answered " + std::to_string(posted.status) + " " + posted.body);
  std::string status;
  const bool ready = Devnet::waitUntil(
      [&] {
        // With exceptions off, a body that is no JSON parses to a discarded value, which is not an
        // object. A failed request thus reads as an empty status and polling goes on.
        auto j = json::parse(call("GET", "/health").body, nullptr, false);
        status = j.is_object() ? j.value("storageStatus", "") : "";
        return status == "READY";
      },
      timeout);
  if (!ready) return base::fail("the user node stayed " + status);
  return base::ok();
}

base::Result<void> UserNode::restart(std::chrono::milliseconds timeout) {
  // The old process is stopped and released before start() launches another on the same home_, so
  // the two do not share the directory.
  if (agent_) agent_->stop(SIGTERM);
  agent_.reset();
  return start(timeout);
}

harness::HttpAnswer UserNode::call(const std::string& method, const std::string& target, const std::string& body,
                                   Headers headers) const {
  // Only fills a gap: the upload helpers set their multipart type beforehand and keep it. headers
  // is a by-value copy, so the caller's map stays as it was.
  if (!body.empty() && !headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
  // With no agent, or when the request itself fails, the caller gets a default HttpAnswer instead
  // of an error, which is why callers test for the exact status they expect.
  auto a = agent_ ? agent_->request(method, target, headers, body) : base::Result<harness::HttpAnswer>(harness::HttpAnswer{});
  return a ? *a : harness::HttpAnswer{};
}

base::Result<UserWorkspace> UserNode::workspace(const std::string& userId, char keyDigit,
                                                std::chrono::milliseconds timeout) const {
  UserWorkspace w;
  w.userId = userId;
  // The key is one character repeated 64 times, so '1' and '2' give two users different keys.
  w.masterKey = std::string(64, keyDigit);
  w.user = {{"Authorization", "Bearer " + unsignedUserToken(userId)}, {"X-Tolm-User-ID", userId}};
  harness::HttpAnswer created;
  Devnet::waitUntil(
      [&] {
        created = call("POST", "/workspaces", json{{"user_key", w.masterKey}}.dump(), w.user);
        // Ends on success and equally on a failure that mentions neither peer shortage, so an
        // unrelated error is reported at once by the check below instead of using up the timeout.
        return created.status == 201 || (created.body.find("not_enough_peers") == std::string::npos &&
                                         created.body.find("not enough successful peers") == std::string::npos);
      },
      timeout);
  if (created.status != 201) return base::fail("POST /workspaces answered " + std::to_string(created.status) + " " + created.body);
  auto ws = json::parse(created.body, nullptr, false);
  if (!ws.is_object()) return base::fail("POST /workspaces answered no object: " + created.body);
  w.workspace = ws.value("workspace_mid", "");
  w.readKey = ws.value("read_key", "");
  w.volume = ws["volumes"][0].value("volumeMID", "");
  w.trash = ws.value("trash_mid", "");
  // Works on a copy so that the master key goes out with this opening request only; w.keyed, built
  // afterwards, carries the read key instead.
  auto headers = w.user;
  headers["X-Tolm-User-Key"] = w.masterKey;
  auto opened = call("GET", "/workspaces/" + w.workspace, "", headers);
  if (opened.status != 201) return base::fail("GET /workspaces/:mid answered " + std::to_string(opened.status) + " " + opened.body);
  w.keyed = w.user;
  w.keyed["X-Tolm-Read-Key"] = w.readKey;
  return w;
}

base::Result<std::string> UserNode::postUpload(const UserWorkspace& w, const fs::path& path, const std::string& parentMid) const {
  // The uploaded name is the last path component: "/tmp/a/b.txt" is posted as "b.txt".
  const std::string form = uploadTaskForm(path.string(), parentMid, path.filename().string());
  auto headers = w.keyed;
  headers["Content-Type"] = "multipart/form-data; boundary=B";
  auto posted = call("POST", "/tasks", form, headers);
  if (posted.status != 200) return base::fail("POST /tasks answered " + std::to_string(posted.status) + " " + posted.body);
  auto j = json::parse(posted.body, nullptr, false);
  if (!j.is_object() || !j.contains("id")) return base::fail("POST /tasks answered " + posted.body);
  return j["id"].get<std::string>();
}

json UserNode::task(const UserWorkspace& w, const std::string& taskId) const {
  auto j = json::parse(call("GET", "/tasks/" + taskId, "", w.keyed).body, nullptr, false);
  return j.is_object() ? j : json::object();
}

json UserNode::uploadTask(const Headers& keyed, const std::string& path, const std::string& parent,
                          const std::string& name, std::chrono::milliseconds timeout) const {
  auto headers = keyed;
  headers["Content-Type"] = "multipart/form-data; boundary=B";
  auto posted = call("POST", "/tasks", uploadTaskForm(path, parent, name), headers);
  auto id = json::parse(posted.body, nullptr, false);
  if (posted.status != 200 || !id.is_object() || !id.contains("id")) return json::object();
  const std::string taskId = id["id"];
  json task;
  Devnet::waitUntil(
      [&] {
        task = json::parse(call("GET", "/tasks/" + taskId, "", keyed).body, nullptr, false);
        // value() throws on anything but an object, so an unreadable answer becomes an empty one,
        // whose status "" keeps the loop waiting.
        if (!task.is_object()) task = json::object();
        const std::string status = task.value("status", "");
        // A retriable failure does not satisfy the return below, so polling continues after the
        // retry is posted, and a task that fails this way again is retried again.
        if (status == "FAILED" && task.value("failReason", "") == "RETRIABLE") {
          (void)call("POST", "/tasks/" + taskId + "/retry", "", keyed);
        }
        return status == "SUCCESSFUL" || (status == "FAILED" && task.value("failReason", "") == "NOT_RETRIABLE");
      },
      timeout);
  return task;
}

}  // namespace devnet
