// The fixture of the user-data route tests: the routes through the router, the validator and the
// binders, the platform faked on loopback, the task queue faked, no planes (so every read of a
// block fails as it would on a node whose content is unreachable).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include "lib/base/clock.h"
#include "lib/base/testing/files.h"
#include "lib/multiformats/multibase.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/document_answers_test.h"
#include "src/api/handlers/mapping.h"
#include "src/api/handlers/services.h"
#include "src/api/identity/identity.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/localdb/store.h"
#include "src/misc/identity/jwt.h"
#include "src/monitoring/state.h"
#include "src/mutable/records.h"
#include "src/mutable/state.h"
#include "src/namespace/midlock.h"
#include "src/tasks/handler.h"
#include "src/tasks/services.h"
#include "tests/fakes/platform/platform.h"

namespace tolm::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The same key in two forms: 64 digits 'a' decode to 32 bytes of 0xaa. Requests send the
// hexadecimal form and putRecord stores with the bytes, so a change to one must be made to the
// other.
const std::string kReadKeyHex(64, 'a');
const mutablelayer::ReadKey kReadKey(32, 0xaa);

// Builds a token with the three dotted base64url parts of a JWT. The last part is plain text, not
// a real signature, so it suits only code that does not verify it. `sub` is pasted into the JSON
// unescaped and must hold no quote or backslash.
std::string userToken(const std::string& sub) {
  auto b = [](const std::string& s) { return misc::jwt::base64UrlEncode(s); };
  return b(R"({"alg":"RS256"})") + "." + b(R"({"sub":")" + sub + R"(","exp":4102444800})") + "." + b("sig");
}

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  // Parsing with exceptions off gives a discarded value for a body that is not JSON, so message()
  // can fall back instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string message() const {
    auto j = json();
    // The fallback wraps the raw body in angle brackets, so a failed expectation shows what came
    // instead: an empty body reads "<>".
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<" + body + ">";
  }
};

// Keeps the whole answer in memory for call() to return. It follows the usual rules of a response:
// the first status set stays, and a write without one makes it 200.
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

// A task queue that answers what the test sets and records what it was asked.
class FakeQueue final : public tasks::TaskHandlerInterface {
 public:
  std::mutex mu;
  std::vector<task::TaskDesc> tasks;  // guarded by mu
  // Checked by CreateTask, GetTaskByID, RetryTask and the calls that go through result(). GetTasks
  // and CancelTask do not look at it.
  std::optional<base::Error> failure;  // guarded by mu: returned by every call when set
  std::vector<std::string> calls;      // guarded by mu

  base::Result<task::TaskDesc> CancelTask(const base::Context&, const std::string&, const std::string&) override {
    return task::TaskDesc{};
  }
  base::Result<task::TaskDesc> CreateTask(const base::Context&, task::TaskDesc t, std::span<const uint8_t> thumbnail,
                                          std::span<const uint8_t>) override {
    std::lock_guard lock(mu);
    // Recorded before the failure test, so a test can see that the route reached the queue even
    // when the queue then refused. The thumbnail is noted by size alone: "create:0" means none was
    // sent.
    calls.push_back("create:" + std::to_string(thumbnail.size()));
    if (failure) return std::unexpected(*failure);
    task::FileUploadOrUpdateMetadata m;
    // An unparsable payload would throw here; the route has refused such a payload before it calls
    // the queue.
    auto payload = nlohmann::json::parse(t.Payload);
    if (t.Type == task::TaskTypeFileUpdate) m.FileMid = payload["mid"];
    t.Metadata = m;
    tasks.push_back(t);
    return t;
  }
  base::Result<void> DeleteCompletedTasks(const base::Context&) override { return result("delete-completed"); }
  base::Result<void> DeleteTaskById(const base::Context&, const std::string& id) override { return result("delete:" + id); }
  void ExecuteNextTask(const base::Context&) override {}
  // A set failure wins over the lookup, and the call is not recorded. An unknown id gives
  // ErrKeyNotFound, which the route answers with 404.
  base::Result<task::TaskDesc> GetTaskByID(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (failure) return std::unexpected(*failure);
    for (const auto& t : tasks) {
      if (t.TaskId == id) return t;
    }
    return std::unexpected(localdb::ErrKeyNotFound);
  }
  // Returns a copy made under the lock, and records no call.
  base::Result<std::vector<task::TaskDesc>> GetTasks(const base::Context&) override {
    std::lock_guard lock(mu);
    return tasks;
  }
  base::Result<void> PauseAllTasks(const base::Context&) override { return result("pause"); }
  void RetryFailedTrasks(const base::Context&) override {}
  // Does not look the id up: any id succeeds unless a failure is set, and the stored tasks stay as
  // they were. A test of an unknown id sets `failure` to a not-found error.
  base::Result<task::TaskDesc> RetryTask(const base::Context&, const std::string& id, const std::string&) override {
    std::lock_guard lock(mu);
    calls.push_back("retry:" + id);
    if (failure) return std::unexpected(*failure);
    return task::TaskDesc{.TaskId = id, .Status = "PENDING"};
  }
  base::Result<void> UnpauseAllTasks(const base::Context&) override { return result("unpause"); }

 private:
  // Common to the calls that return no value: note the name, then give the set failure or success.
  // It takes `mu` itself, and std::mutex is not recursive, so a caller must not already hold it.
  base::Result<void> result(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    if (failure) return std::unexpected(*failure);
    return base::ok();
  }
};

// A multipart form: text parts, then file parts.
std::string form(const std::vector<std::pair<std::string, std::string>>& texts,
                 const std::vector<std::pair<std::string, std::string>>& files = {}) {
  // The delimiter must match the boundary that postTask names in its Content-Type, and no value
  // may contain it. Lines end in CR LF as the multipart format demands.
  std::string out;
  for (const auto& [n, v] : texts) {
    out += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  }
  // The filename in the disposition is what marks these as file parts; PostTasks finds its
  // thumbnail among the files, not the texts.
  for (const auto& [n, v] : files) {
    out += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + n +
           "\"; filename=\"t.png\"\r\nContent-Type: application/octet-stream\r\n\r\n" + v + "\r\n";
  }
  return out + "--BOUNDARY--\r\n";
}

class UserDataRoutes : public ::testing::Test {
 protected:
  // Order matters: the process-wide state left by an earlier test is reset first, then the fakes
  // are installed, and the routes are registered last.
  void SetUp() override {
    ASSERT_TRUE(platform.start());
    const std::string base = platform.baseUrl();
    monitoring::resetForTesting();
    config::resetStateForTesting();
    tasks::resetForTesting();
    fsnamespace::resetMIDLocksForTesting();
    env::setMachineIDForTesting("machine-1");
    // The clients get the fake platform's URL without its last four characters, so this depends on
    // the length of the ending that baseUrl() gives.
    mutablelayer::InitClients({base.substr(0, base.size() - 4), "", ""});
    config::setAgentConfig(config::AgentConfigStruct{.Class = "user",
                                                     .ControlPlaneNodeId = "cp-id",
                                                     .DataPlaneNodeId = "dp-id",
                                                     .DataLocation = dir.path().string()});
    installIdentityServices({});
    // The hook captures the fixture, so it must be uninstalled before the fixture dies; TearDown
    // does that first.
    installApiHooks({.setUserJWTV2 = nullptr, .logFileDownloaded = [this](const base::Context&, const metrics::FileDownloadedEvent& e) {
                       std::lock_guard lock(eventsMu);
                       events.emplace_back(e.Success, e.FailureReason);
                     }});
    queue = std::make_shared<FakeQueue>();
    tasks::installTaskHandler(queue);
    // Opens the gate that admitUserDataRequest checks. A test of the gate sets another status
    // after SetUp.
    monitoring::SetStorageStatus(monitoring::READY);
    cmd::ApiServerHooks hooks;
    fillApiServerHooks(hooks);
    // The validator is put in place before the routes, so that requests made by call() meet it as
    // well as the handlers.
    router.use(hooks.requestValidator);
    hooks.registerRoutes(router);
    // A regular file of 7 bytes for tasks to name as their filePath. The temporary stream closes
    // at the end of the statement, so the content is on disk before a test runs.
    std::ofstream(dir.path() / "file.bin") << "content";
  }
  // Undoes what outlives the test object: the hook that points into it, the installed queue, and a
  // clock a test may have set.
  void TearDown() override {
    installApiHooks({});
    tasks::installTaskHandler(nullptr);
    base::setClockForTesting(nullptr);
    monitoring::resetForTesting();
  }

  // Runs one request through the router on the calling thread and returns once the handler has
  // finished. `local` changes nothing but the remote address.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}, bool local = true,
              const std::string& contentType = "application/json") {
    http::ServerRequest r;
    r.method = method;
    r.target = target;
    // Splits the target as a server would: "/files/m?offset=1&limit=2" gives the path "/files/m"
    // and the query "offset=1&limit=2". Without a '?' the whole target is the path. Percent
    // escapes are not decoded.
    const size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.path = r.rawPath;
    r.remoteAddress = local ? "@" : "127.0.0.1:5555";
    if (!body.empty()) headers.emplace_back("Content-Type", contentType);
    for (const auto& [n, v] : headers) r.header.add(n, v);
    r.body = body;
    Writer w;
    router.serve(r, w);
    // A handler that wrote nothing leaves the status at 0, which is reported as 200.
    if (!w.a.status) w.a.status = 200;
    ::tolm::api::apitest::expectDeclaredSuccess(method, r.rawPath, w.a.status);
    w.a.contentType = w.h.value("Content-Type");
    return w.a;
  }
  // A task request that is complete but for what the arguments spoil: form, read key and token are
  // all present, so a test varies one thing at a time.
  Answer postTask(const std::string& type, const std::string& metadata,
                  const std::vector<std::pair<std::string, std::string>>& thumbnails = {}, bool local = true) {
    return call("POST", "/tasks", form({{"type", type}, {"jsonMetadata", metadata}, {"metadataVersion", "1.0.0"}}, thumbnails),
                {{"X-Tolm-Read-Key", kReadKeyHex}, {"Authorization", "Bearer " + userToken("auth0|u1")}}, local,
                "multipart/form-data; boundary=BOUNDARY");
  }
  // Enough for an upload task. An update also needs "mid", which the test has to add itself.
  // dump() escapes the path, so it may hold quotes.
  std::string metadata(const std::string& path, const std::string& parent = "parent-1") {
    return nlohmann::json{{"filePath", path}, {"parentMid", parent}, {"filename", "f.bin"}}.dump();
  }
  // Stores a record that can be read with the fixture's key, while its Cid names no stored block,
  // so reads of the content fail. ASSERT_TRUE leaves only this helper when it fails; the calling
  // test goes on.
  void putRecord(const std::string& mid, const std::string& type, int64_t expiry = 0) {
    mutablelayer::MutableRecord r;
    r.Mid = mid;
    r.Cid = "bafy-" + mid;
    r.BlockKey = std::string(64, 'b');
    r.Type = type;
    r.Expiry = expiry;
    ASSERT_TRUE(mutablelayer::CreateMutableRecord(base::Context::background(), r, kReadKey));
  }

  // Declared first and so destroyed last: the directory is still there while the router, the queue
  // and the platform are torn down.
  base::testing::TempDir dir{"tolm-api-user-data"};
  fakes::FakePlatform platform;
  http::Router router;
  std::shared_ptr<FakeQueue> queue;
  std::mutex eventsMu;
  std::vector<std::pair<bool, std::string>> events;  // guarded by eventsMu
};

}  // namespace
}  // namespace tolm::api
