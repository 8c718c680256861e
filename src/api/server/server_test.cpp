// The embedded document, the routes registered from it, and the binders behind the request
// validator, driven through the router the way requests arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib/openapi/validator/validator.h"
#include "src/api/server/server.gen.h"
#include "src/api/server/swagger.h"

namespace tolm::api {
namespace {

using ::testing::HasSubstr;

// Pins the totals of the embedded document, so adding or removing a path, operation, schema or
// shared parameter requires new numbers here.
TEST(Swagger, DocumentHasTheDeclaredShape) {
  auto doc = GetSwagger();
  ASSERT_TRUE(doc) << doc.error().text();
  const openapi::Document& d = **doc;
  EXPECT_EQ(d.openapi, "3.0.0");
  EXPECT_EQ(d.infoVersion, "2.0.4");
  EXPECT_EQ(d.operationCount(), 65u);
  EXPECT_EQ(d.paths.size(), 52u);
  EXPECT_EQ(d.schemas.size(), 47u);
  EXPECT_EQ(d.parameters.size(), 6u);
  for (const auto& [name, p] : d.parameters) EXPECT_EQ(p.in, openapi::ParameterLocation::Header) << name;
  EXPECT_EQ(d.tags, std::vector<std::string>{"Debug"});
  // Collects the operations that declare no security and compares the whole set, so the test fails
  // both when a protected operation becomes open and when an open one becomes protected.
  std::set<std::string> open;
  for (const auto& item : d.paths) {
    for (const auto& op : item.operations) {
      if (!op.secured) open.insert(op.method + " " + op.path);
    }
  }
  EXPECT_EQ(open, (std::set<std::string>{"POST /configuration", "POST /exit", "GET /health", "GET /health/score",
                                         "GET /p2p/control/nodes", "GET /p2p/control/peers", "GET /p2p/data/peers",
                                         "GET /p2p/storage/node", "GET /p2p/storage/peers"}));
}

TEST(Swagger, StoredFormIsCompactSortedJsonInPiecesOf80) {
  auto pieces = detail::embeddedDocumentPieces();
  ASSERT_GT(pieces.size(), 1u);
  // The bound `i + 1 < size` leaves out the last piece, which may be shorter; the check after the
  // loop covers it.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].size(), 80u);
  EXPECT_LE(pieces.back().size(), 80u);
  auto json = decodeSpec();
  ASSERT_TRUE(json) << json.error().text();
  // The default nlohmann object keeps its keys sorted and `dump()` without an indent adds no
  // spaces. Getting the same text back therefore proves that the stored form was already compact
  // and sorted.
  const nlohmann::json parsed = nlohmann::json::parse(*json);
  EXPECT_EQ(parsed.dump(), *json);  // compact, keys in ascending order
}

TEST(Swagger, CorruptPiecesFailAndEndTheStartWithStatusOne) {
  auto pieces = detail::embeddedDocumentPieces();
  std::vector<std::string_view> badBase64(pieces.begin(), pieces.end());
  // An exclamation mark is not in the Base64 alphabet, so decoding fails before any decompression
  // is tried.
  badBase64[1] = "!!!!";
  auto decoded = decodeSpecFrom(badBase64);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().text(), HasSubstr("error base64 decoding spec: "));

  // Each full piece has 80 characters, a multiple of 4, so cutting between pieces leaves valid
  // Base64. The failure thus moves on to the decompression step, whose data ends too early.
  std::vector<std::string_view> truncated(pieces.begin(), pieces.begin() + pieces.size() / 2);
  decoded = decodeSpecFrom(truncated);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().text(), HasSubstr("error decompressing spec: "));

  const std::vector<std::string_view> notGzip = {"aGVsbG8gd29ybGQ="};
  decoded = decodeSpecFrom(notGzip);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().text(), HasSubstr("error decompressing spec: "));

  // `EXPECT_EXIT` runs the statement in a child process, so the exit with status 1 does not end
  // the test run, and the pattern is matched against what the child wrote to stderr. The second
  // case decodes well but refers to a schema in another file, which the loader refuses.
  EXPECT_EXIT(swaggerOrExit(loadSwagger(decodeSpecFrom(truncated))), ::testing::ExitedWithCode(1),
              "Error loading swagger spec: error decompressing spec");
  EXPECT_EXIT(swaggerOrExit(loadSwagger(std::string(R"({"openapi":"3.0.0","paths":{"/a":{"get":{"responses":{"200":
    {"description":"x","content":{"application/json":{"schema":{"$ref":"common.json#/X"}}}}}}}}})"))),
              ::testing::ExitedWithCode(1), "Error loading swagger spec: path not found: common.json");
}

// Keeps the method and pattern of each route and drops the handler, so registration can be
// examined without a router.
class Recorder final : public openapi::server::RouteRegistrar {
 public:
  void add(std::string_view method, std::string pattern, openapi::server::RouteHandler) override {
    routes.push_back(std::string(method) + " " + pattern);
  }
  std::vector<std::string> routes;
};

// Supplies only the fallback, which the defaults call for each operation that is not overridden;
// that is enough for an object that is registered but never called.
class NullServer final : public ServerInterfaceDefaults {
 public:
  openapi::server::HandlerResult fallback(openapi::server::RouteContext&, std::string_view) override { return {}; }
};

TEST(Registration, RegistersExactlyTheDocumentsOperations) {
  auto doc = GetSwagger();
  ASSERT_TRUE(doc);
  std::vector<std::string> expected;
  for (const auto& item : (*doc)->paths) {
    std::string pattern;
    for (const auto& seg : item.segments) {
      // Translates a document segment to the router's form: "{mid}" has 5 characters, so
      // `substr(1, 3)` gives "mid" and the pattern gets "/:mid". Other segments are copied as they
      // are.
      pattern += "/" + (seg.starts_with('{') ? ":" + seg.substr(1, seg.size() - 2) : seg);
    }
    for (const auto& op : item.operations) expected.push_back(op.method + " " + pattern);
  }
  Recorder recorder;
  RegisterHandlersWithBaseURL(recorder, std::make_shared<NullServer>(), "");
  // A copy is sorted, because `recorder.routes` must keep its registration order for the
  // comparison with the operation table below.
  auto registered = recorder.routes;
  ASSERT_EQ(registered.size(), 65u);
  // A set drops duplicates, so a size of 65 shows that no route was registered twice.
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()).size(), 65u);
  std::sort(registered.begin(), registered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(registered, expected);
  // The operation table lists the same routes in registration order.
  auto table = Operations();
  ASSERT_EQ(table.size(), recorder.routes.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(std::string(table[i].method) + " " + std::string(table[i].pattern), recorder.routes[i]);
  }
  Recorder based;
  RegisterHandlersWithBaseURL(based, std::make_shared<NullServer>(), "/api");
  EXPECT_NE(std::find(based.routes.begin(), based.routes.end(), "GET /api/tasks"), based.routes.end());
}

// Records the arguments each operation was called with.
class CallLog final : public ServerInterfaceDefaults {
 public:
  // Logs the bare operation name, which lets a test see that an operation without its own override
  // was reached.
  openapi::server::HandlerResult fallback(openapi::server::RouteContext&, std::string_view op) override {
    calls.push_back(std::string(op));
    return {};
  }
  // Logs the path parameter and keeps a copy of the bound parameters, so a test can inspect the
  // typed optional values and not just text.
  openapi::server::HandlerResult GetFilesMid(openapi::server::RouteContext&, const std::string& mid,
                                             const GetFilesMidParams& p) override {
    calls.push_back("GetFilesMid " + mid);
    files = p;
    return {};
  }
  openapi::server::HandlerResult GetMetricsNode(openapi::server::RouteContext&, const GetMetricsNodeParams& p) override {
    // The marker "<absent>" separates a parameter that was never filled in from one that holds an
    // empty string or a default.
    calls.push_back("GetMetricsNode " + p.Format.value_or("<absent>"));
    return {};
  }
  openapi::server::HandlerResult PostP2pStorageBlock(openapi::server::RouteContext&,
                                                     const PostP2pStorageBlockParams& p) override {
    calls.push_back("PostP2pStorageBlock " + p.BlockType.value_or("<absent>") + " " + p.MPTR.value_or("<absent>"));
    return {};
  }
  openapi::server::HandlerResult GetTasksTaskId(openapi::server::RouteContext&, const std::string& taskId,
                                                const GetTasksTaskIdParams& p) override {
    calls.push_back("GetTasksTaskId " + taskId + " " + p.XTolmReadKey);
    return {};
  }
  openapi::server::HandlerResult PostTasksControl(openapi::server::RouteContext&,
                                                  const PostTasksControlParams& p) override {
    calls.push_back("PostTasksControl " + p.Action);
    return {};
  }
  std::vector<std::string> calls;
  GetFilesMidParams files;
};

// A status of 0 means that none has been written yet; `call` relies on it to keep the first status
// and to fill in 200 at the end.
struct Answer {
  int status = 0;
  std::string body;
};

// Sends requests through a real router with the validator as middleware in front of the generated
// binders, and `CallLog` at the end of the chain. A request that is refused along the way leaves
// no entry in the log, so the log tells where it stopped.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = GetSwagger();
    ASSERT_TRUE(doc);
    router_.use(openapi::validatorMiddleware(std::make_shared<openapi::RequestValidator>(swaggerOrExit(*doc))));
    openapi::server::HttpRouterRegistrar registrar(router_);
    RegisterHandlers(registrar, server_);
  }

  // Splits the target at the first question mark; without one, `substr(0, npos)` takes it all and
  // the raw query stays empty. The path is passed on still escaped, so undoing escapes such as %2D
  // is left to the code behind the router.
  Answer call(const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
    http::ServerRequest r;
    r.method = method;
    r.target = target;
    const size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.path = r.rawPath;
    // `add` and not `set`, since the tests for repeated headers need both values to arrive.
    for (const auto& [n, v] : headers) r.header.add(n, v);
    r.body = body;
    struct Writer final : http::ResponseWriter {
      http::Headers h;
      Answer a;
      http::Headers& header() override { return h; }
      void writeHeader(int s) override {
        if (!a.status) a.status = s;
      }
      base::Result<void> write(std::string_view d) override {
        // Writing a body before any status implies 200, as in HTTP servers of this style.
        if (!a.status) a.status = 200;
        a.body.append(d);
        return base::ok();
      }
      base::Result<void> flush() override { return base::ok(); }
      bool headerSent() const override { return false; }
      int status() const override { return a.status ? a.status : 200; }
    } w;
    router_.serve(r, w);
    // A handler that writes nothing also counts as 200. The handlers of `CallLog` do just that, so
    // 200 means here that the handler was reached without a refusal.
    if (!w.a.status) w.a.status = 200;
    return w.a;
  }

  // The text is inserted without escaping, so callers must pass quotes already escaped for JSON.
  static std::string message(const std::string& text) { return "{\"message\":\"" + text + "\"}\n"; }

  http::Router router_;
  std::shared_ptr<CallLog> server_ = std::make_shared<CallLog>();
};

TEST_F(BindingTest, BindsQueryHeaderAndPathParameters) {
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", "ab"}};
  EXPECT_EQ(call("GET", "/files/abc?metadata_only=true&offset=0", key).status, 200);
  EXPECT_EQ(server_->calls.back(), "GetFilesMid abc");
  EXPECT_EQ(server_->files.MetadataOnly, true);
  // An offset of 0 must arrive as a set value, whereas the limit that was not sent stays unset.
  EXPECT_EQ(server_->files.Offset, 0);
  EXPECT_FALSE(server_->files.Limit);
  EXPECT_EQ(server_->files.XTolmReadKey, "ab");

  call("GET", "/metrics/node");
  // The request names no format, yet the handler sees "prometheus": the default is filled in
  // before the handler runs. The block type WORKSPACE below comes about in the same way.
  EXPECT_EQ(server_->calls.back(), "GetMetricsNode prometheus");
  call("POST", "/p2p/storage/block", {{"MPTR", "m"}});
  EXPECT_EQ(server_->calls.back(), "PostP2pStorageBlock WORKSPACE m");
  // Checks two things at once: %2D in the path is turned back into a hyphen, and the header is
  // found although its name is in lower case.
  call("GET", "/tasks/a%2Db%2Dc", {{"x-tolm-read-key", "k"}});
  EXPECT_EQ(server_->calls.back(), "GetTasksTaskId a-b-c k");
  call("POST", "/tasks/control?action=pause");
  EXPECT_EQ(server_->calls.back(), "PostTasksControl pause");
  call("GET", "/health");
  EXPECT_EQ(server_->calls.back(), "GetAgentHealthCheckStatus");
}

TEST_F(BindingTest, RefusesWhatTheValidatorLetsThrough) {
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", "ab"}};
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
  };
  // The values 1.0 and 1e3 denote whole numbers but are not plain integer digits, so the binder
  // refuses them. The 20-digit limit is above 9223372036854775807, the largest signed 64-bit
  // value. Header names are compared without regard to case, so the two spellings of the read key
  // count as two values, and "zz" is not a pair of hex digits.
  const Case cases[] = {
      {"/files/abc?offset=1.0", key,
       "Invalid format for parameter offset: error binding string parameter: invalid integer syntax"},
      {"/files/abc?limit=1e3", key,
       "Invalid format for parameter limit: error binding string parameter: invalid integer syntax"},
      {"/files/abc?limit=99999999999999999999", key,
       "Invalid format for parameter limit: error binding string parameter: integer out of the 64-bit range"},
      {"/files/abc?limit=5&limit=6", key,
       "Invalid format for parameter limit: multiple values for single value parameter 'limit'"},
      {"/files/abc", {{"X-Tolm-Read-Key", "a"}, {"x-tolm-read-key", "b"}}, "Expected one value for X-Tolm-Read-Key, got 2"},
      {"/files/abc", {{"X-Tolm-Read-Key", "a"}, {"X-Trace-Id", "t"}, {"X-Trace-Id", "u"}},
       "Expected one value for X-Trace-Id, got 2"},
      {"/files/a%zzb", key, "Invalid format for parameter mid: error unescaping path parameter 'mid': invalid URL escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The log is kept across the rows, so the count before the call is compared with the count
    // after it to show that the handler was not reached.
    const size_t before = server_->calls.size();
    Answer a = call("GET", c.target, c.headers);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, message(c.message));
    EXPECT_EQ(server_->calls.size(), before);
  }
}

TEST_F(BindingTest, ValidatorRefusesBeforeAnyBinder) {
  EXPECT_EQ(call("POST", "/tasks/control?action=stop").body,
            message("parameter \\\"action\\\" in query has an error: value is not one of the allowed values"));
  EXPECT_EQ(call("GET", "/v2/directories/abc").body,
            message("parameter \\\"X-Tolm-Permission-ID\\\" in header has an error: value is required but missing"));
  // With 65 characters the id is just one over the limit of 64.
  EXPECT_EQ(call("GET", "/p2p/storage/block/" + std::string(65, 'a')).body,
            message("parameter \\\"blockCid\\\" in path has an error: maximum string length is 64"));
  EXPECT_EQ(call("POST", "/health").body, message("method not allowed"));
  // The fixed path wins over the pattern with a parameter: "thumbnail" is not taken as a file id,
  // nor "control" below as a task id, so GET is refused instead of reaching those handlers.
  EXPECT_EQ(call("GET", "/files/thumbnail").body, message("method not allowed"));
  EXPECT_EQ(call("GET", "/tasks/control").body, message("method not allowed"));
  EXPECT_EQ(call("GET", "/nothing").body, message("no matching operation was found"));
  // An answer to HEAD carries no body, so only the status shows the refusal.
  Answer head = call("HEAD", "/health");
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(head.body, "");
  // A multipart form with only the type and metadata parts; its separator lines must match the
  // boundary "b" given in the Content-Type header. Both versions of the task path have to answer
  // it in the same way.
  const std::string noVersion =
      "--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nFILE_UPLOAD\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"jsonMetadata\"\r\n\r\n{}\r\n--b--\r\n";
  for (const char* path : {"/tasks", "/v2/tasks"}) {
    Answer a = call("POST", path, {{"Content-Type", "multipart/form-data; boundary=b"}, {"X-Tolm-Read-Key", "k"}}, noVersion);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_THAT(a.body, HasSubstr("rewriting failed")) << path;
    EXPECT_THAT(a.body, HasSubstr("unsupported content type")) << path;
  }
  // Covers all requests of this test together: none of them got past the validator to a handler.
  EXPECT_TRUE(server_->calls.empty());
}

}  // namespace
}  // namespace tolm::api
