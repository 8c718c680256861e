// Signed records of the control-plane DHT. Every value stored under "/tolm/<peer id><name>" is a
// DHTRecordEnvelope whose public key must be the key of the peer the record key names, and whose
// signature (RSA PKCS#1 v1.5 over SHA-256) covers the payload, the record key and the sequence
// number. Among several values for one key the highest sequence number wins; the earliest value
// wins a tie.
//
// Everything here may be called from any thread at once. The validator keeps no state of its
// own; a process-wide bounded cache remembers decoded public keys and the (key, value) pairs
// already found valid, so a value read again from many peers is checked once. Log lines go to
// the control plane's plain logger "agent:p2p".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/kad/validator.h"
#include "lib/libp2p/crypto/keys.h"
#include "src/p2p/records/dhtrecords.pb.h"

namespace tolm::p2p {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kTolmRecordNamespace = "tolm";
inline constexpr std::string_view kTolmAgentMetricsRecordName = "/tolmagentmetrics";
inline constexpr std::string_view kTolmNetworkNodesRecordName = "/tolmnetworknodes";

inline const base::Error ErrInvalidRecordSignature = base::Error::sentinel("record payload signature is invalid");
inline const base::Error ErrMalformedEnvelope = base::Error::sentinel("proto: cannot parse invalid wire-format data");

// "/tolm/" + peer id (base58) + record name.
std::string dhtRecordKey(std::string_view peerId, std::string_view recordName);

// The sequence number as a zig-zag varint, zero padded to exactly 10 bytes.
std::array<uint8_t, 10> sequenceNumberField(int64_t sequenceNumber);

// What the signature covers: the payload, the record key's bytes, then the 10-byte sequence field.
Bytes signedMessage(std::span<const uint8_t> payload, std::string_view recordKey, int64_t sequenceNumber);

struct EnvelopeSignature {
  Bytes publicKey;  // the libp2p public-key encoding of the signer's key
  Bytes signature;
};

// Signs the record with `key`. Fails when signing fails.
base::Result<EnvelopeSignature> signEnvelope(std::string_view recordKey, std::span<const uint8_t> payload,
                                             int64_t sequenceNumber, const ::p2p::crypto::PrivateKey& key);

// The encoded envelope of a record signed with `key`: what is put into the DHT under `recordKey`.
base::Result<Bytes> makeDhtRecordValue(std::string_view recordKey, std::span<const uint8_t> payload,
                                       int64_t sequenceNumber, const ::p2p::crypto::PrivateKey& key);

// Decodes an envelope. On failure `out` keeps whatever was decoded before the fault, and the
// error (ErrMalformedEnvelope) is logged.
base::Result<void> decodeEnvelopeInto(std::span<const uint8_t> value, dhtrecords::DHTRecordEnvelope& out);
base::Result<dhtrecords::DHTRecordEnvelope> unmarshalEnvelopeObject(std::span<const uint8_t> value);

// The DHT validator of the "tolm" namespace. Validate accepts a value only when it is an envelope
// signed by the peer named in the key (its third "/"-separated part); Select returns the index of
// the value with the highest sequence number (never fails; undecodable values count as their
// decoded sequence number, 0 when none).
class TolmDhtRecordValidatorStruct final : public kad::Validator {
 public:
  base::Result<void> Validate(std::string_view key, std::span<const uint8_t> value) override;
  base::Result<size_t> Select(std::string_view key, const std::vector<kad::Bytes>& values) override;
};

}  // namespace tolm::p2p
