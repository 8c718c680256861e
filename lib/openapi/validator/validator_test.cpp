/*
 * Runs requests built in memory through the validator against one small OpenAPI document, and pins
 * the refusal texts, the lookup order and the defaults written back into the request. A fixture
 * loads the document and builds a validator for each test; one helper turns a method and target
 * into a request, another reduces the validator's answer to a string, with "" for a pass. Since
 * validation completes the request in place, the tests on defaults keep the request and read its
 * query, headers or body afterwards. The last test drives the middleware through a router instead,
 * with a response writer that records what is sent.
 */
#include "lib/openapi/validator/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace openapi {
namespace {

using ::testing::HasSubstr;

// A small document shaped like the agent's: literal and templated neighbours, query defaults and
// enumerations, required headers, JSON, multipart and raw bodies.
const char* const kDocument = R"({
  "openapi":"3.0.0","info":{"title":"t","version":"1"},
  "components":{"schemas":{
    "Create":{"type":"object","required":["name","parent_mid"],"properties":{
       "name":{"type":"string"},"parent_mid":{"type":"string"},
       "kind":{"type":"string","enum":["directory","file"]},
       "size":{"type":"integer","format":"int64"},
       "key":{"type":"string","format":"byte"},
       "tags":{"type":"array","items":{"type":"string","maxLength":3}},
       "meta":{"type":"object","additionalProperties":{"type":"string"}},
       "version":{"type":"integer","default":1},
       "inner":{"type":"object","properties":{"level":{"type":"string","default":"low"}}}}},
    "Form":{"type":"object","required":["type","metadataVersion"],"properties":{
       "type":{"type":"string"},"metadataVersion":{"type":"string","default":"1.0.0"},
       "thumbnail":{"type":"array","items":{"type":"string","format":"binary"}}}}}},
  "paths":{
    "/files/thumbnail":{"post":{"responses":{}}},
    "/files/{mid}":{"get":{"parameters":[
       {"name":"mid","in":"path","required":true,"schema":{"type":"string","maxLength":8}},
       {"name":"metadata_only","in":"query","schema":{"type":"boolean"}},
       {"name":"offset","in":"query","schema":{"type":"integer"}},
       {"name":"X-Tolm-Read-Key","in":"header","required":true,"schema":{"type":"string"}}],"responses":{}}},
    "/files/{mid}/{path}":{"get":{"parameters":[
       {"name":"mid","in":"path","required":true,"schema":{"type":"string"}},
       {"name":"path","in":"path","required":true,"schema":{"type":"string"}}],"responses":{}}},
    "/files/{mid}/metadata":{"patch":{"parameters":[
       {"name":"mid","in":"path","required":true,"schema":{"type":"string"}}],"responses":{}}},
    "/metrics/node":{"get":{"parameters":[
       {"name":"format","in":"query","schema":{"type":"string","enum":["prometheus","json"],"default":"prometheus"}},
       {"name":"X-Mode","in":"header","schema":{"type":"string","default":"plain"}}],"responses":{}}},
    "/tasks/control":{"post":{"parameters":[
       {"name":"action","in":"query","required":true,"schema":{"type":"string","enum":["pause","unpause"]}}],"responses":{}}},
    "/directories":{"post":{"requestBody":{"required":true,"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Create"}}}},"responses":{}}},
    "/tasks":{"post":{"requestBody":{"content":{"multipart/form-data":{"schema":{"$ref":"#/components/schemas/Form"}}}},"responses":{}}},
    "/blocks":{"post":{"requestBody":{"content":{"application/octet-stream":{"schema":{"type":"string","format":"binary"}}}},"responses":{}}},
    "/exit":{"post":{"responses":{}}}}})";

// Shared set-up for the tests. gtest creates a new fixture object for each test, so the document
// is parsed and the validator built anew each time, and no test sees another's state.
class ValidatorTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so a typo in kDocument shows up as
  // the loader's error text and not as a null validator_ being dereferenced.
  void SetUp() override {
    auto doc = loadDocument(kDocument);
    ASSERT_TRUE(doc) << doc.error().text();
    validator_ = std::make_unique<RequestValidator>(*doc);
  }

  // Builds the request by hand, with no server or parser involved. The target is cut at the first
  // '?': "/files/abc?offset=1" gives rawPath "/files/abc" and rawQuery "offset=1". Nothing is
  // unescaped, so path equals rawPath even for "/files/a%2Dc".
  static http::ServerRequest request(std::string method, std::string target, std::string body = "",
                                     std::string contentType = "") {
    http::ServerRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    size_t q = r.target.find('?');
    // Without a '?', q is npos and substr(0, npos) takes the whole target; rawQuery then stays
    // empty.
    r.rawPath = r.target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    r.path = r.rawPath;
    r.body = std::move(body);
    // An empty contentType leaves the header out altogether, which is how the tests express a
    // request without a Content-Type.
    if (!contentType.empty()) r.header.set("Content-Type", contentType);
    return r;
  }

  // The refusal's text, or "" when the request passes.
  std::string check(http::ServerRequest& r) const {
    // Needs a mutable request because validate may add query parameters and headers or rewrite the
    // body; the caller can inspect r afterwards.
    auto failed = validator_->validate(r);
    // Only the message is kept. The status is dropped here and is checked in the middleware test
    // alone.
    return failed ? failed->message : "";
  }
  // For temporaries whose completed form nobody reads. Inside, r is a named variable and therefore
  // an lvalue, so the call goes to the overload above and does not recurse.
  std::string check(http::ServerRequest&& r) const { return check(r); }

  std::unique_ptr<RequestValidator> validator_;
};

// Covers the order of lookup and the two ways it can fail. The only request expected to pass, GET
// /files/abc/other, fits just "/files/{mid}/{path}", which declares get and no header.
TEST_F(ValidatorTest, FindsTheOperationInItsLookupOrder) {
  struct Case {
    std::string method, target, error;
  };
  // "/exit/" ends in an empty segment and so is a different path from "/exit". HEAD is not
  // answered by a declared get. GET /files/abc/metadata would suit "/files/{mid}/{path}", but
  // "/files/{mid}/metadata" has one templated segment against two, is tried first, and declares
  // only patch.
  const Case cases[] = {
      {"GET", "/nothing", "no matching operation was found"},
      {"POST", "/exit/", "no matching operation was found"},
      {"GET", "/exit", "method not allowed"},
      {"HEAD", "/files/abc", "method not allowed"},
      // The literal path is tried first and ends the search, although a templated one would match.
      {"GET", "/files/thumbnail", "method not allowed"},
      {"GET", "/files/abc/metadata", "method not allowed"},
      {"GET", "/tasks/control?action=pause", "method not allowed"},
      {"GET", "/files/abc/other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(c.method, c.target);
    EXPECT_EQ(check(r), c.error);
  }
}

// Pins the wording for parameters in the path, query and header. The texts name the parameter and
// the broken rule but not the value sent, so "abc" or "stop" must not turn up in an error.
TEST_F(ValidatorTest, ChecksParametersAndNamesThemWithoutTheirValues) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  // Satisfies the required header of GET /files/{mid}. That header is declared last, so a bad mid
  // or offset is reported before it; the rows that should pass are the ones that depend on it.
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", "00"}};
  // An empty value is told apart from an absent one, both for the header and for "offset=".
  // "abcdefghi" has 9 characters against a maximum of 8. In "offset=1.0&offset=zz" only the first
  // value counts. The 20-digit offset exceeds 64 bits yet passes, as its schema is an integer
  // without a format, unlike the int64 "size" in the JSON test.
  const Case cases[] = {
      {"/files/abc", {}, "parameter \"X-Tolm-Read-Key\" in header has an error: value is required but missing"},
      {"/files/abc", {{"X-Tolm-Read-Key", ""}}, "parameter \"X-Tolm-Read-Key\" in header has an error: empty value is not allowed"},
      {"/files/abc?offset=", key, "parameter \"offset\" in query has an error: empty value is not allowed"},
      {"/files/abc?offset=abc", key, "parameter \"offset\" in query has an error: value must be an integer"},
      {"/files/abc?offset=1.5", key, "parameter \"offset\" in query has an error: value must be an integer"},
      {"/files/abc?metadata_only=1", key, "parameter \"metadata_only\" in query has an error: value must be a boolean"},
      {"/files/abcdefghi", key, "parameter \"mid\" in path has an error: maximum string length is 8"},
      // Whole numbers in other spellings pass; the binder refuses them later.
      {"/files/abc?offset=1.0&offset=zz", key, ""},
      {"/files/abc?offset=1e3", key, ""},
      {"/files/abc?offset=99999999999999999999", key, ""},
      {"/files/a%2Dc?metadata_only=true", key, ""},
      {"/tasks/control?action=stop", {}, "parameter \"action\" in query has an error: value is not one of the allowed values"},
      {"/tasks/control", {}, "parameter \"action\" in query has an error: value is required but missing"},
      {"/tasks/control?action=pause", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The /tasks/control operation is declared for post and /files/{mid} for get. With the other
    // method a row would end in "method not allowed" before any parameter was looked at.
    auto r = request(c.target == "/tasks/control" || c.target.starts_with("/tasks") ? "POST" : "GET", c.target);
    for (const auto& [n, v] : c.headers) r.header.add(n, v);
    EXPECT_EQ(check(r), c.error);
  }
}

// Starts with no query at all, so the rewritten rawQuery must be exactly "format=prometheus", with
// no leading '?' or '&'. The second half shows that values the client sent are neither replaced
// nor duplicated.
TEST_F(ValidatorTest, AddsDefaultsOfAbsentQueryParametersAndHeaders) {
  auto r = request("GET", "/metrics/node");
  EXPECT_EQ(check(r), "");
  EXPECT_EQ(r.rawQuery, "format=prometheus");
  EXPECT_EQ(r.header.value("X-Mode"), "plain");
  auto given = request("GET", "/metrics/node?format=json");
  given.header.set("X-Mode", "fancy");
  EXPECT_EQ(check(given), "");
  EXPECT_EQ(given.rawQuery, "format=json");
  EXPECT_EQ(given.header.value("X-Mode"), "fancy");
}

// Checks media type, syntax and schema rules on a required JSON body. Nested failures carry a
// path: in ["ok","long"] the second item has 4 characters against a maximum of 3, which gives
// "tags[1]", and a bad member of "meta" gives "meta.x".
TEST_F(ValidatorTest, ChecksJsonBodiesAndWritesDefaults) {
  struct Case {
    std::string body, contentType, error;
  };
  // "abc" is refused as Base64 since its length is not a multiple of 4, while "AAEC" decodes to
  // three bytes. The last row also shows that an undeclared property may hold anything, nulls
  // included, and that a charset parameter does not stop the media type from matching.
  const Case cases[] = {
      {"", "application/json", "request body has an error: value is required but missing"},
      {R"({"name":"a","parent_mid":"b"})", "text/plain", "request body has an error: header Content-Type has unexpected value \"text/plain\""},
      {R"({"name":"a","parent_mid":"b"})", "", "request body has an error: header Content-Type has unexpected value \"\""},
      {R"({"name":"a",)", "application/json", "request body has an error: failed to decode request body: "},
      {R"({"name":"a"})", "application/json", "request body has an error: doesn't match the schema: property \"parent_mid\" is missing"},
      {R"({"name":1,"parent_mid":"b"})", "application/json", "request body has an error: doesn't match the schema: property \"name\": value must be a string"},
      {R"({"name":"a","parent_mid":"b","kind":"trash"})", "application/json", "request body has an error: doesn't match the schema: property \"kind\": value is not one of the allowed values"},
      {R"({"name":"a","parent_mid":"b","size":1.5})", "application/json", "request body has an error: doesn't match the schema: property \"size\": value must be an integer"},
      {R"({"name":"a","parent_mid":"b","size":1e30})", "application/json", "request body has an error: doesn't match the schema: property \"size\": value must be a 64-bit integer"},
      {R"({"name":"a","parent_mid":"b","key":"abc"})", "application/json", "request body has an error: doesn't match the schema: property \"key\": value must be Base64-encoded bytes"},
      {R"({"name":"a","parent_mid":"b","tags":["ok","long"]})", "application/json", "request body has an error: doesn't match the schema: property \"tags[1]\": maximum string length is 3"},
      {R"({"name":"a","parent_mid":"b","meta":{"x":1}})", "application/json", "request body has an error: doesn't match the schema: property \"meta.x\": value must be a string"},
      {R"({"name":"a","parent_mid":null})", "application/json", "request body has an error: doesn't match the schema: property \"parent_mid\": value must not be null"},
      {R"([1])", "application/json", "request body has an error: doesn't match the schema: value must be an object"},
      // A syntax error after a broken rule is still a decoding failure.
      {R"({"name":1,"parent_mid":"b",)", "application/json", "request body has an error: failed to decode request body: "},
      {R"({"name":"a","parent_mid":"b","other":[1,{"x":null}],"key":"AAEC"})", "application/json; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.contentType);
    auto r = request("POST", "/directories", c.body, c.contentType);
    const std::string error = check(r);
    // Decoding failures end in a detail that the table leaves open, hence the substring match. A
    // row that should pass needs the exact comparison, because "" is a substring of every string
    // and would accept any error.
    if (c.error.empty()) EXPECT_EQ(error, "");
    else EXPECT_THAT(error, HasSubstr(c.error));
  }
}

// Compares whole bodies byte for byte, so spacing and escapes must survive the rewrite.
TEST_F(ValidatorTest, WritesDefaultsIntoJsonBodiesWhereTheyAreAbsent) {
  auto r = request("POST", "/directories", R"({ "name" : "a\u00e9", "parent_mid":"b", "inner":{} })", "application/json");
  EXPECT_EQ(check(r), "");
  EXPECT_EQ(r.body, R"({ "name" : "a\u00e9", "parent_mid":"b", "inner":{"level":"low"} ,"version":1})");
  // "version" is given and "inner" is absent. As "inner" has no default of its own, it is not
  // created just to hold "level", and nothing is left to add.
  auto given = request("POST", "/directories", R"({"name":"a","parent_mid":"b","version":2})", "application/json");
  // Copied before the check, which could otherwise change the body it is compared with.
  const std::string before = given.body;
  EXPECT_EQ(check(given), "");
  EXPECT_EQ(given.body, before);
}

// Tells apart four outcomes for a form: complete, lacking a part that has a default, lacking a
// part that has none, and undecodable.
TEST_F(ValidatorTest, ChecksMultipartFormsAndRefusesToRewriteThem) {
  // Builds a form with the boundary XyZ: each part opens with "--XyZ" and the form closes with
  // "--XyZ--". The flag decides whether the defaulted metadataVersion part is present.
  auto form = [](bool withVersion) {
    std::string b = "--XyZ\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nFILE_UPLOAD\r\n";
    if (withVersion) b += "--XyZ\r\nContent-Disposition: form-data; name=\"metadataVersion\"\r\n\r\n1.0.0\r\n";
    // The hex escape stops at 'P', which is not a hex digit, so the file data starts with the
    // single byte 0x89. That byte is not valid UTF-8 on its own, and the binary part must pass
    // regardless.
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"thumbnail\"; filename=\"t.png\"\r\n"
         "Content-Type: image/png\r\n\r\n\x89PNG\r\n--XyZ--\r\n";
    return b;
  };
  EXPECT_EQ(check(request("POST", "/tasks", form(true), "multipart/form-data; boundary=XyZ")), "");
  // metadataVersion is required, but because it has a default its absence is reported as a failed
  // rewrite and not as a missing property. The quoted boundary must be read as XyZ; with its
  // quotes kept it would match no delimiter in the body.
  EXPECT_EQ(check(request("POST", "/tasks", form(false), "multipart/form-data; boundary=\"XyZ\"")),
            "request body has an error: rewriting failed: unsupported content type \"multipart/form-data\"");
  // The opposite case: "type" is required and has no default, so it is simply missing.
  // metadataVersion is sent to keep the rewriting error out of the way.
  EXPECT_EQ(check(request("POST", "/tasks", "--XyZ\r\nContent-Disposition: form-data; name=\"metadataVersion\"\r\n\r\n1\r\n--XyZ--\r\n",
                          "multipart/form-data; boundary=XyZ")),
            "request body has an error: doesn't match the schema: property \"type\" is missing");
  EXPECT_THAT(check(request("POST", "/tasks", "garbage", "multipart/form-data; boundary=XyZ")),
              HasSubstr("request body has an error: failed to decode request body"));
  // No body at all passes: the operation does not require one.
  EXPECT_EQ(check(request("POST", "/tasks")), "");
}

TEST_F(ValidatorTest, PassesRawBodiesAndIgnoresUndeclaredOnes) {
  // The explicit length matters: built from the bare literal, the string would stop at the leading
  // zero byte and be empty, and an empty body passes here without being checked as raw data.
  EXPECT_EQ(check(request("POST", "/blocks", std::string("\0\1\2", 3), "application/octet-stream")), "");
  EXPECT_EQ(check(request("POST", "/blocks", "x", "application/json")),
            "request body has an error: header Content-Type has unexpected value \"application/json\"");
  // The operation declares no request body, so neither the content nor its type can cause a
  // refusal.
  EXPECT_EQ(check(request("POST", "/exit", "anything", "text/plain")), "");
}

// Exercises the whole chain of router, middleware and handler, including the HTTP status, which
// the other tests do not see.
TEST_F(ValidatorTest, MiddlewareAnswersWithTheMessageObject) {
  http::Router router;
  // Loaded again because the middleware shares ownership of its validator, whereas the fixture
  // holds its own in a unique_ptr.
  auto doc = loadDocument(kDocument);
  ASSERT_TRUE(doc);
  router.use(validatorMiddleware(std::make_shared<RequestValidator>(*doc)));
  bool reached = false;
  router.handle("POST", "/exit", [&](http::ServerRequest&, http::ResponseWriter& w) {
    reached = true;
    w.send(200, "text/plain", "bye");
  });
  // Records the response in memory. The first status set wins, and a write without one implies
  // 200, so code stays 0 only while nothing has been answered.
  struct Writer final : http::ResponseWriter {
    http::Headers h;
    int code = 0;
    std::string body;
    http::Headers& header() override { return h; }
    void writeHeader(int s) override {
      if (!code) code = s;
    }
    base::Result<void> write(std::string_view d) override {
      if (!code) code = 200;
      body.append(d);
      return base::ok();
    }
    base::Result<void> flush() override { return base::ok(); }
    bool headerSent() const override { return false; }
    int status() const override { return code ? code : 200; }
  };
  Writer refused;
  // The router has no route for this path, so the 400 with the JSON message shows that the
  // middleware answered before routing could.
  auto r = request("GET", "/nothing");
  router.serve(r, refused);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body, "{\"message\":\"no matching operation was found\"}\n");
  Writer head;
  // "/exit" declares only post, so HEAD is refused too, but with the status alone: the message
  // object must not be written.
  auto h = request("HEAD", "/exit");
  router.serve(h, head);
  EXPECT_EQ(head.code, 400);
  EXPECT_EQ(head.body, "");
  Writer ok;
  auto e = request("POST", "/exit");
  router.serve(e, ok);
  // The flag shows that the handler ran, and the body below that its answer came through the
  // middleware unchanged.
  EXPECT_TRUE(reached);
  EXPECT_EQ(ok.body, "bye");
}

}  // namespace
}  // namespace openapi
