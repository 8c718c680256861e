/*
 * Exercises the generated-style client end to end against a fake HTTP server that the fixture
 * starts for each test. A test scripts an answer by method and path, makes a call through the
 * client, then checks two sides: the decoded result, and the request that the fake recorded last.
 * Table-driven tests walk the shared operation cases, while the others pin down path escaping,
 * query order, editor order, JSON decoding, cancellation and the exact bytes of record bodies.
 * Scripts must be in place before the call they answer, and the recorded request is read after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "src/api/tolmplatformv2/api.h"
#include "src/api/tolmplatformv2/api_testing.h"
#include "tests/fakes/platformv2/platformv2.h"
#include "tests/fakes/service/operation_checks.h"

namespace tolm::tolmplatformv2 {
namespace {

using ::testing::HasSubstr;

// The fake is declared before the client, so it is destroyed after it and outlives the client that
// talks to it.
class PlatformV2Client : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can dereference the client
  // without checking it first.
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    // The server has to be started first, because the client's base address is built from the
    // address the fake reports.
    auto c = NewClientWithResponses(fake.platformUrl() + "/v2");
    ASSERT_TRUE(c);
    client.emplace(std::move(*c));
  }
  // Scripts what the fake replies to one method and path; scripting the same pair again, as the
  // tests do, sets the answer for the next call.
  void answer(const std::string& method, const std::string& path, int status, std::string contentType,
              std::string body) {
    fake.script(method, path, fakes::CannedAnswer{status, std::move(contentType), std::move(body), {}});
  }
  fakes::FakePlatformV2 fake;
  std::optional<ClientWithResponses> client;
  base::Context ctx = base::Context::background();
};

// The operations whose success answer is a JSON array. They decode [] and refuse {}, while the
// remaining operations do the reverse.
const std::set<std::string> kListOperations = {"GetAccountPermissionBySfsUniqueIds", "GetIdentityAccountBySfsUniqueIds",
                                               "GetStorageWorkspaceVolumeBySfsUniqueIds",
                                               "GetKeyStoreRecordsByAccountID"};

// The per-operation checks live in a shared helper; this test supplies the table, the client and
// the /v2 prefix that paths carry on the wire.
TEST_F(PlatformV2Client, EveryOperationSendsItsRequestAndDecodesItsAnswers) {
  // The count guards the table itself: a case dropped by accident would otherwise make the loop
  // pass with less covered.
  ASSERT_EQ(testing::operationCases().size(), 31u);
  for (const auto& c : testing::operationCases()) fakes::checkOperationCase(c, *client, fake, "/v2");
}

// The success answer's null and [] forms, the raw-body form's decoding, and statuses that the
// operation does not document.
TEST_F(PlatformV2Client, SuccessAnswersNullAndEmptyListsAndUndocumentedStatuses) {
  for (const auto& c : testing::operationCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = "/v2" + c.path;
    ASSERT_FALSE(c.answers.empty());
    // The table puts the success answer first, so its status tells a creating operation (201) from
    // the others.
    const int success = c.answers.front().first;
    const bool creating = success == 201;
    // A case missing one of its documented answers is caught here, before the statuses below are
    // tried.
    EXPECT_EQ(c.answers.size(), creating ? 3u : 4u);
    const bool list = kListOperations.count(c.name) > 0;

    // A JSON null decodes for lists and records alike: the call succeeds and the success member is
    // still set, with its status reported in member.
    answer(c.method, path, success, "application/json", "null");
    auto r = c.callEmpty(*client, ctx);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->member, success);

    // An empty array fits a list answer but is the wrong type for a record, so the whole call
    // fails there.
    answer(c.method, path, success, "application/json", "[]");
    r = c.callEmpty(*client, ctx);
    if (list) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->member, success);
    } else {
      // The status was a success, yet the call still yields an error, because the body could not
      // be decoded.
      EXPECT_FALSE(r);
    }
    // The mirror of the previous step: an empty object is a valid record with all members missing,
    // but no list.
    answer(c.method, path, success, "application/json", "{}");
    r = c.callEmpty(*client, ctx);
    EXPECT_EQ(r.has_value(), !list);

    // Present just for operations that have a raw-body form. The charset parameter in the content
    // type must not stop the answer from being decoded as JSON.
    if (c.callWithBody) {
      answer(c.method, path, success, "application/json; charset=utf-8", c.answers.front().second);
      auto raw = c.callWithBody(*client, ctx, "{}");
      ASSERT_TRUE(raw) << raw.error().text();
      EXPECT_EQ(raw->member, success);
    }

    // Creating operations know 201, 400 and 409 only; the others 200, 400, 404 and 500.
    for (int status : creating ? std::vector<int>{200, 404, 500} : std::vector<int>{201, 409}) {
      SCOPED_TRACE(status);
      answer(c.method, path, status, "application/json", R"({"code":1,"message":"m"})");
      r = c.callEmpty(*client, ctx);
      ASSERT_TRUE(r) << r.error().text();
      // An undocumented status is no error: the caller gets the status and the raw body, while
      // member stays 0 because no typed answer was filled in.
      EXPECT_EQ(r->statusCode, status);
      EXPECT_EQ(r->member, 0);
      EXPECT_EQ(r->body, R"({"code":1,"message":"m"})");
    }
  }
}

// A slash is added when it is missing and not doubled when it is there, so relative operation
// paths can be joined to the address. The empty address becomes a lone slash.
TEST(PlatformV2ClientConstruction, BaseAddressGetsOneTrailingSlash) {
  struct Case { std::string in, want; };
  for (const auto& c : {Case{"http://h/v2", "http://h/v2/"}, Case{"http://h/v2/", "http://h/v2/"}, Case{"", "/"}}) {
    auto client = NewClient(c.in);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server, c.want);
  }
  // A client option may refuse; construction then fails with the option's own error text and
  // yields no client.
  auto refused = NewClientWithResponses("http://h/", {[](openapi::ClientCore&) -> base::Result<void> {
                                                        return base::fail("no");
                                                      }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no");
}

// Ids are percent-encoded as a single path segment, so "a/b c" travels as a%2Fb%20c and cannot add
// a level to the path. An empty id leaves the path ending in a slash.
TEST_F(PlatformV2Client, PathsKeepTheServerPathAndIdsStayOneSegment) {
  struct Case {
    std::function<void()> call;
    std::string rawPath;
  };
  // The results are discarded, since no answers are scripted here and just the path of the request
  // that went out matters.
  const Case cases[] = {
      {[&] { (void)client->GetAccountWithResponse(ctx, "abc", {}); }, "/v2/account/abc"},
      {[&] { (void)client->GetAccountWithResponse(ctx, "a/b c", {}); }, "/v2/account/a%2Fb%20c"},
      {[&] { (void)client->GetAccountWithResponse(ctx, "", {}); }, "/v2/account/"},
      {[&] { (void)client->GetVolumeWithResponse(ctx, "v/1", {}); }, "/v2/volume/v%2F1"},
      {[&] { (void)client->GetVolumeWithResponse(ctx, "", {}); }, "/v2/volume/"},
      {[&] { (void)client->GetKeyStoreRecordsByAccountIDWithResponse(ctx, "acc", {}); }, "/v2/keyStore/accountID/acc"},
      {[&] { (void)client->UpdateStorageWorkspaceVolumeWithResponse(ctx, "pk", {}, {}); }, "/v2/storageWorkspaceVolume/pk"},
      // Dot segments are ids like any other: they never climb out of their segment.
      {[&] { (void)client->GetAccountWithResponse(ctx, "..", {}); }, "/v2/account/%2E%2E"},
      {[&] { (void)client->GetAccountWithResponse(ctx, ".", {}); }, "/v2/account/%2E"},
      {[&] { (void)client->GetAccountWithResponse(ctx, "...", {}); }, "/v2/account/..."},
      {[&] { (void)client->UpdateKeyStoreRecordWithResponse(ctx, "..", {}, {}); }, "/v2/keyStore/%2E%2E"},
      {[&] { (void)client->GetKeyStoreRecordsByAccountIDWithResponse(ctx, "..", {}); }, "/v2/keyStore/accountID/%2E%2E"},
      {[&] { (void)client->GetVolumeWithResponse(ctx, ".", {}); }, "/v2/volume/%2E"},
  };
  for (const auto& c : cases) {
    // Without clearing, a call that sent nothing would be compared with the request of the
    // previous case.
    fake.clearReceived();
    c.call();
    ASSERT_TRUE(fake.last()) << c.rawPath;
    // The raw path is compared, because a decoded one would show %2F and a real slash as the same
    // thing.
    EXPECT_EQ(fake.last()->rawPath, c.rawPath);
  }
}

// Parameters come out in byte order of their names, so capitals precede small letters:
// AccountPermissionID, IdentityID, then namespace. Spaces become + here, unlike the %20 used in
// paths.
TEST_F(PlatformV2Client, LookUpQueriesAreSortedWithTheirOwnCapitals) {
  GetIdentityAccountBySfsUniqueIdsParams ia;
  ia.IdentityId = "id 7";
  ia.Namespace = "ns1";
  GetAccountPermissionBySfsUniqueIdsParams ap;
  ap.Namespace = "ns";
  ap.IdentityID = "i";
  ap.AccountPermissionID = "a";
  GetStorageWorkspaceVolumeBySfsUniqueIdsParams swv;
  swv.WorkspaceID = "ws 1";
  swv.Namespace = "ns1";
  GetStorageWorkspaceVolumeBySfsUniqueIdsParams swvAll;
  swvAll.WorkspaceID = "ws1";
  swvAll.VolumeID = "vol1";
  swvAll.Namespace = "ns1";
  GetStorageWorkspaceVolumeBySfsUniqueIdsParams swvEmptyVolume;
  // Set to empty is not the same as unset: this one is sent as "volumeID=", whereas an unset
  // volume id is left out of the query. The namespace is sent even when empty.
  swvEmptyVolume.VolumeID = "";
  GetKeyStoreRecordsByAccountIDParams typed;
  typed.Type = "rsa & co";
  // Here the target is path and query together, exactly as sent, so the order and the escaping are
  // both checked.
  struct Case {
    std::function<void()> call;
    std::string target;
  };
  const Case cases[] = {
      {[&] { (void)client->GetIdentityAccountBySfsUniqueIdsWithResponse(ctx, ia); },
       "/v2/identityAccount?identityId=id+7&namespace=ns1"},
      {[&] { (void)client->GetAccountPermissionBySfsUniqueIdsWithResponse(ctx, ap); },
       "/v2/accountPermission?AccountPermissionID=a&IdentityID=i&namespace=ns"},
      {[&] { (void)client->GetAccountPermissionBySfsUniqueIdsWithResponse(ctx, {}); }, "/v2/accountPermission?namespace="},
      {[&] { (void)client->GetIdentityAccountBySfsUniqueIdsWithResponse(ctx, {}); }, "/v2/identityAccount?namespace="},
      {[&] { (void)client->GetStorageWorkspaceVolumeBySfsUniqueIdsWithResponse(ctx, swv); },
       "/v2/storageWorkspaceVolume?namespace=ns1&workspaceID=ws+1"},
      {[&] { (void)client->GetStorageWorkspaceVolumeBySfsUniqueIdsWithResponse(ctx, swvAll); },
       "/v2/storageWorkspaceVolume?namespace=ns1&volumeID=vol1&workspaceID=ws1"},
      {[&] { (void)client->GetStorageWorkspaceVolumeBySfsUniqueIdsWithResponse(ctx, swvEmptyVolume); },
       "/v2/storageWorkspaceVolume?namespace=&volumeID="},
      {[&] { (void)client->GetKeyStoreRecordsByAccountIDWithResponse(ctx, "a", {}); }, "/v2/keyStore/accountID/a"},
      {[&] { (void)client->GetKeyStoreRecordsByAccountIDWithResponse(ctx, "a", typed); },
       "/v2/keyStore/accountID/a?type=rsa+%26+co"},
  };
  for (const auto& c : cases) {
    c.call();
    ASSERT_TRUE(fake.last());
    EXPECT_EQ(fake.last()->target, c.target);
    EXPECT_EQ(fake.last()->method, "GET");
  }
}

// The header can come from three places, applied in this order: the parameters, the client's
// editors, then the editors of the single call. The last one to set it wins.
TEST_F(PlatformV2Client, TraceHeaderFromTheParametersIsReplacedByEditors) {
  auto traceEditor = [](std::string value) {
    // The value is captured by copy, since the editor runs long after the function that made it
    // has returned.
    return [value](const base::Context&, http::Request& r) -> base::Result<void> {
      // Setting replaces the values already there, which is why the checks below expect a list of
      // exactly one value.
      r.header.set("X-Trace-Id", value);
      return base::ok();
    };
  };
  GetMutableRecordParams p;
  ASSERT_TRUE(client->GetMutableRecordWithResponse(ctx, "m", p));
  // With the parameter unset the header is missing altogether, not sent empty.
  EXPECT_FALSE(fake.last()->header.has("X-Trace-Id"));
  p.XTraceId = "from-params";
  ASSERT_TRUE(client->GetMutableRecordWithResponse(ctx, "m", p));
  EXPECT_EQ(fake.last()->headerValues("X-Trace-Id"), std::vector<std::string>{"from-params"});

  auto edited = NewClientWithResponses(fake.v2BaseUrl(), {WithRequestEditorFn(traceEditor("from-client"))});
  ASSERT_TRUE(edited);
  ASSERT_TRUE(edited->GetMutableRecordWithResponse(ctx, "m", p));
  EXPECT_EQ(fake.last()->headerValues("X-Trace-Id"), std::vector<std::string>{"from-client"});
  // Both editors run on this call; the value from the call survives because its editor comes after
  // the client's.
  ASSERT_TRUE(edited->GetMutableRecordWithResponse(ctx, "m", p, {traceEditor("from-call")}));
  EXPECT_EQ(fake.last()->headerValues("X-Trace-Id"), std::vector<std::string>{"from-call"});
}

// An editor's error ends the call at once: it is handed to the caller unchanged, later editors do
// not run and no request leaves the client.
TEST_F(PlatformV2Client, AFailingClientEditorStopsTheCallBeforeAnythingIsSent) {
  bool callEditorRan = false;
  auto c = NewClientWithResponses(fake.v2BaseUrl(), {WithRequestEditorFn([](const base::Context&, http::Request&) {
                                                       return base::fail("client editor says no");
                                                     })});
  ASSERT_TRUE(c);
  // Emptied so that the final check on received requests speaks of this call alone.
  fake.clearReceived();
  auto r = c->CreateVolumeWithResponse(ctx, {}, Volume{}, {[&](const base::Context&, http::Request&) -> base::Result<void> {
                                         // Reached just if the failing client editor did not stop
                                         // the chain; the flag makes that visible.
                                         callEditorRan = true;
                                         return base::ok();
                                       }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "client editor says no");
  EXPECT_FALSE(callEditorRan);
  EXPECT_TRUE(fake.received().empty());
}

// Also checks which typed member an answer fills: that takes both a documented status and a JSON
// content type, and Body keeps the text either way.
TEST_F(PlatformV2Client, RawBodiesGoOutUnchangedAndReadLikeTheRecordForm) {
  answer("POST", "/v2/permissionRecord", 409, "application/json", R"({"code":409,"message":"exists"})");
  // The bytes are not JSON and include a control character, which shows that the raw form neither
  // parses nor re-encodes what it is given.
  auto r = client->CreatePermissionRecordWithBodyWithResponse(ctx, {}, "text/plain", "any bytes\n\x01");
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.last()->body, "any bytes\n\x01");
  EXPECT_EQ(fake.last()->headerValues("Content-Type"), std::vector<std::string>{"text/plain"});
  ASSERT_TRUE(r->JSON409);
  EXPECT_EQ(r->JSON409->Message, "exists");

  // An update does not document 409, so the answer is reachable through the status and Body,
  // though it is well-formed JSON.
  answer("PUT", "/v2/mutableRecord/m", 409, "application/json", R"({"code":409,"message":"stale"})");
  auto u = client->UpdateMutableRecordWithResponse(ctx, "m", {}, MutableRecord{});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->StatusCode(), 409);
  EXPECT_FALSE(u->JSON200);
  EXPECT_EQ(u->Body, R"({"code":409,"message":"stale"})");

  // Here the status is documented but the content type is plain text, so no typed member is filled
  // and decoding is not attempted.
  answer("GET", "/v2/account/x", 404, "text/plain", "no such account");
  auto g = client->GetAccountWithResponse(ctx, "x", {});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->StatusCode(), 404);
  EXPECT_EQ(g->Status(), "404 Not Found");
  EXPECT_FALSE(g->JSON404);
  EXPECT_EQ(g->Body, "no such account");

  // A response that no call has filled must still be readable, giving status 0 and an empty status
  // text.
  GetVolumeResponse none;
  EXPECT_EQ(none.StatusCode(), 0);
  EXPECT_EQ(none.Status(), "");
}

// Member names match exactly or, failing that, without regard to case, at the top level and in
// nested objects; unknown members are skipped, whatever their type.
TEST_F(PlatformV2Client, DecodingMatchesNamesExactlyThenIgnoringCase) {
  answer("GET", "/v2/permissionRecord/p", 200, "application/json",
         R"({"READKEYID":"folded","readKeyID":"exact","EncryptedPayload":"","payload":{"READKEYID":"r"},)"
         R"("publicUpdateKey":{"ID":"i","Key":"k","other":1},"expireSequenceNumber":-5,"unknown":[1,2]})");
  auto r = client->GetPermissionRecordWithResponse(ctx, "p", {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->JSON200);
  const PermissionRecord& p = *r->JSON200;
  EXPECT_EQ(p.ReadKeyID, "exact");  // the later member wins
  // An empty text in the answer is a present value, distinct from the absent one checked further
  // down.
  EXPECT_EQ(p.EncryptedPayload, std::optional<std::string>(""));
  EXPECT_EQ(p.Payload.ReadKeyID, std::optional<std::string>("r"));
  EXPECT_EQ(p.PublicUpdateKey.Id, std::optional<std::string>("i"));
  EXPECT_EQ(p.PublicUpdateKey.Key, std::optional<std::string>("k"));
  EXPECT_FALSE(p.PublicUpdateKey.Format);
  EXPECT_EQ(p.ExpireSequenceNumber, -5);
  // No sfsUniqueIDs in the answer: every id absent.
  EXPECT_FALSE(p.SfsUniqueIDs.AccountID);
  EXPECT_FALSE(p.SfsUniqueIDs.PermissionRecordID);
  EXPECT_EQ(p.EncryptedNewKeys, "");

  // For an optional member, null reads the same as leaving the member out.
  answer("GET", "/v2/permissionRecord/q", 200, "application/json", R"({"encryptedPayload":null})");
  r = client->GetPermissionRecordWithResponse(ctx, "q", {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->JSON200->EncryptedPayload);

  // A member of the wrong type fails the whole answer, with the decoder's text.
  answer("GET", "/v2/volume/v", 200, "application/json", R"({"expireSequenceNumber":"7"})");
  auto v = client->GetVolumeWithResponse(ctx, "v", {});
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), HasSubstr("cannot unmarshal string"));
  // One more than the largest 32-bit value, 2147483647. The number is refused rather than wrapped
  // or cut.
  answer("GET", "/v2/volume/v", 200, "application/json", R"({"expireSequenceNumber":2147483648})");
  EXPECT_FALSE(client->GetVolumeWithResponse(ctx, "v", {}));

  answer("GET", "/v2/volume/n", 200, "application/json", "null");
  v = client->GetVolumeWithResponse(ctx, "n", {});
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->JSON200);
  // A null body gives a record that encodes just like a default one, so callers see an empty
  // Volume and not a missing answer.
  EXPECT_EQ(*openapi::encodeJson(*v->JSON200), *openapi::encodeJson(Volume{}));
}

TEST_F(PlatformV2Client, CancellationAndDeadlinesReachTheSender) {
  auto [c, cancel] = base::withCancel(ctx);
  // Cancelled before the call starts, so the error must come from the context and not from an
  // answer.
  cancel();
  auto r = client->GetIdentityWithResponse(c, "i", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));

  // The reply is held back for 30 seconds against a deadline of 200 milliseconds, so the deadline
  // has to be what ends the call.
  fake.script("GET", "/v2/identity/slow", fakes::CannedAnswer{200, "application/json", "{}", {}, std::chrono::seconds(30)});
  auto [t, tcancel] = base::withTimeout(ctx, std::chrono::milliseconds(200));
  r = client->GetIdentityWithResponse(t, "slow", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
}

// ---- record bodies ----

TEST(PlatformV2Records, PublicKeysAndMutablePayloadsKeepTheirFixedOrder) {
  // The members are set with the key before the id; the expected text still has the id first,
  // because the order belongs to the type. Unset members are left out.
  PublicKey onlyKeyAndId;
  onlyKeyAndId.Key = "k";
  onlyKeyAndId.Id = "i";
  // The slash, plus and equals signs of Base64 text must pass through unescaped.
  PublicKey full{"1220ab", "SHA256withRSA", "RSA", "LS0t+/="};
  MutableRecordPayload payload;
  payload.OwningAccountID = "acc";
  payload.Version = "v1";
  payload.ReplicationType = "FULL";
  payload.HashCID = "h<&>";
  struct Case {
    base::Result<std::string> got;
    std::string want;
  };
  const Case cases[] = {
      {openapi::encodeJson(onlyKeyAndId), R"({"id":"i","key":"k"})"},
      {openapi::encodeJson(PublicKey{}), "{}"},
      {openapi::encodeJson(full), R"({"id":"1220ab","format":"SHA256withRSA","algorithm":"RSA","key":"LS0t+/="})"},
      {openapi::encodeJson(payload),
       R"({"hashCID":"h\u003c\u0026\u003e","replicationType":"FULL","version":"v1","owningAccountID":"acc"})"},
      {openapi::encodeJson(MutableRecordPayload{}), "{}"},
  };
  for (const auto& c : cases) {
    // Encoding gives a result, so success is checked before its text is compared.
    ASSERT_TRUE(c.got);
    EXPECT_EQ(*c.got, c.want);
  }
}

// Compares whole request bodies as text, because member order and the presence of empty members
// are part of what is promised. Plain members appear even when empty or zero; optional ones appear
// once they are set.
TEST_F(PlatformV2Client, RecordBodiesFollowThePresenceRules) {
  MutableRecord m;
  m.EncryptedNewKeys = "nk";
  m.ExpireSequenceNumber = -1;
  // Too large for 32 bits, so it shows that the time is carried in a wider integer and printed
  // without an exponent.
  m.ExpireTime = 1700000000000;
  m.Payload.OwningAccountID = "acc";
  m.Payload.HashCID = "h";
  m.PublicDeleteKey = PublicKey{"d", "f", "a", "k"};
  m.PublicUpdateKey.Key = "u";
  m.SfsUniqueIDs.MID = "mid";
  m.UpdateSequenceNumber = 2147483647;
  m.Version = "1";
  // These two differ just in whether encryptedPayload is set: left unset it is missing from the
  // body, set to the empty text it is written as "".
  PermissionRecord absentPayload;
  PermissionRecord emptyPayload;
  emptyPayload.EncryptedPayload = "";
  Account account;
  IdentityAccount identityAccount;
  // Setting the empty text makes the member appear in the expected body. The storage workspace
  // volume below leaves its own unset, and its body has no encryptedNewKeys.
  identityAccount.EncryptedNewKeys = "";
  struct Case {
    std::function<void()> call;
    std::string body;
  };
  // The closing members of a record left at its defaults, shared by the bodies below that set none
  // of them.
  const std::string tail = R"("readKeyID":"","sfsPrimaryKey":"","sfsUniqueIDs":{},"updateSequenceNumber":0,)"
                           R"("updateSignature":"","version":""})";
  const Case cases[] = {
      {[&] { (void)client->CreateMutableRecordWithResponse(ctx, {}, m); },
       R"({"encryptedNewKeys":"nk","encryptedPayload":"","expireSequenceNumber":-1,"expireSignature":"",)"
       R"("expireTime":1700000000000,"payload":{"hashCID":"h","owningAccountID":"acc"},)"
       R"("publicDeleteKey":{"id":"d","format":"f","algorithm":"a","key":"k"},"publicUpdateKey":{"key":"u"},)"
       R"("readKeyID":"","sfsPrimaryKey":"","sfsUniqueIDs":{"mID":"mid"},"updateSequenceNumber":2147483647,)"
       R"("updateSignature":"","version":"1"})"},
      {[&] { (void)client->CreatePermissionRecordWithResponse(ctx, {}, absentPayload); },
       R"({"encryptedNewKeys":"","expireSequenceNumber":0,"expireSignature":"","expireTime":0,"payload":{},)"
       R"("publicDeleteKey":{},"publicUpdateKey":{},)" + tail},
      {[&] { (void)client->UpdatePermissionRecordWithResponse(ctx, "p", {}, emptyPayload); },
       R"({"encryptedNewKeys":"","encryptedPayload":"","expireSequenceNumber":0,"expireSignature":"","expireTime":0,)"
       R"("payload":{},"publicDeleteKey":{},"publicUpdateKey":{},)" + tail},
      {[&] { (void)client->CreateAccountWithResponse(ctx, {}, account); },
       R"({"encryptedNewKeys":"","encryptedPayload":"","expireSequenceNumber":0,"expireSignature":"","expireTime":0,)"
       R"("payload":{},"publicDeleteKey":{},"publicUpdateKey":{},)" + tail},
      {[&] { (void)client->CreateVolumeWithResponse(ctx, {}, Volume{}); },
       R"({"encryptedNewKeys":"","encryptedPayload":"","expireSequenceNumber":0,"expireSignature":"","expireTime":0,)"
       R"("publicDeleteKey":{},"publicUpdateKey":{},)" + tail},
      {[&] { (void)client->CreateIdentityAccountWithResponse(ctx, {}, identityAccount); },
       R"({"encryptedNewKeys":"","encryptedPayload":"","expireSequenceNumber":0,"expireSignature":"","expireTime":0,)"
       R"("publicDeleteKey":{},"publicUpdateKey":{},)" + tail},
      {[&] { (void)client->CreateStorageWorkspaceVolumeWithResponse(ctx, {}, StorageWorkspaceVolume{}); },
       R"({"encryptedPayload":"","expireSequenceNumber":0,"expireSignature":"","expireTime":0,)"
       R"("publicDeleteKey":{},"publicUpdateKey":{},)" + tail},
  };
  for (const auto& c : cases) {
    c.call();
    ASSERT_TRUE(fake.last());
    EXPECT_EQ(fake.last()->body, c.body);
    // The record forms choose the content type themselves, and it must be sent once.
    EXPECT_EQ(fake.last()->headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  }
}

}  // namespace
}  // namespace tolm::tolmplatformv2
