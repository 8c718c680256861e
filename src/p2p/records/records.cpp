/*
 * Builds, signs, encodes, checks and ranks DHT records. A record value is an envelope of public
 * key, sequence number, payload and signature; the record key is signed too but is not in the
 * envelope, so whoever validates must supply it. signedMessage lays out the signed bytes for both
 * signEnvelope and Validate, so changing it or sequenceNumberField makes signatures already made
 * fail. Validate works through a process-wide cache of decoded keys and accepted records, while
 * Select ranks by sequence number alone.
 */
#include "src/p2p/records/records.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/log.h"

namespace tolm::p2p {
namespace {

base::Logger& log() {
  static base::Logger& l = base::logger("agent:p2p");
  return l;
}

// The third "/"-separated part of `key` (the peer id of "/tolm/<id>/<name>"), empty when the key
// has fewer parts.
std::string_view peerIdPartOf(std::string_view key) {
  // Each round drops everything up to and including one slash. For "/tolm/ID/name" the first
  // leaves "tolm/ID/name" and the second "ID/name", from which "ID" is returned. The result is a
  // view into the caller's key and must not outlive it.
  for (int part = 0; part < 2; part++) {
    size_t slash = key.find('/');
    if (slash == std::string_view::npos) return {};
    key.remove_prefix(slash + 1);
  }
  return key.substr(0, key.find('/'));
}

// What Validate has learnt, so that the records a node reads again and again (every agent's
// record from up to 16 peers, at every directory build) cost little: decoded public keys with
// their peer ids (decoding an RSA key costs several times its signature check), and the digests
// of (key, value) pairs found valid (Validate is a pure function of the two). Both are bounded;
// the oldest entries leave first. Thread-safe.
class ValidationCache {
 public:
  struct Signer {
    ::p2p::crypto::PublicKey key;
    std::string peerId;
  };
  using Digest = std::array<uint8_t, 32>;

  static ValidationCache& instance() {
    // Allocated once and never deleted, so no static destructor can take it away from a thread
    // still validating.
    static auto* c = new ValidationCache();  // lives for the whole process
    return *c;
  }

  static Digest digestOf(std::string_view key, std::span<const uint8_t> value) {
    Digest out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Hashing the length first marks where the key ends: without it ("ab", "c") and ("a", "bc")
    // would give the same digest. Its bytes go in as the machine holds them, which is enough for a
    // digest that stays in this process.
    const uint64_t keyLength = key.size();
    unsigned int len = 0;
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, &keyLength, sizeof keyLength) == 1 && EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
        EVP_DigestUpdate(ctx, value.data(), value.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1) {
      EVP_MD_CTX_free(ctx);
      return out;
    }
    EVP_MD_CTX_free(ctx);
    return Digest{};  // all zero: never recorded as valid
  }

  // A digest that could not be computed counts as unknown, so Validate then does the full check.
  bool knownValid(const Digest& d) {
    std::lock_guard lock(mu_);
    return d != Digest{} && valid_.contains(d);
  }
  void recordValid(const Digest& d) {
    if (d == Digest{}) return;
    std::lock_guard lock(mu_);
    // A digest already present must not be queued again: set and queue hold the same entries, and
    // a second queue entry would evict out of step.
    if (!valid_.insert(d).second) return;
    validOrder_.push_back(d);
    // Each insert adds one entry, so removing one is enough: the 16385th digest pushes out the
    // first. Age counts from insertion; a hit does not renew it.
    if (validOrder_.size() > kMaxValid) {
      valid_.erase(validOrder_.front());
      validOrder_.pop_front();
    }
  }

  // The decoded key of an encoding, decoding it on first sight.
  base::Result<Signer> signerOf(const std::string& encoded) {
    {
      // The lock is dropped before decoding, so a slow RSA key does not hold up other threads. The
      // signer is returned by value, so a later eviction cannot touch it.
      std::lock_guard lock(mu_);
      if (auto it = signers_.find(encoded); it != signers_.end()) return it->second;
    }
    auto key = ::p2p::crypto::PublicKey::unmarshal(
        std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
    // Failures are not cached; a bad encoding is decoded again each time it is seen.
    if (!key) return std::unexpected(key.error());
    Signer signer{*key, key->peerId().toBase58()};
    std::lock_guard lock(mu_);
    // Two threads may decode the same key at once. Only the one whose emplace succeeds queues it,
    // which keeps the map and the queue in step.
    if (signers_.emplace(encoded, signer).second) {
      signerOrder_.push_back(encoded);
      if (signerOrder_.size() > kMaxSigners) {
        signers_.erase(signerOrder_.front());
        signerOrder_.pop_front();
      }
    }
    return signer;
  }

 private:
  static constexpr size_t kMaxValid = 16384;
  static constexpr size_t kMaxSigners = 4096;
  std::mutex mu_;
  std::set<Digest> valid_;                            // guarded by mu_
  std::deque<Digest> validOrder_;                     // guarded by mu_
  std::unordered_map<std::string, Signer> signers_;  // guarded by mu_
  std::deque<std::string> signerOrder_;               // guarded by mu_
};

}  // namespace

// No separator is put between the id and the name, so recordName must bring its own leading "/"
// for peerIdPartOf to find where the id ends.
std::string dhtRecordKey(std::string_view peerId, std::string_view recordName) {
  std::string key = "/";
  key += kTolmRecordNamespace;
  key += '/';
  key += peerId;
  key += recordName;
  return key;
}

// Zigzag varint in a fixed field of ten bytes, with the unused tail left at zero and signed along
// with the rest. 300 becomes 600 and is written as D8 04 followed by eight zeros; -1 becomes 1 and
// is written as 01 followed by nine.
std::array<uint8_t, 10> sequenceNumberField(int64_t sequenceNumber) {
  std::array<uint8_t, 10> out{};
  uint64_t v = static_cast<uint64_t>(sequenceNumber) << 1;
  if (sequenceNumber < 0) v = ~v;
  size_t i = 0;
  // Seven bits go out per byte, lowest first, with the high bit set while more follow. A 64-bit
  // value needs at most ten bytes, so `i` stays inside the array.
  while (v >= 0x80) {
    out[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[i] = static_cast<uint8_t>(v);
  return out;
}

// The order is payload, record key, then all ten sequence bytes, zeros included.
Bytes signedMessage(std::span<const uint8_t> payload, std::string_view recordKey, int64_t sequenceNumber) {
  const auto seq = sequenceNumberField(sequenceNumber);
  Bytes msg;
  msg.reserve(payload.size() + recordKey.size() + seq.size());
  msg.insert(msg.end(), payload.begin(), payload.end());
  msg.insert(msg.end(), recordKey.begin(), recordKey.end());
  msg.insert(msg.end(), seq.begin(), seq.end());
  return msg;
}

base::Result<EnvelopeSignature> signEnvelope(std::string_view recordKey, std::span<const uint8_t> payload,
                                             int64_t sequenceNumber, const ::p2p::crypto::PrivateKey& key) {
  log().debugf("Signing payload...");
  auto signature = key.sign(signedMessage(payload, recordKey, sequenceNumber));
  if (!signature) {
    log().errorf("Error while signing the payload: %s", signature.error());
    return std::unexpected(signature.error());
  }
  // Our own keys always encode; the marshalling has no failure of its own.
  EnvelopeSignature out{key.publicKey().marshal(), std::move(*signature)};
  log().debugf("Done signing payload...");
  return out;
}

// The sequence number and payload stored must be the very ones that were signed, since Validate
// rebuilds the message from the envelope.
base::Result<Bytes> makeDhtRecordValue(std::string_view recordKey, std::span<const uint8_t> payload,
                                       int64_t sequenceNumber, const ::p2p::crypto::PrivateKey& key) {
  auto signature = signEnvelope(recordKey, payload, sequenceNumber, key);
  if (!signature) return std::unexpected(signature.error());
  dhtrecords::DHTRecordEnvelope envelope;
  envelope.set_public_key(signature->publicKey.data(), signature->publicKey.size());
  envelope.set_sequence_number(sequenceNumber);
  envelope.set_payload(payload.data(), payload.size());
  envelope.set_payload_signature(signature->signature.data(), signature->signature.size());
  Bytes out(envelope.ByteSizeLong());
  if (!envelope.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    base::Error err("proto: cannot encode the record envelope");
    log().errorf("Error while encoding value: %s", err);
    return std::unexpected(err);
  }
  return out;
}

base::Result<void> decodeEnvelopeInto(std::span<const uint8_t> value, dhtrecords::DHTRecordEnvelope& out) {
  // ParseFromArray keeps the fields read before a fault, which Select relies on.
  if (value.size() > static_cast<size_t>(INT32_MAX) ||
      !out.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    log().errorf("Error while decoding recordEnvelope: %s", ErrMalformedEnvelope);
    return std::unexpected(ErrMalformedEnvelope);
  }
  return base::ok();
}

// All or nothing: on a fault the partly read envelope is dropped, unlike with decodeEnvelopeInto.
base::Result<dhtrecords::DHTRecordEnvelope> unmarshalEnvelopeObject(std::span<const uint8_t> value) {
  dhtrecords::DHTRecordEnvelope envelope;
  if (auto r = decodeEnvelopeInto(value, envelope); !r) return std::unexpected(r.error());
  return envelope;
}

base::Result<void> TolmDhtRecordValidatorStruct::Validate(std::string_view key, std::span<const uint8_t> value) {
  auto& cache = ValidationCache::instance();
  const auto digest = ValidationCache::digestOf(key, value);
  // A hit skips parsing, key decoding and the signature check. The digest covers both key and
  // value, so the same value under another key is checked afresh.
  if (cache.knownValid(digest)) return base::ok();

  const std::string_view keyPeerId = peerIdPartOf(key);
  dhtrecords::DHTRecordEnvelope envelope;
  if (auto r = decodeEnvelopeInto(value, envelope); !r) return r;

  auto signer = cache.signerOf(envelope.public_key());
  if (!signer) {
    log().errorf("Error while decoding recordEnvelope public key (getting the object from the recordEnvelope): %s",
                 signer.error());
    return std::unexpected(signer.error());
  }
  // The id of a decoded key is its hash; deriving it cannot fail.
  if (signer->peerId != keyPeerId) {
    base::Error err(base::sprintf("Record key: %s does not match Public key ID: %s", keyPeerId, signer->peerId));
    log().errorf("%s", err);
    return std::unexpected(err);
  }
  log().debugf("Record ID and Public Key for the recordEnvelope match! (%s)", signer->peerId);

  const std::string& payload = envelope.payload();
  const std::string& signature = envelope.payload_signature();
  // Uses the key the value was looked up under, so an envelope copied to another record name of
  // the same peer gives a different message from the one signed.
  const Bytes msg = signedMessage(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), key,
                                  envelope.sequence_number());
  if (!signer->key.verify(msg, std::span(reinterpret_cast<const uint8_t*>(signature.data()), signature.size()))) {
    log().errorf("validating recordEnvelope key=%s... failed: %s", key, ErrInvalidRecordSignature);
    return std::unexpected(ErrInvalidRecordSignature);
  }
  // Reached only after every check has passed; a rejected record is never remembered and is
  // checked in full each time.
  cache.recordValid(digest);
  log().debugf("validating recordEnvelope key=%s... done! (recordEnvelope is valid)", key);
  return base::ok();
}

base::Result<size_t> TolmDhtRecordValidatorStruct::Select(std::string_view, const std::vector<kad::Bytes>& values) {
  int64_t bestSequence = 0;
  size_t bestIndex = 0;
  for (size_t i = 0; i < values.size(); i++) {
    dhtrecords::DHTRecordEnvelope envelope;
    // A decoding fault is logged but does not drop the value: it competes with whatever sequence
    // number was read before the fault, or with 0 if none was.
    if (auto r = decodeEnvelopeInto(values[i], envelope); !r) {
      log().errorf("Selecting -- Error when unmarshalling recordEnvelope bytes : %s", r.error());
    }
    const int64_t sequence = envelope.sequence_number();
    log().debugf("Selecting -- Record index: %d, Sequence number: %d", i, sequence);
    // The strict comparison keeps the earliest of equal records: sequences 5, 9, 9 select index 1.
    // If none is above 0, index 0 stands.
    if (sequence > bestSequence) {
      bestSequence = sequence;
      bestIndex = i;
    }
  }
  log().debugf("Selected record with Index:%d and SequenceNumber: %d", bestIndex, bestSequence);
  return bestIndex;
}

}  // namespace tolm::p2p
