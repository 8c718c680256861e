/*
 * Checks signing, validation and selection of DHT records against exact bytes, exact error texts
 * and real RSA keys. The first tests pin the byte layouts that signatures and envelopes depend on;
 * the later ones build a value with makeDhtRecordValue, alter it or its key, and look at what
 * Validate returns. The Select tests use unsigned envelopes that carry little more than a sequence
 * number.
 */
#include "src/p2p/records/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/hex.h"

namespace tolm::p2p {
namespace {

using ::testing::HasSubstr;
using base::testing::hex;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Two agents' control-plane keys, made once: RSA key generation is slow.
const ::p2p::crypto::PrivateKey& keyA() {
  static auto k = *::p2p::crypto::PrivateKey::generateRsa(2048);
  return k;
}
const ::p2p::crypto::PrivateKey& keyB() {
  static auto k = *::p2p::crypto::PrivateKey::generateRsa(2048);
  return k;
}

std::string metricsKeyOf(const ::p2p::crypto::PrivateKey& k) {
  return dhtRecordKey(k.peerId().toBase58(), kTolmAgentMetricsRecordName);
}

Bytes envelopeWithSequence(int64_t seq) {
  dhtrecords::DHTRecordEnvelope e;
  e.set_sequence_number(seq);
  return bytesOf(e.SerializeAsString());
}

TEST(DhtRecords, SequenceFieldIsAZigZagVarintPaddedToTenBytes) {
  struct Case {
    int64_t seq;
    std::string hex;
  };
  // Zig-zag maps n >= 0 to 2n and n < 0 to -2n - 1; seven bits then go in each byte, lowest first.
  // 300 becomes 600, that is 4 * 128 + 88, hence d8 04, and -300 becomes 599, hence d7 04. The two
  // INT64 limits fill all ten bytes, so no number needs a wider field.
  const Case cases[] = {
      {300, "d8040000000000000000"},
      {-300, "d7040000000000000000"},
      {0, "00000000000000000000"},
      {1, "02000000000000000000"},
      {-1, "01000000000000000000"},
      {INT64_MAX, "feffffffffffffffff01"},
      {INT64_MIN, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    EXPECT_EQ(hex(sequenceNumberField(c.seq)), c.hex);
  }
}

TEST(DhtRecords, SignedMessageIsPayloadThenKeyThenSequence) {
  EXPECT_EQ(hex(signedMessage(bytesOf("pp"), "/tolm/k", 300)), "7070" + hex(bytesOf("/tolm/k")) + "d8040000000000000000");
  EXPECT_EQ(dhtRecordKey("QmX", kTolmNetworkNodesRecordName), "/tolm/QmX/tolmnetworknodes");
}

TEST(DhtRecords, EnvelopeFieldNumbersAndPlainVarintSequence) {
  dhtrecords::DHTRecordEnvelope e;
  e.set_public_key("a");
  e.set_sequence_number(300);
  e.set_payload("p");
  e.set_payload_signature("s");
  // Here 300 is written without zig-zag: 2 * 128 + 44 gives ac 02, where the signed field has d8
  // 04. The tags 0a, 10, 1a and 22 are fields 1 to 4, so renumbering a field in the schema fails
  // this line.
  EXPECT_EQ(hex(bytesOf(e.SerializeAsString())), "0a016110ac021a017022017" "3");
  // A negative sequence number is a ten-byte two's complement varint, not zig-zag.
  EXPECT_EQ(hex(envelopeWithSequence(-1)), "10ffffffffffffffffff01");
}

TEST(DhtRecords, ValidateAcceptsTheNamedAgentsSignedRecord) {
  TolmDhtRecordValidatorStruct v;
  const std::string key = metricsKeyOf(keyA());
  auto value = makeDhtRecordValue(key, bytesOf("payload"), 1700000000000, keyA());
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_TRUE(v.Validate(key, *value));

  auto envelope = unmarshalEnvelopeObject(*value);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sequence_number(), 1700000000000);
  EXPECT_EQ(envelope->payload(), "payload");
  EXPECT_EQ(bytesOf(envelope->public_key()), keyA().publicKey().marshal());
  // PKCS#1 v1.5 signatures are deterministic: the signature is exactly the key's over the message.
  EXPECT_EQ(bytesOf(envelope->payload_signature()), *keyA().sign(signedMessage(bytesOf("payload"), key, 1700000000000)));
}

TEST(DhtRecords, ValidateRefusesRecordsNotSignedByTheNamedAgent) {
  TolmDhtRecordValidatorStruct v;
  const std::string keyOfA = metricsKeyOf(keyA());
  // B signs over A's record key, so the signature itself holds; the refusal comes from comparing
  // the peer id in the key with that of the envelope's public key.
  auto signedByB = makeDhtRecordValue(keyOfA, bytesOf("payload"), 5, keyB());
  ASSERT_TRUE(signedByB);
  auto r = v.Validate(keyOfA, *signedByB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Record key: " + keyA().peerId().toBase58() +
                                  " does not match Public key ID: " + keyB().peerId().toBase58());

  // Keys without a peer-id part are judged as naming the empty id.
  for (std::string_view shortKey : {"/tolm", "/tolm/", "tolm", ""}) {
    SCOPED_TRACE(shortKey);
    auto value = makeDhtRecordValue(shortKey, bytesOf("x"), 1, keyA());
    ASSERT_TRUE(value);
    auto s = v.Validate(shortKey, *value);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Record key:  does not match Public key ID: " + keyA().peerId().toBase58());
  }
}

TEST(DhtRecords, ValidateRefusesChangesAfterSigning) {
  TolmDhtRecordValidatorStruct v;
  const std::string key = metricsKeyOf(keyA());
  auto value = makeDhtRecordValue(key, bytesOf("payload"), 42, keyA());
  ASSERT_TRUE(value);
  auto original = *unmarshalEnvelopeObject(*value);

  auto changed = [&](auto edit) {
    dhtrecords::DHTRecordEnvelope e = original;
    edit(e);
    return bytesOf(e.SerializeAsString());
  };
  // Each edit leaves the envelope decodable and its public key unchanged, so the identity check
  // passes and the failure must be the signature's.
  const Bytes cases[] = {
      changed([](auto& e) { e.set_payload("payloaD"); }),
      changed([](auto& e) { e.set_sequence_number(43); }),
      changed([](auto& e) { e.set_payload_signature(e.payload_signature().substr(1)); }),
      changed([](auto& e) { e.clear_payload_signature(); }),
  };
  for (const auto& c : cases) {
    auto r = v.Validate(key, c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidRecordSignature));
    EXPECT_EQ(r.error().text(), "record payload signature is invalid");
  }
  // The key is signed: the same payload and sequence under the agent's other record name fail.
  auto r = v.Validate(dhtRecordKey(keyA().peerId().toBase58(), kTolmNetworkNodesRecordName), *value);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidRecordSignature));
}

TEST(DhtRecords, ValidateRefusesMalformedEnvelopesAndKeys) {
  TolmDhtRecordValidatorStruct v;
  const std::string key = metricsKeyOf(keyA());
  auto value = *makeDhtRecordValue(key, bytesOf("payload"), 42, keyA());

  // The signature is the last field written, so cutting three bytes leaves its declared length
  // longer than the data that follows.
  Bytes truncated(value.begin(), value.end() - 3);
  auto r = v.Validate(key, truncated);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrMalformedEnvelope));

  EXPECT_TRUE(v.Validate(key, bytesOf("\xff\xff\xff")).error().is(ErrMalformedEnvelope));

  // An empty value is an empty envelope: it has no public key.
  EXPECT_FALSE(v.Validate(key, Bytes{}));
  dhtrecords::DHTRecordEnvelope badKey = *unmarshalEnvelopeObject(value);
  // The length 7 is given because the text holds a zero byte, at which a plain C string would end.
  // The literal is split since a, b and c are hex digits and would otherwise join the \x03 escape.
  badKey.set_public_key(std::string("\x08\x00\x12\x03" "abc", 7));
  EXPECT_FALSE(v.Validate(key, bytesOf(badKey.SerializeAsString())));
}

TEST(DhtRecords, SelectTakesTheHighestSequenceAndTheEarliestOnTies) {
  TolmDhtRecordValidatorStruct v;
  struct Case {
    std::vector<int64_t> seqs;
    size_t best;
  };
  // In {5, 9, 9} the 9 at index 1 beats the equal one at index 2. An empty list gives index 0
  // rather than an error, so a caller must check for emptiness before indexing.
  const Case cases[] = {
      {{5, 9, 9}, 1},
      {{9, 5}, 0},
      {{0, -3, 0}, 0},
      {{-5, -1}, 0},
      {{1, 2, 3}, 2},
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::vector<kad::Bytes> values;
    for (auto s : c.seqs) values.push_back(envelopeWithSequence(s));
    auto best = v.Select("/tolm/x", values);
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, c.best);
  }
}

TEST(DhtRecords, SelectCountsWhatAMalformedValueDecodedBeforeItsFault) {
  TolmDhtRecordValidatorStruct v;
  Bytes partial = envelopeWithSequence(7);
  partial.push_back(0x1a);  // a payload field whose length is missing
  // The middle value fails to decode after its sequence number 7 was read, and that 7 still beats
  // the intact 5.
  std::vector<kad::Bytes> values{envelopeWithSequence(5), partial, bytesOf("\xff")};
  EXPECT_EQ(*v.Select("/tolm/x", values), 1u);
  // A value that breaks at its first byte counts as 0, so the 1 behind it wins.
  std::vector<kad::Bytes> garbage{bytesOf("\xff"), envelopeWithSequence(1)};
  EXPECT_EQ(*v.Select("/tolm/x", garbage), 1u);
}

}  // namespace
}  // namespace tolm::p2p
