/*
 * Tests the platform client from both ends: what its calls put on the wire and how it reads the
 * answers. In the fixture tests a call runs against FakePlatform, and the test then reads the
 * recorded request from fake.last(), or scripts an answer first and inspects the decoded result.
 * The entry-bound test feeds finished responses straight to the Parse functions, without a server.
 * The last test exercises the fake's own record store, whose state carries over from step to step,
 * so its calls must keep their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "src/api/tolmplatformv1/api.h"
#include "src/api/tolmplatformv1/api_testing.h"
#include "tests/fakes/platform/platform.h"
#include "tests/fakes/service/operation_checks.h"

namespace tolm::tolmplatformv1 {
namespace {

using ::testing::HasSubstr;

// SetUp needs the running fake for its base URL, and a failed ASSERT there skips the test body, so
// tests may dereference client unchecked. Members are destroyed in reverse, the client before the
// fake it talks to.
class PlatformClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    auto c = NewClientWithResponses(fake.baseUrl());
    ASSERT_TRUE(c);
    client.emplace(std::move(*c));
  }
  fakes::FakePlatform fake;
  std::optional<ClientWithResponses> client;
  base::Context ctx = base::Context::background();
};

TEST_F(PlatformClient, EveryOperationSendsItsRequestAndDecodesItsAnswers) {
  // Stops a shortened table from passing the loop; the count has to change when an operation case
  // is added or removed.
  ASSERT_EQ(testing::operationCases().size(), 43u);
  for (const auto& c : testing::operationCases()) fakes::checkOperationCase(c, *client, fake, "/v1");
}

TEST(PlatformClientConstruction, BaseUrlGetsOneTrailingSlash) {
  struct Case { std::string in, want; };
  // A slash is added only when the text does not already end in one, so the second case keeps its
  // single slash and the empty text becomes "/".
  for (const auto& c : {Case{"http://h/v1", "http://h/v1/"}, Case{"http://h/v1/", "http://h/v1/"}, Case{"", "/"}}) {
    auto client = NewClient(c.in);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server, c.want);
  }
  // The second argument is a list of options run on the client under construction; an error from
  // one makes NewClient fail with that same error.
  auto refused = NewClient("http://h/", {[](openapi::ClientCore&) -> base::Result<void> { return base::fail("no"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no");
  // A server that is no URL fails at request building, with nothing sent.
  EXPECT_FALSE(NewGetEventRequest("", "x", {}));
}

TEST_F(PlatformClient, KeepsTheServerPathAndEscapesPathSegments) {
  auto r = client->GetDataAccountingByAccountIDWithResponse(ctx, "", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.last()->rawPath, "/v1/dataAccounting/");
  // The space becomes %20 and the slash %2F, so an id containing a slash stays one path segment.
  r = client->GetDataAccountingByAccountIDWithResponse(ctx, "a b/c", {});
  EXPECT_EQ(fake.last()->rawPath, "/v1/dataAccounting/a%20b%2Fc");
  ASSERT_TRUE(client->DeleteMutableRecordHistoryWithResponse(ctx, "abc", "def", {}));
  EXPECT_EQ(fake.last()->rawPath, "/v1/mutablerecords/history/abc/def");
}

TEST_F(PlatformClient, EditorsRunClientFirstThenPerCallAndAnErrorStopsTheCall) {
  std::vector<std::string> order;
  auto tag = [&](std::string name) {
    // name is captured by value because the editor outlives this call of tag; order is captured by
    // reference because the editors append to one list. X-Order grows by one letter per editor,
    // which shows that each sees its predecessor's changes.
    return [&order, name](const base::Context&, http::Request& r) -> base::Result<void> {
      order.push_back(name);
      r.header.set("X-Order", r.header.value("X-Order") + name);
      return base::ok();
    };
  };
  auto c = NewClientWithResponses(fake.baseUrl(), {WithRequestEditorFn(tag("a")), WithRequestEditorFn(tag("b"))});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->GetEventWithResponse(ctx, "e", {}, {tag("c")}));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fake.last()->header.value("X-Order"), "abc");

  fake.clearReceived();
  auto refused = c->GetEventWithResponse(ctx, "e", {}, {[](const base::Context&, http::Request&) -> base::Result<void> {
                                           return base::fail("editor says no");
                                         }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "editor says no");
  EXPECT_TRUE(fake.received().empty());
}

// Pins how unset, empty and zero members are written, which differs by member: some appear even at
// their zero value, some are left out until set, and a device's unset settings are written as
// null.
TEST_F(PlatformClient, BodiesFollowThePresenceRules) {
  struct Case {
    std::function<void()> call;
    std::string body;
  };
  TolmSendRecord send;
  send.EncryptedPayload = "p";
  send.FileName = "f";
  send.MId = "m";
  send.Size = 5;
  send.SendItemID = "";
  send.ZeroKnowledgeEncryption = true;
  UpdateTolmSendRecord update;
  update.ReceiverEmails = std::vector<std::string>{};
  UpdateMutableRecord workspace;
  workspace.EncryptedBlockKey = "k";
  workspace.EncryptedCid = "c";
  // The two devices differ only in the settings: no map is written as null, an empty map as {}.
  Device noSettings{"d", 3, std::nullopt};
  Device emptySettings{"d", 3, std::map<std::string, std::string>{}};
  UpdateEffectiveContributionAndSettings increase;
  increase.IncreaseEffectiveContributionSize = -7;
  // Nothing is set, yet both of its keys are sent as empty strings, while bare below sends just
  // its userId.
  UpdateUserProfile profile;
  UserProfile bare;
  bare.UserId = "u";
  Event event;
  event.HostId = "h";
  event.Type = "t";
  UpdateDataAccounting change{"n", -42, 1700000000};
  // In a batch the size is a string, so the body holds "42" in quotes; the second entry's
  // untouched body is written as {}.
  BatchMutableRecordRequestBody item;
  item.Size = "42";
  std::vector<BatchMutableRecord> batch{{item, "POST"}, {{}, "GET"}};
  NodeAccountContribution contribution;
  contribution.AvailableContributionGBH = 0.1;
  // The lambdas capture by reference, so the objects above are read when the loop calls them.
  // Their results are dropped because only the body that reached the fake is compared.
  const Case cases[] = {
      {[&] { (void)client->CreateTolmSendRecordWithResponse(ctx, send); },
       R"({"encryptedPayload":"p","fileName":"f","mId":"m","sendItemID":"","size":5,"zeroKnowledgeEncryption":true})"},
      {[&] { (void)client->UpdateTolmSendRecordWithResponse(ctx, "s", {}, update); },
       R"({"encryptedPayload":"","fileName":"","mId":"","receiverEmails":[],"size":0})"},
      {[&] { (void)client->UpdateWorkspaceWithResponse(ctx, "w", {}, workspace); },
       R"({"encryptedBlockKey":"k","encryptedCid":"c","size":0})"},
      {[&] { (void)client->CreateUserDeviceWithResponse(ctx, "u", {}, noSettings); },
       R"({"deviceId":"d","effectiveContributionSize":3,"settings":null})"},
      {[&] { (void)client->CreateUserDeviceWithResponse(ctx, "u", {}, emptySettings); },
       R"({"deviceId":"d","effectiveContributionSize":3,"settings":{}})"},
      {[&] { (void)client->UpdateDeviceEffectiveContributionAndSettingsWithResponse(ctx, "u", "d", {}, increase); },
       R"({"increaseEffectiveContributionSize":-7})"},
      {[&] { (void)client->UpdateUserProfileWithResponse(ctx, "u", {}, profile); },
       R"({"encryptedReadKey":"","encryptedWorkspaceId":""})"},
      {[&] { (void)client->CreateUserProfileWithResponse(ctx, {}, bare); }, R"({"userId":"u"})"},
      {[&] { (void)client->CreateEventWithResponse(ctx, event); }, R"({"hostId":"h","type":"t"})"},
      {[&] { (void)client->UpdateDataAccountingByAccountIDWithResponse(ctx, "a", {}, change); },
       R"({"nodeID":"n","storageSize":-42,"timeStamp":1700000000})"},
      {[&] { (void)client->BatchMutableRecordsWithResponse(ctx, {}, batch); },
       R"([{"body":{"size":"42"},"method":"POST"},{"body":{},"method":"GET"}])"},
      {[&] { (void)client->CreateNodeAccountContributionWithResponse(ctx, {}, contribution); },
       R"({"availableContributionGBH":0.1,"machineID":"","nodeID":"","owningAccountId":"","periodEnd":0,"periodStart":0,"timeStamp":0})"},
  };
  for (const auto& c : cases) {
    c.call();
    ASSERT_TRUE(fake.last());
    // Neighbouring cases expect different bodies, so a call that sent nothing fails here on the
    // body left by the one before.
    EXPECT_EQ(fake.last()->body, c.body);
  }

  // A body that cannot be encoded is an error and nothing is sent.
  fake.clearReceived();
  // JSON has no NaN, so the encoder has to refuse this.
  contribution.AvailableContributionGBH = std::nan("");
  EXPECT_FALSE(client->CreateNodeAccountContributionWithResponse(ctx, {}, contribution));
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(PlatformClient, HeadersAndQueriesFollowTheParameterRules) {
  GetEventsByTypeParams p;
  p.Type = "a b&c";
  ASSERT_TRUE(client->GetEventsByTypeWithResponse(ctx, p));
  // In a query a space becomes '+', unlike %20 in a path, and & becomes %26 so that it does not
  // start a new parameter. The unset limit and offset are absent; once set, they come out sorted
  // by key.
  EXPECT_EQ(fake.last()->rawQuery, "type=a+b%26c");
  p.Offset = 5;
  p.Limit = 10;
  ASSERT_TRUE(client->GetEventsByTypeWithResponse(ctx, p));
  EXPECT_EQ(fake.last()->rawQuery, "limit=10&offset=5&type=a+b%26c");

  BatchMutableRecordsParams flags;
  // False is a set value here, so both headers must arrive as "false".
  flags.IsTransactional = false;
  flags.IncludeMetadata = false;
  ASSERT_TRUE(client->BatchMutableRecordsWithResponse(ctx, flags, {}));
  EXPECT_EQ(fake.last()->header.values("Istransactional"), std::vector<std::string>{"false"});
  EXPECT_EQ(fake.last()->header.values("Includemetadata"), std::vector<std::string>{"false"});

  GetMutableRecordParams trace;
  trace.XTraceId = "";
  ASSERT_TRUE(client->GetMutableRecordWithResponse(ctx, "m", trace));
  EXPECT_EQ(fake.last()->header.values("X-Trace-Id"), std::vector<std::string>{""});
  // No hash is given, but the parameter is sent with an empty value and not left out.
  ASSERT_TRUE(client->GetMutableRecordExpiryWithResponse(ctx, "m", {}));
  EXPECT_EQ(fake.last()->rawQuery, "hashCid=");

  // A header value that would split the request is refused before anything is sent.
  fake.clearReceived();
  trace.XTraceId = "a\r\nX-Injected: 1";
  auto r = client->GetMutableRecordWithResponse(ctx, "m", trace);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(http::ErrInvalidHeader));
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(PlatformClient, DecodingIsStrictAboutTypes) {
  // Batch sizes are strings, so the number 42 is an error and is not converted. The single record
  // below has it the other way round: its size is a number and "42" fails.
  fake.script("POST", "/v1/mutablerecords/batch",
              fakes::CannedAnswer{200, "application/json", R"([{"body":{"size":42},"code":200}])", {}});
  auto r = client->BatchMutableRecordsWithResponse(ctx, {}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("cannot unmarshal number"));

  fake.script("GET", "/v1/mutablerecords/m", fakes::CannedAnswer{200, "application/json", R"({"size":"42"})", {}});
  EXPECT_FALSE(client->GetMutableRecordWithResponse(ctx, "m", {}));

  // The unknown key x is ignored, and the missing list stays unset instead of becoming an empty
  // one.
  fake.script("GET", "/v1/swarms", fakes::CannedAnswer{200, "application/json", R"({"swarm":"k","x":1})", {}});
  auto s = client->GetSwarmConfigurationWithResponse(ctx, {});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->JSON200);
  EXPECT_EQ(s->JSON200->Swarm, "k");
  EXPECT_FALSE(s->JSON200->IpfsbootstrapNodes.has_value());

  // A body of null still counts as a decoded 200 answer: JSON200 is set and empty.
  fake.script("GET", "/v1/volumeWorkspace/w", fakes::CannedAnswer{200, "application/json", "null", {}});
  auto v = client->GetVolumeWorkspaceByWorkspaceIDWithResponse(ctx, "w", {});
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->JSON200);
  EXPECT_TRUE(v->JSON200->empty());

  GetMutableRecordResponse none;
  EXPECT_EQ(none.StatusCode(), 0);
  EXPECT_EQ(none.Status(), "");
  // A 404 is still a successful call: the error body lands in JSON404, and the caller has to look
  // at the status.
  fake.script("GET", "/v1/mutablerecords/x", fakes::CannedAnswer{404, "application/json", R"({"code":4,"message":"gone"})", {}});
  auto g = client->GetMutableRecordWithResponse(ctx, "x", {});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Status(), "404 Not Found");
  ASSERT_TRUE(g->JSON404);
  EXPECT_EQ(g->JSON404->Code, 4);
  EXPECT_EQ(g->JSON404->Message, "gone");
}

// A batch, a listing and a record decode up to their entry bounds; one entry more fails the call.
TEST(PlatformClientAnswers, BatchListingAndRecordStopAtTheirEntryBounds) {
  auto repeat = [](std::string_view item, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(item);
    return s;
  };
  // Numbered keys keep the entries distinct, since repeated keys would collapse in the map:
  // metadata(2) gives "k0":"v","k1":"v".
  auto metadata = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    return s;
  };
  auto answer = [](std::string body) {
    http::Response rsp;
    rsp.statusCode = 200;
    rsp.status = "200 OK";
    rsp.header.set("Content-Type", "application/json");
    rsp.body = std::move(body);
    return rsp;
  };
  // body builds an answer with the given number of entries and parse returns how many were
  // decoded, so three response types share one loop.
  struct Case {
    std::string name;
    size_t bound;
    std::function<std::string(size_t)> body;
    std::function<base::Result<size_t>(http::Response)> parse;
  };
  const Case cases[] = {
      {"batch", 10000, [&](size_t n) { return "[" + repeat("{}", n) + "]"; },
       [](http::Response r) -> base::Result<size_t> {
         auto p = ParseBatchMutableRecordsResponse(std::move(r));
         if (!p) return std::unexpected(p.error());
         return p->JSON200->size();
       }},
      {"listing", 10000, [&](size_t n) { return "[" + repeat(R"({"deviceId":"d"})", n) + "]"; },
       [](http::Response r) -> base::Result<size_t> {
         auto p = ParseGetUserDevicesResponse(std::move(r));
         if (!p) return std::unexpected(p.error());
         return p->JSON200->size();
       }},
      {"record", 1000, [&](size_t n) { return R"({"mutableId":"m","metadata":{)" + metadata(n) + "}}"; },
       [](http::Response r) -> base::Result<size_t> {
         auto p = ParseGetMutableRecordResponse(std::move(r));
         if (!p) return std::unexpected(p.error());
         // For the record the bound applies to the metadata map: 1000 entries pass although the
         // object around them has two members of its own.
         return p->JSON200->Metadata->size();
       }},
  };
  for (const auto& c : cases) {
    auto at = c.parse(answer(c.body(c.bound)));
    ASSERT_TRUE(at) << c.name << ": " << at.error().text();
    EXPECT_EQ(*at, c.bound) << c.name;
    // One entry past the limit fails the whole call: 10000 batch entries decode, 10001 give an
    // error and no shortened list.
    auto past = c.parse(answer(c.body(c.bound + 1)));
    ASSERT_FALSE(past) << c.name;
    EXPECT_EQ(past.error().text(), "json: more than " + std::to_string(c.bound) + " entries in one answer") << c.name;
  }
}

TEST_F(PlatformClient, CancellationReachesTheSender) {
  auto [c, cancel] = base::withCancel(ctx);
  cancel();
  auto r = client->GetEventWithResponse(c, "e", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));

  // An answer that is held back: the call ends at the context's deadline, not the answer's.
  fake.script("GET", "/v1/events/slow", fakes::CannedAnswer{200, "application/json", "{}", {}, std::chrono::seconds(30)});
  // The 200 ms deadline lies far below the 30 s delay. The 10 s limit at the end leaves room for a
  // slow machine and still shows that the delay was not waited out.
  auto [t, tcancel] = base::withTimeout(ctx, std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  r = client->GetEventWithResponse(t, "slow", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The fake keeps records and enforces what the agent relies on.
TEST_F(PlatformClient, FakeKeepsMutableRecordsWithPreviousHashChecksAndTransactionalBatches) {
  MutableRecord rec;
  rec.MutableId = "m1";
  rec.EncryptedCid = "c1";
  rec.EncryptedBlockKey = "k1";
  rec.HashCid = "h1";
  rec.Size = 10;
  // The first create gives 201; the same record again gives 409, since m1 now exists.
  auto created = client->CreateMutableRecordWithResponse(ctx, {}, rec);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->StatusCode(), 201);
  auto again = client->CreateMutableRecordWithResponse(ctx, {}, rec);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->JSON409);

  UpdateMutableRecord up;
  up.EncryptedCid = "c2";
  up.EncryptedBlockKey = "k2";
  up.HashCid = "h2";
  up.Size = 11;
  // An update must name the hash now stored. m1 holds h1, so "wrong" gives 409 and leaves the
  // record alone; the next call names h1, succeeds and moves it to h2.
  up.PreviousHashCid = "wrong";
  auto conflict = client->UpdateMutableRecordWithResponse(ctx, "m1", {}, up);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->StatusCode(), 409);
  EXPECT_FALSE(conflict->JSON200);
  up.PreviousHashCid = "h1";
  auto replaced = client->UpdateMutableRecordWithResponse(ctx, "m1", {}, up);
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(replaced->JSON200);
  EXPECT_EQ(replaced->JSON200->MutableId, "m1");
  EXPECT_EQ(replaced->JSON200->HashCid, "h2");

  BatchMutableRecordsParams tx;
  tx.IsTransactional = true;
  tx.IncludeMetadata = true;
  BatchMutableRecordRequestBody create;
  create.MutableId = "m2";
  create.EncryptedCid = "c";
  create.EncryptedBlockKey = "k";
  create.Size = "3";
  BatchMutableRecordRequestBody stale;
  stale.MutableId = "m1";
  // m1 moved to h2 above, so h1 no longer matches and this entry conflicts.
  stale.PreviousHashCid = "h1";
  // The valid create stands before the stale update, so a fake that applied entries one by one
  // would leave m2 behind.
  auto refused = client->BatchMutableRecordsWithResponse(ctx, tx, {{create, "POST"}, {stale, "PUT"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StatusCode(), 409);
  EXPECT_FALSE(fake.record("m2"));  // nothing of a refused batch is applied

  // Makes the next batch with m2 fail although its entry is valid. It works once: the same batch
  // succeeds on the second try.
  fake.injectConflict("m2");
  refused = client->BatchMutableRecordsWithResponse(ctx, tx, {{create, "POST"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StatusCode(), 409);
  auto ok = client->BatchMutableRecordsWithResponse(ctx, tx, {{create, "POST"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->StatusCode(), 200);
  BatchMutableRecordRequestBody read;
  read.MutableId = "m2";
  auto got = client->BatchMutableRecordsWithResponse(ctx, tx, {{read, "GET"}});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->JSON200);
  ASSERT_EQ(got->JSON200->size(), 1u);
  EXPECT_EQ((*got->JSON200)[0].Code, 200);
  EXPECT_EQ((*got->JSON200)[0].Body->Size, "3");

  // The client sends all 101 entries; it is the fake that answers 400.
  std::vector<BatchMutableRecord> tooMany(101, BatchMutableRecord{read, "GET"});
  auto big = client->BatchMutableRecordsWithResponse(ctx, tx, tooMany);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->JSON400);

  // The fake serves volumes from the mutable records, so m1 is readable as a volume with the cid
  // c2 from the update.
  auto volume = client->GetVolumeWithResponse(ctx, "m1", {});
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->JSON200);
  EXPECT_EQ(volume->JSON200->EncryptedCid, "c2");

  http::CurlDoer doer;
  // The health path lies outside /v1, so the request goes through a plain CurlDoer instead of the
  // client.
  auto health = doer.Do(ctx, http::Request{"GET", "http://127.0.0.1:" + std::to_string(fake.port()) + "/actuator/health", {}, {}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"status":"UP"})");
}

}  // namespace
}  // namespace tolm::tolmplatformv1
