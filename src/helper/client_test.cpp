/*
 * Drives the generated-style helper client against an in-process fake and checks both the requests
 * it sends and the answers it decodes. The fixture starts the fake and builds the client on its
 * origin before each test. One test runs the shared table of operation cases; the other walks
 * through block and chunk calls in sequence, reading fake.last() right after a call to inspect the
 * request just made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/helper/api.h"
#include "src/helper/api_testing.h"
#include "tests/fakes/helper/helper.h"
#include "tests/fakes/service/operation_checks.h"

namespace tolm::helper {
namespace {

class HelperClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    // The helper's base URL is an origin without a trailing "/".
    std::string origin = fake.baseUrl();
    // Drops the trailing "/" of the fake's URL; operation paths start with their own.
    origin.pop_back();
    auto c = NewClientWithResponses(origin);
    ASSERT_TRUE(c);
    client.emplace(std::move(*c));
  }
  fakes::FakeHelper fake;
  // Optional because the client can only be built once the fake has started and its address is
  // known.
  std::optional<ClientWithResponses> client;
  base::Context ctx = base::Context::background();
};

TEST_F(HelperClient, EveryOperationSendsItsRequestAndDecodesItsAnswers) {
  // Pins the table's size, so a case added or lost has to be acknowledged here.
  ASSERT_EQ(testing::operationCases().size(), 5u);
  for (const auto& c : testing::operationCases()) fakes::checkOperationCase(c, *client, fake, "");
}

TEST_F(HelperClient, StoresAndFetchesBlocksAndChunks) {
  PostP2pStorageBlockParams block;
  block.BlockType = "FILE_CHUNK";
  block.MPTR = "";
  auto posted = client->PostP2pStorageBlockWithBodyWithResponse(ctx, block, "application/octet-stream", "block-bytes");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->StatusCode(), 201);
  ASSERT_TRUE(posted->JSON201);
  // "block-bytes" is 11 characters long.
  EXPECT_EQ(posted->JSON201->Size, 11);
  EXPECT_EQ(fake.last()->target, "/p2p/storage/block?blockType=FILE_CHUNK");
  EXPECT_EQ(fake.last()->headerValues("Mptr"), std::vector<std::string>{""});
  // HashCID was left unset, so its header is absent altogether, unlike the header for MPTR, which
  // was set.
  EXPECT_FALSE(fake.last()->header.has("Hashcid"));

  // Uses the cid from the first answer, so the fetch depends on the post having stored the block.
  auto fetched = client->GetP2pStorageBlockBlockCidWithResponse(ctx, *posted->JSON201->Cid, {});
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->StatusCode(), 200);
  EXPECT_EQ(fetched->Body, "block-bytes");
  EXPECT_FALSE(fetched->JSONDefault);

  ASSERT_TRUE(client->PostP2pStorageBlockWithBodyWithResponse(ctx, {}, "application/octet-stream", "x"));
  // Default parameters leave out the query string entirely.
  EXPECT_EQ(fake.last()->target, "/p2p/storage/block");

  fake.setMaxChunkBytes(4);
  PostP2pStorageChunkParams chunk;
  chunk.XTraceId = "t#3";
  chunk.HashCID = "h";
  // Five bytes against a limit of four. The call itself succeeds: an HTTP error status arrives as
  // a decoded answer, here JSON413.
  auto tooBig = client->PostP2pStorageChunkWithBodyWithResponse(ctx, chunk, "application/octet-stream", "12345");
  ASSERT_TRUE(tooBig);
  ASSERT_TRUE(tooBig->JSON413);
  EXPECT_EQ(fake.last()->headerValues("X-Trace-Id"), std::vector<std::string>{"t#3"});
  EXPECT_EQ(fake.last()->headerValues("Hashcid"), std::vector<std::string>{"h"});

  GetP2pStorageChunkChunkCidParams send;
  send.XTolmSendAPIKey = "key";
  send.XTolmSendID = "id";
  // The space and the slash must be escaped, as %20 and %2F, so that the cid stays a single path
  // segment.
  auto missing = client->GetP2pStorageChunkChunkCidWithResponse(ctx, "no such/cid", send);
  ASSERT_TRUE(missing);
  ASSERT_TRUE(missing->JSON404);
  EXPECT_EQ(fake.last()->rawPath, "/p2p/storage/chunk/no%20such%2Fcid");
  EXPECT_EQ(fake.last()->headerValues("X-Tolm-Send-Api-Key"), std::vector<std::string>{"key"});
  EXPECT_EQ(fake.last()->headerValues("X-Tolm-Send-Id"), std::vector<std::string>{"id"});

  auto options = client->OptionsP2pStorageChunkChunkCidWithResponse(ctx, "c", {});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->StatusCode(), 204);
  EXPECT_EQ(options->Body, "");

  // A fetch answered 200 with a JSON type must hold an Error, or the call fails.
  fake.script("GET", "*", fakes::CannedAnswer{200, "application/json", "[1]", {}});
  // "[1]" is well-formed JSON but an array, not an object, so decoding it as an Error fails
  // despite the status 200.
  EXPECT_FALSE(client->GetP2pStorageChunkChunkCidWithResponse(ctx, "c", {}));
}

}  // namespace
}  // namespace tolm::helper
