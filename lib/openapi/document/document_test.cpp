/*
 * Checks the OpenAPI document loader from outside, through JSON texts written into the tests. One
 * test loads a small document and reads its operations, parameters, security and schemas back; a
 * table of documents that must be refused follows, each with a piece of the expected error; the
 * last test exercises path cleaning alone. Most refusal cases get their document from
 * `withSchema`, so that they differ only in the schema under test.
 */
#include "lib/openapi/document/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace openapi {
namespace {

using ::testing::HasSubstr;

// A document with one operation whose schema is `schema`, for the keyword cases.
std::string withSchema(const std::string& schema) {
  // The argument is spliced in as raw JSON, so it has to be a complete schema object; a syntax
  // error in it would make the load fail for a reason the case does not mean to test.
  return R"({"openapi":"3.0.0","info":{"title":"t","version":"1"},"paths":{"/a":{"post":{"operationId":"PostA",
    "requestBody":{"content":{"application/json":{"schema":)" + schema + R"(}}},"responses":{"200":{"description":"ok"}}}}}})";
}

// Security comes from two levels here: the document-wide BearerAuth requirement applies to GET
// /files/{mid}, which states none, while the empty list on /health overrides it.
TEST(Document, LoadsOperationsParametersAndSecurity) {
  const std::string json = R"({
    "openapi":"3.0.0","info":{"title":"t","version":"2.0.4"},
    "servers":[{"url":"http://localhost:8080"}],
    "security":[{"BearerAuth":[]}],
    "components":{
      "securitySchemes":{"BearerAuth":{"type":"http","scheme":"bearer","bearerFormat":"JWT"}},
      "parameters":{"XTraceIdHeader":{"name":"X-Trace-Id","in":"header","required":false,"schema":{"type":"string"}}},
      "schemas":{"Item":{"type":"object","required":["mid"],"properties":{"mid":{"type":"string"},
                 "children":{"type":"array","items":{"$ref":"#/components/schemas/Item"}}}}}},
    "paths":{
      "/files/{mid}":{"get":{"operationId":"GetFilesMid","parameters":[
          {"name":"mid","in":"path","required":true,"schema":{"type":"string","maxLength":64}},
          {"name":"offset","in":"query","schema":{"type":"integer"}},
          {"$ref":"#/components/parameters/XTraceIdHeader"}],
        "responses":{"200":{"description":"ok","content":{"application/json":{"schema":{"$ref":"#/components/schemas/Item"}}}}}}},
      "/health":{"get":{"operationId":"Health","security":[],"responses":{"200":{"description":"ok"}}}}}})";
  auto doc = loadDocument(json);
  // Has to be fatal: the next line dereferences the result, which holds a document only on
  // success.
  ASSERT_TRUE(doc) << doc.error().text();
  const Document& d = **doc;
  EXPECT_EQ(d.infoVersion, "2.0.4");
  EXPECT_EQ(d.operationCount(), 2u);
  ASSERT_EQ(d.servers.size(), 1u);
  const PathItem* files = d.pathItem("/files/{mid}");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->templatedSegments, 1);
  const Operation* get = files->operation("GET");
  ASSERT_NE(get, nullptr);
  EXPECT_TRUE(get->secured);
  ASSERT_EQ(get->parameters.size(), 3u);
  EXPECT_EQ(get->parameters[0].schema->resolved().maxLength, 64u);
  // Index 2 relies on document order: mid, offset, then the referenced header, which keeps its
  // component's name.
  EXPECT_EQ(get->parameters[2].componentName, "XTraceIdHeader");
  EXPECT_FALSE(d.pathItem("/health")->operation("GET")->secured);
  // A self-reference resolves to the component itself.
  const Schema* item = d.schemas.at("Item");
  // Compares addresses, not contents: the array's items must lead back to the very same Schema
  // object, which shows that the cycle was linked rather than copied.
  EXPECT_EQ(&item->property("children")->resolved().items->resolved(), item);
}

TEST(Document, RefusesWhatItCannotCheck) {
  // `error` is only a fragment of the message, so the rest of the text, such as the location, can
  // change without breaking a case.
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {withSchema(R"({"type":"object","oneOf":[]})"), "unsupported schema keyword \"oneOf\""},
      {withSchema(R"({"type":"string","pattern":"^a"})"), "unsupported schema keyword \"pattern\""},
      {withSchema(R"({"type":"string","format":"date-time"})"), "unsupported schema format"},
      {withSchema(R"({"$ref":"other.json#/components/schemas/X"})"), "path not found: other.json"},
      {withSchema(R"({"$ref":"./a//b/../other.json#/X"})"), "path not found: a/other.json"},
      {withSchema(R"({"$ref":"#/components/schemas/Missing"})"), "not found"},
      {R"({"openapi":"3.0.0","paths":{"/a":{"get":{"parameters":[{"name":"q","in":"query","style":"deepObject",
         "schema":{"type":"string"}}],"responses":{}}}}})", "unsupported parameter style \"deepObject\""},
      {R"({"openapi":"3.0.0","paths":{"/a":{"get":{"parameters":[{"name":"q","in":"cookie",
         "schema":{"type":"string"}}],"responses":{}}}}})", "unsupported parameter location \"cookie\""},
      {R"({"openapi":"3.0.0","paths":{"/a":{"post":{"requestBody":{"content":{"text/plain":{}}},"responses":{}}}}})",
       "unsupported request media type \"text/plain\""},
      {R"({"openapi":"3.0.0","paths":{"/a/{x}":{"get":{"responses":{}}}}})", "do not match its template"},
      {R"({"openapi":"2.0","paths":{}})", "OpenAPI 3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = loadDocument(c.json);
    // Leaves the test at the first document that loads, so later cases do not run; the trace above
    // tells which JSON it was.
    ASSERT_FALSE(doc);
    EXPECT_THAT(doc.error().text(), HasSubstr(c.error));
  }
}

// A ".." removes the segment before it, but a leading one in a relative path has nothing to remove
// and stays.
TEST(Document, CleansReferencePaths) {
  EXPECT_EQ(cleanPath("./a//b/../c"), "a/c");
  EXPECT_EQ(cleanPath("/x/./y/"), "/x/y");
  EXPECT_EQ(cleanPath("../a"), "../a");
  EXPECT_EQ(cleanPath(""), ".");
}

}  // namespace
}  // namespace openapi
