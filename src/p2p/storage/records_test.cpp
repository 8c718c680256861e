// Fixed vectors of the storage side's messages: the block records and the storage-request answer
// in MessagePack, the storage request in JSON, and the time texts.
#include "src/p2p/storage/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/hex.h"

namespace tolm::p2p::storage {
namespace {

using base::testing::hex;
using base::testing::unhex;
using namespace std::chrono_literals;

// The expected encoding of sampleDesc(). It is kept apart from the tests because the vectors of
// all the enclosing records embed these same bytes, so the two must be changed together.
const char kCidDescHex[] =
    "87a3436964a86261666b71616161a756657273696f6e01a453697a6505aa456e6372797074696f6e81a34b6579c4020102a454797065a553"
    "68617264a44d505452a26d31a748617368434944a26831";

// A descriptor with every field filled and the text fields all different, so that a field dropped,
// renamed or swapped with another changes the encoded bytes or breaks the comparison after
// decoding.
CidDesc sampleDesc() {
  CidDesc d;
  d.Cid = "bafkqaaa";
  d.Version = 1;
  d.Size = 5;
  d.Encryption.Key = {1, 2};
  d.Type = "Shard";
  d.MPTR = "m1";
  d.HashCID = "h1";
  return d;
}

// Checks both directions against bytes that do not come from the encoder. A pair of functions that
// agree with each other on a wrong format would pass a plain round trip but fails here.
TEST(BlockRecords, FixedVectors) {
  PinReqArgs pin{sampleDesc(), {'h', 'e', 'l', 'l', 'o'}};
  // The destination starts with a zero byte, so code that handled the binary peer id as
  // zero-terminated text would lose it.
  PinProxyArgs proxy{pin, {0x00, 0x25}};
  StoreArgs store{{sampleDesc()}};
  const std::string cidHex = kCidDescHex;
  // The vectors nest as the records do: the block record wraps the descriptor, and the proxy
  // record wraps the whole block record. A change in the descriptor's encoding therefore shows in
  // all four comparisons.
  const std::string pinHex = "82a743696444657363" + cidHex + "a5426c6f636bc40568656c6c6f";
  const std::string proxyHex = "82a3526571" + pinHex + "ab44657374696e6174696f6ec4020025";
  const std::string storeHex = "81ab436964446573634c69737491" + cidHex;

  EXPECT_EQ(hex(encodeRecord(sampleDesc())), cidHex);
  EXPECT_EQ(hex(encodeRecord(pin)), pinHex);
  EXPECT_EQ(hex(encodeRecord(proxy)), proxyHex);
  EXPECT_EQ(hex(encodeRecord(store)), storeHex);

  // A result that holds an error is unequal to any record, so a failed decode fails the comparison
  // without a separate check.
  EXPECT_EQ(decodeRecord<CidDesc>(unhex(cidHex)), sampleDesc());
  EXPECT_EQ(decodeRecord<PinReqArgs>(unhex(pinHex)), pin);
  EXPECT_EQ(decodeRecord<PinProxyArgs>(unhex(proxyHex)), proxy);
  EXPECT_EQ(decodeRecord<StoreArgs>(unhex(storeHex)), store);
}

TEST(BlockRecords, ReadersAreLenient) {
  // Keys in another order, bytes as str, nil fields, an unknown key.
  base::msgpack::Writer w;
  // The header must count exactly the pairs written below: Block, x, CidDesc and extra make 4.
  // With a smaller count decodeRecord would report trailing bytes, with a larger one the reader
  // would run out of input.
  w.mapHeader(4);
  w.str("Block");
  w.str("hello");
  // The unknown key holds an array, so the reader has to skip the value as a whole. Skipping just
  // the array's header would make the integer 1 look like the next key.
  w.str("x");
  w.arrayHeader(2);
  w.integer(1);
  w.integer(2);
  w.str("CidDesc");
  // Three of the descriptor's fields are present; the others are simply missing, which is not an
  // error either.
  w.mapHeader(3);
  w.str("Size");
  w.integer(7);
  w.str("Cid");
  w.str("x");
  w.str("Encryption");
  w.nil();
  // An unknown key at the very end has to be consumed too, or decodeRecord would find bytes left
  // after the record.
  w.str("extra");
  w.boolean(true);
  auto got = decodeRecord<PinReqArgs>(w.bytes());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->Block.begin(), got->Block.end()), "hello");
  EXPECT_EQ(got->CidDesc.Cid, "x");
  EXPECT_EQ(got->CidDesc.Size, 7);
  EXPECT_TRUE(got->CidDesc.Encryption.Key.empty());

  EXPECT_FALSE(decodeRecord<PinReqArgs>(unhex("92")));           // an array, not a map
  EXPECT_FALSE(decodeRecord<PinReqArgs>(unhex("81a5426c6f636b01")));  // Block is an integer
  EXPECT_FALSE(decodeRecord<CidDesc>(unhex("81a3436964")));      // a key without its value
}

// The answer shared by the tests below. Both id pairs hold equal values, as they do in the answers
// built in requests.cpp.
StorageRequestResponse sampleAnswer() {
  StorageRequestResponse a;
  a.MessageType = "StorageRequestResponse";
  a.MessageVersion = "1.0.0";
  a.Timestamp = base::WallTime(1700000000s);
  a.ValidUntil = base::WallTime(1700000005s);
  a.ID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  a.Size = 1024;
  a.NodeClass = "super";
  a.ControlPlaneNodeId = "12D3KooWCP";
  a.DataPlaneNodeId = "12D3KooWDP";
  a.UploadPlaneNodeId = "12D3KooWCP";
  a.IpfsNodeId = "12D3KooWDP";
  auto m = std::make_shared<TolmAgentMetrics>();
  m->set_timestamp(7);
  // The accessor ends in an underscore because class is a reserved word in C++; the encoded key is
  // plain "class".
  m->mutable_application_metrics()->set_class_("super");
  a.TolmAgentMetrics = m;
  return a;
}

TEST(StorageRequestResponseRecord, FixedVector) {
  const std::string want =
      "8cab4d65737361676554797065b653746f7261676552657175657374526573706f6e7365ae4d65737361676556657273696f6ea5312e30"
      "2e30a954696d657374616d70d6ff6553f100aa56616c6964556e74696cd6ff6553f105a24944d92431623465323862612d326661312d34"
      "3164322d383833662d303031366433636361343237a453697a65cd0400a94e6f6465436c617373a57375706572b2436f6e74726f6c506c"
      "616e654e6f64654964aa313244334b6f6f574350af44617461506c616e654e6f64654964aa313244334b6f6f574450b0546f6c6d416765"
      "6e744d65747269637382a974696d657374616d7007b36170706c69636174696f6e5f6d65747269637381a5636c617373a57375706572b1"
      "55706c6f6164506c616e654e6f64654964aa313244334b6f6f574350aa497066734e6f64654964aa313244334b6f6f574450";
  EXPECT_EQ(hex(encodeRecord(sampleAnswer())), want);

  auto back = decodeRecord<StorageRequestResponse>(unhex(want));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ID, sampleAnswer().ID);
  EXPECT_EQ(back->Timestamp, sampleAnswer().Timestamp);
  EXPECT_EQ(back->ValidUntil, sampleAnswer().ValidUntil);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_TRUE(back->TolmAgentMetrics);
  EXPECT_EQ(back->TolmAgentMetrics->application_metrics().class_(), "super");
  EXPECT_EQ(peerKeyOf(*back), "12D3KooWCP");

  // Nanoseconds survive; a time written as text and a 16-byte UUID are read too.
  StorageRequestResponse a = sampleAnswer();
  // All nine fractional digits are in use, so a time cut to milliseconds or microseconds anywhere
  // on the way would compare unequal.
  a.Timestamp += 123456789ns;
  // Without a snapshot the field is written as nil, and it must come back as a null pointer rather
  // than as an empty snapshot.
  a.TolmAgentMetrics.reset();
  auto again = decodeRecord<StorageRequestResponse>(encodeRecord(a));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Timestamp, a.Timestamp);
  EXPECT_FALSE(again->TolmAgentMetrics);

  base::msgpack::Writer w;
  w.mapHeader(2);
  w.str("Timestamp");
  w.str("2023-11-14T22:13:20.5Z");
  w.str("ID");
  // The sixteen raw bytes must come back as the usual lower-case text with hyphens, since request
  // ids are compared as text.
  w.bin(unhex("1b4e28ba2fa141d2883f0016d3cca427"));
  auto mixed = decodeRecord<StorageRequestResponse>(w.bytes());
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(mixed->Timestamp, base::WallTime(1700000000s) + 500ms);
  EXPECT_EQ(mixed->ID, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
}

// 1709289045 s is 2024-03-01T10:30:45Z, and 123400 µs more gives the fraction .1234 once trailing
// zeros are dropped. AnswerBefore lies 2 s later, in step with the CutOffDuration of 2000000000
// ns.
StorageRequest sampleRequest() {
  StorageRequest q;
  q.Timestamp = base::WallTime(1709289045s) + 123400us;
  q.AnswerBefore = q.Timestamp + 2s;
  q.ID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  q.CutOffDuration = 2000000000;
  q.Size = 512;
  q.NodeClass = "user";
  q.ControlPlaneNodeId = "12D3KooWCP";
  q.DataPlaneNodeId = "12D3KooWDP";
  q.DataPlaneMaddrs = {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWDP"};
  auto m = std::make_shared<TolmAgentMetrics>();
  m->set_timestamp(1709289045123);
  m->mutable_host_system_metrics()->set_cpu_load_1(0.1);
  m->mutable_host_system_metrics()->mutable_latest_speed_test_result()->set_client_latitude("48.85");
  m->mutable_host_system_metrics()->mutable_latest_speed_test_result()->set_download_speed(93.5);
  m->mutable_application_metrics()->set_version("1.19.2");
  m->mutable_application_metrics()->set_class_("user<&>");
  m->mutable_application_metrics()->set_num_cid_to_pin_queue(3);
  m->mutable_application_metrics()->set_claimed_available_contributed_space(0);  // zero: left out
  q.TolmAgentMetrics = m;
  q.UploadPlaneNodeId = q.ControlPlaneNodeId;
  q.IpfsNodeId = q.DataPlaneNodeId;
  q.IpfsMaddrs = q.DataPlaneMaddrs;
  return q;
}

TEST(StorageRequestJson, FixedVector) {
  const std::string want =
      R"({"MessageType":"StorageRequest","MessageVersion":"1.0.0","Timestamp":"2024-03-01T12:30:45.1234+02:00",)"
      R"("AnswerBefore":"2024-03-01T12:30:47.1234+02:00","ID":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
      R"("CutOffDuration":2000000000,"Size":512,"NodeClass":"user","ControlPlaneNodeId":"12D3KooWCP",)"
      R"("DataPlaneNodeId":"12D3KooWDP","DataPlaneMaddrs":["/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWDP"],)"
      R"("TolmAgentMetrics":{"timestamp":1709289045123,"host_system_metrics":{"cpu_load_1":0.1,)"
      R"("latest_speed_test_result":{"client_latitude":"48.85","download_speed":93.5}},)"
      R"("application_metrics":{"version":"1.19.2","class":"user\u003c\u0026\u003e","num_cid_to_pin_queue":3}},)"
      R"("UploadPlaneNodeId":"12D3KooWCP","IpfsNodeId":"12D3KooWDP","IpfsMaddrs":["/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWDP"]})";
  // The offset is passed in so that the text does not depend on the zone of the machine running
  // the test: 10:30:45 UTC becomes 12:30:45+02:00.
  auto text = encodeStorageRequest(sampleRequest(), 2h);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, want);

  auto back = decodeStorageRequest(want);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Timestamp, sampleRequest().Timestamp);
  EXPECT_EQ(back->AnswerBefore, sampleRequest().AnswerBefore);
  EXPECT_EQ(back->CutOffDuration, 2000000000);
  EXPECT_EQ(back->DataPlaneMaddrs, sampleRequest().DataPlaneMaddrs);
  ASSERT_TRUE(back->TolmAgentMetrics);
  EXPECT_EQ(back->TolmAgentMetrics->host_system_metrics().latest_speed_test_result().download_speed(), 93.5);
  // Encoding the decoded request again covers the fields that are not compared one by one above.
  EXPECT_EQ(*encodeStorageRequest(*back, 2h), want);

  // Absent metrics and empty lists; a UTC zone writes "Z".
  StorageRequest bare = sampleRequest();
  bare.TolmAgentMetrics.reset();
  // IpfsMaddrs stays filled, so the [] expected below also shows that the encoder writes the field
  // itself and not the fallback that dataPlaneMaddrs() would return.
  bare.DataPlaneMaddrs.clear();
  bare.Timestamp = base::WallTime(1709289045s);
  auto t = encodeStorageRequest(bare, 0s);
  ASSERT_TRUE(t);
  EXPECT_THAT(*t, testing::HasSubstr(R"("Timestamp":"2024-03-01T10:30:45Z")"));
  EXPECT_THAT(*t, testing::HasSubstr(R"("DataPlaneMaddrs":[],"TolmAgentMetrics":null,)"));
}

TEST(StorageRequestJson, LegacyFieldsAndBadInput) {
  // Just the legacy twins are given, so the three accessors must fall back to them. The size of -1
  // is accepted here because decoding does not judge ranges; ProcessStorageRequests1_0_0 refuses
  // negative sizes later.
  auto q = decodeStorageRequest(
      R"({"UploadPlaneNodeId":"cp","IpfsNodeId":"dp","IpfsMaddrs":["/a"],"Size":-1,"Unknown":{"x":1}})");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->controlPlanePeer(), "cp");
  EXPECT_EQ(q->dataPlanePeer(), "dp");
  EXPECT_EQ(q->dataPlaneMaddrs(), std::vector<std::string>{"/a"});
  EXPECT_EQ(q->Size, -1);

  // In turn: a wrong top-level type, no JSON at all, a number given as text, an unreadable time, a
  // list element of the wrong type, and a wrong type inside the metrics.
  const char* bad[] = {"[]", "not json", R"({"Size":"12"})", R"({"Timestamp":"yesterday"})",
                       R"({"DataPlaneMaddrs":[1]})", R"({"TolmAgentMetrics":{"timestamp":"x"}})"};
  for (const char* b : bad) EXPECT_FALSE(decodeStorageRequest(b)) << b;
  // One byte above the limit: 65537 against 65536.
  EXPECT_FALSE(decodeStorageRequest(std::string(kMaxStorageRequestBytes + 1, ' ')));
}

TEST(Rfc3339, FormatsAndParses) {
  struct Case {
    base::WallTime t;
    std::chrono::seconds offset;
    std::string_view text;
  };
  // The second case puts 10:30:45 UTC at 05:00:45 in a zone of -05:30 and keeps the leading zeros
  // of the fraction; the third cuts .100000000 to .1.
  const Case cases[] = {
      {base::WallTime(0s), 0s, "1970-01-01T00:00:00Z"},
      {base::WallTime(1709289045s) + 1ns, -5h - 30min, "2024-03-01T05:00:45.000000001-05:30"},
      {base::WallTime(1709289045s) + 100ms, 1h, "2024-03-01T11:30:45.1+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339Nano(c.t, c.offset), c.text);
    // Parsing must apply the offset, so each text leads back to the same instant whatever zone it
    // was written in.
    EXPECT_EQ(parseRfc3339(c.text), c.t) << c.text;
  }
  // Refused in turn: a time without a zone, a fraction of ten digits, and month 13.
  EXPECT_FALSE(parseRfc3339("2024-03-01T10:30:45"));
  EXPECT_FALSE(parseRfc3339("2024-03-01T10:30:45.1234567891Z"));
  EXPECT_FALSE(parseRfc3339("2024-13-01T10:30:45Z"));
}

// The kind selects the table an answer is filed in. A class without one gives empty text, which
// makes ReceiveStorageRequestResponses drop the answer.
TEST(NodeKinds, ByClass) {
  EXPECT_EQ(nodeKindOf("user"), "User");
  EXPECT_EQ(nodeKindOf("provider"), "User");
  EXPECT_EQ(nodeKindOf("super"), "Tolm");
  EXPECT_EQ(nodeKindOf("storage"), "Tolm");
  EXPECT_EQ(nodeKindOf("robot"), "");
}

}  // namespace
}  // namespace tolm::p2p::storage
