/*
 * Drives the fake over real HTTP on the loopback address and checks status codes and bodies.
 * Records get in either through requests, which run the signature checks, or through putStored,
 * which does not. The cases cover storage by primary key, the list look-ups and the refusal of
 * badly signed records.
 */
#include "tests/fakes/platformv2/platformv2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/client/client.h"

namespace tolm::fakes {
namespace {

using json = nlohmann::json;

// GoogleTest builds a new fixture for each test, so every test starts its own server with an empty
// store.
class FakeV2 : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that is not up.
  void SetUp() override { ASSERT_TRUE(fake.start()); }
  http::Response send(std::string method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    http::Request r{std::move(method), fake.platformUrl() + path, {}, std::move(body)};
    if (r.body) r.header.set("Content-Type", "application/json");
    // If the call itself fails, the test is marked failed and an empty response is returned, so
    // callers can read the result without checking it.
    auto rsp = http::defaultDoer()->Do(base::Context::background(), r);
    EXPECT_TRUE(rsp);
    return rsp.value_or(http::Response{});
  }
  FakePlatformV2 fake;
};

TEST_F(FakeV2, KeepsRecordsByPrimaryKey) {
  // "account" is not a signed kind, so this body is accepted without keys or signatures.
  const std::string account = R"({"sfsPrimaryKey":"pk1","sfsUniqueIDs":{"accountID":"a1"},"version":"1"})";
  EXPECT_EQ(send("POST", "/v2/account", account).statusCode, 201);
  EXPECT_EQ(send("POST", "/v2/account", account).statusCode, 409);
  EXPECT_EQ(send("POST", "/v2/account", R"({"version":"1"})").statusCode, 400);
  EXPECT_EQ(send("POST", "/v2/account", "[1]").statusCode, 400);
  auto read = send("GET", "/v2/account/pk1");
  EXPECT_EQ(read.statusCode, 200);
  EXPECT_EQ(json::parse(read.body)["sfsUniqueIDs"]["accountID"], "a1");
  EXPECT_EQ(send("GET", "/v2/account/nope").statusCode, 404);
  // The body's key agrees with the path, so the 404 can only come from the record being unknown.
  EXPECT_EQ(send("PUT", "/v2/account/nope", R"({"sfsPrimaryKey":"nope"})").statusCode, 404);
  EXPECT_EQ(send("PUT", "/v2/account/pk1", R"({"sfsPrimaryKey":"other"})").statusCode, 400);
  EXPECT_EQ(send("PUT", "/v2/account/pk1", R"({"sfsPrimaryKey":"pk1","version":"2"})").statusCode, 200);
  // Reads the store directly, showing that the last PUT was kept and not just echoed.
  EXPECT_EQ(fake.stored("account", "pk1")->value("version", ""), "2");

  // The version 1 fake and the health endpoint stay on the same server.
  EXPECT_EQ(send("GET", "/actuator/health").body, R"({"status":"UP"})");
  EXPECT_EQ(send("GET", "/v1/mutablerecords/none").statusCode, 404);
}

TEST_F(FakeV2, LooksUpByUniqueIdsAndListsKeyStoresOfAnAccount) {
  // Seeded directly because the key store below has no signatures and a POST of it would answer
  // 400.
  fake.putStored("identityAccount", json::parse(R"({"sfsPrimaryKey":"1","sfsUniqueIDs":{"accountID":"a","identityID":"i"}})"));
  fake.putStored("identityAccount", json::parse(R"({"sfsPrimaryKey":"2","sfsUniqueIDs":{"accountID":"b","identityID":"i"}})"));
  fake.putStored("keyStore", json::parse(R"({"sfsPrimaryKey":"k","sfsUniqueIDs":{"accountID":"a","keyID":"x"}})"));
  EXPECT_EQ(json::parse(send("GET", "/v2/identityAccount?identityId=i&namespace=n").body).size(), 2u);
  // The empty namespace is enough here, while the next request, with none at all, is refused.
  EXPECT_EQ(json::parse(send("GET", "/v2/identityAccount?identityId=i&accountId=b&namespace=").body).size(), 1u);
  EXPECT_EQ(send("GET", "/v2/identityAccount?identityId=i").statusCode, 400);
  EXPECT_EQ(send("GET", "/v2/accountPermission?namespace=n").body, "[]");
  EXPECT_EQ(json::parse(send("GET", "/v2/keyStore/accountID/a").body).size(), 1u);
  // The look-up ignores "type"; the list is empty because account "b" has no key store.
  EXPECT_EQ(send("GET", "/v2/keyStore/accountID/b?type=t").body, "[]");
}

TEST_F(FakeV2, RefusesSignedKindsWhoseSignaturesDoNotVerify) {
  // Every field the messages need is present, so the refusal comes from the verification step: the
  // key text is base64 but far too short to hold a PEM key.
  const std::string volume = R"({"sfsPrimaryKey":"v","sfsUniqueIDs":{"volumeID":"v"},"version":"1",)"
                             R"("publicUpdateKey":{"id":"1","format":"f","algorithm":"RSA","key":"eA=="},)"
                             R"("publicDeleteKey":{"id":"1","format":"f","algorithm":"RSA","key":"eA=="}})";
  auto r = send("POST", "/v2/volume", volume);
  EXPECT_EQ(r.statusCode, 400);
  EXPECT_THAT(r.body, ::testing::HasSubstr("expire signature"));
  // Fails earlier than the volume: without unique ids no message can be built, so the error names
  // the missing id and not a signature.
  r = send("POST", "/v2/mutableRecord", R"({"sfsPrimaryKey":"m"})");
  EXPECT_EQ(r.statusCode, 400);
  EXPECT_THAT(r.body, ::testing::HasSubstr("sfsUniqueIDs.mID is missing"));
  // A refused create must leave nothing behind.
  EXPECT_FALSE(fake.stored("volume", "v"));
}

}  // namespace
}  // namespace tolm::fakes
