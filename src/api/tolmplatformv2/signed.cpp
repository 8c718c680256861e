/*
 * Builds, signs, updates, opens and checks the records of the platform: key stores, mutable
 * records, permission records and volumes. Create picks or makes the keys, seals a key document
 * into the record and sets its starting numbers; Sign derives the primary key, seals the secret
 * and writes both signatures; Update moves the sequence numbers on and signs again. Keys travel
 * through the shared key cache in src/store, under the governing permission record's id, so they
 * must be filed there by Create or LoadNewKeys before signing or decrypting. The public overloads
 * are thin: templates in the first unnamed namespace do the work, and each kind supplies its
 * namespace, its message and its sealing rule.
 */
#include "src/api/tolmplatformv2/signed.h"

#include <cmath>
#include <cstdlib>
#include <span>

#include "lib/base/json/writer.h"
#include "lib/base/random.h"
#include "src/api/tolmplatformv2/key_signer.h"
#include "src/crypto/rsa.h"
#include "src/store/store.h"
#include "src/utils/multihash.h"

namespace tolm::tolmplatformv2 {
namespace {

using crypto::AsymmetricKeyPair;
using crypto::SymmetricKey;

// The form in which longer parts enter a message and in which the primary key is stored: the
// SHA-256 multihash of the text.
std::string mh(const base::Context& ctx, std::string_view x) { return utils::GenerateMultiHash(ctx, x, "sha256"); }

// A view, not a copy. The text must outlive its use; a temporary passed inside a call lives until
// that call's full expression ends.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A first sequence number: the top 31 bits of a 63-bit draw of the process's random source.
int32_t randomSequenceNumber() { return static_cast<int32_t>(base::randomBelow(uint64_t{1} << 63) >> 32); }

// The last step of each Create. The two numbers are drawn separately, each from 0 to 2147483647,
// and whatever the record held before is overwritten.
template <typename R>
void finishCreate(R& r) {
  r.UpdateSequenceNumber = randomSequenceNumber();
  r.ExpireSequenceNumber = randomSequenceNumber();
  r.ExpireTime = 0;
  r.Version = "1";
}

// Copies the public half; the private key is left out, because the result goes into the record
// itself.
PublicKey publicKeyOf(const AsymmetricKeyPair& pair) {
  PublicKey k;
  k.Id = pair.ID;
  k.Format = pair.Format;
  k.Algorithm = pair.Algorithm;
  k.Key = pair.PublicKey;
  return k;
}

// What signing needs of a public key: its id, format and algorithm (and, to verify, its key).
base::Result<void> checkPublicKey(const PublicKey& k, std::string_view which, bool needKey) {
  // Gives texts such as "public update key has no id". The first missing part is the one reported.
  const std::string prefix = "public " + std::string(which) + " key has no ";
  if (!k.Id) return base::fail(prefix + "id");
  if (!k.Format) return base::fail(prefix + "format");
  if (!k.Algorithm) return base::fail(prefix + "algorithm");
  // Signing takes the key material from the cache, so just Verify, which uses the key in the
  // record, asks for it.
  if (needKey && !k.Key) return base::fail(prefix + "key");
  return base::ok();
}

// The update key is checked first, so its error is the one returned when both keys are incomplete.
template <typename R>
base::Result<void> checkPublicKeys(const R& r, bool needKey) {
  if (auto ok = checkPublicKey(r.PublicUpdateKey, "update", needKey); !ok) return ok;
  return checkPublicKey(r.PublicDeleteKey, "delete", needKey);
}

// Absent is an error, but an empty id counts as present and is returned as it is.
base::Result<std::string> uniqueId(const std::optional<std::string>& id, std::string_view name) {
  if (!id) return base::fail("unique id " + std::string(name) + " is absent");
  return *id;
}

// The parts that the kinds hash after the update sequence number, when they hash them.
struct Tail {
  // A null pointer leaves the part out of the message, while a pointer to an empty text still adds
  // the hash of that text. The strings are borrowed and must outlive the call that builds the
  // message.
  const std::string* newKeys = nullptr;
  const std::string* publicPayload = nullptr;  // JSON text
  const std::string* encryptedPayload = nullptr;
};

// Joins the parts in a fixed order without separators. With namespace "n", version "1" and an
// update key of id "i", format "f" and algorithm "a", the text starts "n1ifa"; the delete key's
// hash, the read key id and the sequence number follow. Signer and verifier must build the same
// bytes, so changing the order or a part invalidates existing signatures.
template <typename R>
base::Result<std::string> updateMessage(const base::Context& ctx, const R& r, std::string_view ns, const Tail& tail) {
  // Makes the dereferences of id, format and algorithm below valid.
  if (auto ok = checkPublicKeys(r, false); !ok) return std::unexpected(ok.error());
  // The delete key is hashed as its JSON text, which ties the message to the encoder's member
  // order and to which members are set.
  auto deleteKey = openapi::encodeJson(r.PublicDeleteKey);
  if (!deleteKey) return std::unexpected(deleteKey.error());
  const PublicKey& k = r.PublicUpdateKey;
  std::string m;
  m.append(ns).append(r.Version).append(*k.Id).append(*k.Format).append(*k.Algorithm);
  m += mh(ctx, *deleteKey);
  m += r.ReadKeyID;
  m += std::to_string(r.UpdateSequenceNumber);
  // New keys, then public payload, then encrypted payload; the parts that are null leave no trace
  // in the text.
  if (tail.newKeys) m += mh(ctx, *tail.newKeys);
  if (tail.publicPayload) m += mh(ctx, *tail.publicPayload);
  if (tail.encryptedPayload) m += mh(ctx, *tail.encryptedPayload);
  return m;
}

// The counterpart of the update message with the keys' roles swapped: the delete key's parts stand
// in clear and the update key is hashed. It carries neither the read key id nor any payload.
template <typename R>
base::Result<std::string> expireMessage(const base::Context& ctx, const R& r, std::string_view ns) {
  if (auto ok = checkPublicKeys(r, false); !ok) return std::unexpected(ok.error());
  auto updateKey = openapi::encodeJson(r.PublicUpdateKey);
  if (!updateKey) return std::unexpected(updateKey.error());
  const PublicKey& k = r.PublicDeleteKey;
  std::string m;
  m.append(ns).append(r.Version).append(*k.Id).append(*k.Format).append(*k.Algorithm);
  m += mh(ctx, *updateKey);
  // Both numbers are appended as decimal digits: a sequence number of 7 and a time of 0 add "70".
  m += std::to_string(r.ExpireSequenceNumber);
  m += std::to_string(r.ExpireTime);
  return m;
}

// Turns an empty text into "leave this part out". The result points at the argument, so it must
// not be called on a temporary that is gone before the message is built.
const std::string* ifNotEmpty(const std::string& s) { return s.empty() ? nullptr : &s; }

// The key documents, written as compact JSON with members in this order.
void writeSymmetricKey(base::json::Writer& w, const SymmetricKey& k) {
  w.beginObject().key("ID").value(k.ID).key("Format").value(k.Format).key("Algorithm").value(k.Algorithm);
  w.key("Key").value(k.Key).endObject();
}

// Writes each pair with its private key, so the text is secret and is meant to be encrypted before
// it goes into a record.
std::string keyPairsJson(std::initializer_list<const AsymmetricKeyPair*> pairs) {
  base::json::Writer w;
  w.beginArray();
  for (const auto* p : pairs) {
    w.beginObject().key("ID").value(p->ID).key("Format").value(p->Format).key("Algorithm").value(p->Algorithm);
    w.key("PublicKey").value(p->PublicKey).key("PrivateKey").value(p->PrivateKey).endObject();
  }
  w.endArray();
  return w.str();
}

// An object with one member, named by the caller, that holds the key; decodeSymmetricDocument
// reads it back under the same name.
std::string symmetricDocumentJson(std::string_view member, const SymmetricKey& k) {
  base::json::Writer w;
  w.beginObject().key(member);
  writeSymmetricKey(w, k);
  w.endObject();
  return w.str();
}

// Readers of the key documents: members by exact name, else ignoring case; null leaves a value
// as it is; any other JSON type where a text or an object belongs fails.
void readSymmetricKey(openapi::JsonReader& r, SymmetricKey& k, openapi::JsonDecoder& d) {
  // Problems are collected in d rather than returned; the decode functions look at d.error once
  // the whole text has been read.
  if (!d.object(r, "SymmetricKey", "")) return;
  // The two arrays run in parallel: the index of the matched name picks the field, so their order
  // must stay the same. A negative index means an unknown member, whose value is skipped.
  static constexpr std::string_view names[] = {"ID", "Format", "Algorithm", "Key"};
  std::string* fields[] = {&k.ID, &k.Format, &k.Algorithm, &k.Key};
  std::string name;
  while (r.nextMember(name)) {
    const int i = openapi::matchMember(name, names);
    if (i >= 0) openapi::readJson(r, *fields[i], d, names[i]);
    else r.skip();
  }
}

void readKeyPair(openapi::JsonReader& r, AsymmetricKeyPair& k, openapi::JsonDecoder& d) {
  if (!d.object(r, "AsymmetricKeyPair", "")) return;
  // Names and fields must stay aligned here too, or a private key would be read into another
  // field.
  static constexpr std::string_view names[] = {"ID", "Format", "Algorithm", "PublicKey", "PrivateKey"};
  std::string* fields[] = {&k.ID, &k.Format, &k.Algorithm, &k.PublicKey, &k.PrivateKey};
  std::string name;
  while (r.nextMember(name)) {
    const int i = openapi::matchMember(name, names);
    if (i >= 0) openapi::readJson(r, *fields[i], d, names[i]);
    else r.skip();
  }
}

// Reads the array written by keyPairsJson. A null document gives an empty list, and any other type
// fails with ErrInvalidKeys.
base::Result<std::vector<AsymmetricKeyPair>> decodeKeyPairs(std::string_view text) {
  openapi::JsonReader r(text, openapi::kDefaultMaxEntries);
  openapi::JsonDecoder d;
  std::vector<AsymmetricKeyPair> pairs;
  // If no kind can be told, none of the branches runs and the check at the end settles the
  // outcome.
  const auto kind = r.peek();
  if (kind == openapi::JsonKind::Null) {
    r.null();
  } else if (kind == openapi::JsonKind::Array) {
    r.beginArray();
    while (r.nextItem() && r.entry()) readKeyPair(r, pairs.emplace_back(), d);
  } else if (kind) {
    return std::unexpected(ErrInvalidKeys);
  }
  // Covers malformed text as well as wrongly typed members. The pairs read so far are dropped, so
  // a caller gets the full list or an error.
  if (!r.finish() || d.error) return std::unexpected(ErrInvalidKeys);
  return pairs;
}

// Reads the one member asked for and skips the others. A null document, or one without that
// member, gives a key with empty fields and no error.
base::Result<SymmetricKey> decodeSymmetricDocument(std::string_view text, std::string_view member) {
  openapi::JsonReader r(text);
  openapi::JsonDecoder d;
  SymmetricKey key;
  const auto kind = r.peek();
  if (kind == openapi::JsonKind::Null) {
    r.null();
  } else if (kind == openapi::JsonKind::Object) {
    // A list of one name, so index 0 is the sole match.
    const std::string_view names[] = {member};
    r.beginObject();
    std::string name;
    while (r.nextMember(name)) {
      if (openapi::matchMember(name, names) == 0) readSymmetricKey(r, key, d);
      else r.skip();
    }
  } else if (kind) {
    return std::unexpected(ErrInvalidKeys);
  }
  if (!r.finish() || d.error) return std::unexpected(ErrInvalidKeys);
  return key;
}

// Turns a miss in the cache into one fixed error that callers can recognise. The key is returned
// as a copy.
base::Result<SymmetricKey> findReadKey(const std::optional<std::string>& entry, const std::optional<std::string>& keyId) {
  auto key = store::GetSymmetricKey(entry, keyId);
  if (!key) return std::unexpected(ErrNoReadKey);
  return *key;
}

// The key document as text, decrypted with the read key; the decryption error is passed on
// unchanged.
base::Result<std::string> plainKeyDocument(const base::Context& ctx, const std::string& encryptedNewKeys,
                                           const SymmetricKey& readKey) {
  auto plain = crypto::Decrypt(ctx, encryptedNewKeys, readKey);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

// Steps 7 to 9 of signing: the update signature, the expire message and its signature, each pair
// taken from the key cache entry `entry`.
template <typename R>
base::Result<void> signMessages(const base::Context& ctx, R& r, std::string_view ns, const std::string& update,
                                const std::optional<std::string>& entry, std::string_view capital) {
  // The pair is found by the id of the public key in the record, so the record's keys must be set
  // and their pairs filed before signing.
  auto updatePair = store::GetAsymmetricKey(entry, r.PublicUpdateKey.Id);
  if (!updatePair) return base::fail("unable to find update " + std::string(capital));
  auto updateSig = signWithPair(ctx, update, *updatePair);
  if (!updateSig) return std::unexpected(updateSig.error());
  // Stored at once: if a later step fails, the record keeps the new update signature beside its
  // old expire signature, so a failed record should not be sent.
  r.UpdateSignature = std::move(*updateSig);
  auto expire = expireMessage(ctx, r, ns);
  if (!expire) return std::unexpected(expire.error());
  // The expire signature is made with the delete pair, just as its message spells out the delete
  // key.
  auto deletePair = store::GetAsymmetricKey(entry, r.PublicDeleteKey.Id);
  if (!deletePair) return base::fail("unable to find delete " + std::string(capital));
  auto expireSig = signWithPair(ctx, *expire, *deletePair);
  if (!expireSig) return std::unexpected(expireSig.error());
  r.ExpireSignature = std::move(*expireSig);
  return base::ok();
}

// Dereferences both ids, so the public keys must have been checked first. With namespace "n" and
// ids "u" and "d", the primary key is the multihash of "nud".
template <typename R>
void setPrimaryKey(const base::Context& ctx, R& r, std::string_view ns) {
  r.SfsPrimaryKey = mh(ctx, std::string(ns) + *r.PublicUpdateKey.Id + *r.PublicDeleteKey.Id);
}

// The secret is sealed as its JSON text, so a plain text is encrypted with its quotes around it.
base::Result<std::string> encryptJson(const base::Context& ctx, const AnyValue& v, const SymmetricKey& key) {
  return crypto::Encrypt(ctx, bytesOf(v.jsonText()), key);
}

// The key pairs that a mutable record or a volume borrows from its governing record.
struct BorrowedKeys {
  SymmetricKey readKey;
  AsymmetricKeyPair update, remove;
};

// Steps 1 to 4 of Create of a mutable record or a volume; `readKeyID` is set before the pairs
// are looked up, and each public key as soon as its pair is found.
template <typename R>
base::Result<BorrowedKeys> borrowKeys(R& r, const PermissionRecord& g, bool readKeyIdFromPayload) {
  const auto& entry = g.SfsUniqueIDs.PermissionRecordID;
  BorrowedKeys keys;
  // Looked up by the id in the governing record's payload, not by that record's own ReadKeyID.
  auto readKey = findReadKey(entry, g.Payload.ReadKeyID);
  if (!readKey) return std::unexpected(readKey.error());
  keys.readKey = std::move(*readKey);
  // A volume copies the id as the governing payload states it, empty if absent; a mutable record
  // takes the id of the key that was found.
  r.ReadKeyID = readKeyIdFromPayload ? g.Payload.ReadKeyID.value_or("") : keys.readKey.ID;
  // A failure from here on leaves the record partly filled, with the read key id and perhaps the
  // update key already set.
  auto update = store::GetAsymmetricKey(entry, g.PublicUpdateKey.Id);
  if (!update) return base::fail("unable to find update Key");
  keys.update = std::move(*update);
  r.PublicUpdateKey = publicKeyOf(keys.update);
  auto remove = store::GetAsymmetricKey(entry, g.PublicDeleteKey.Id);
  if (!remove) return base::fail("unable to find delete Key");
  keys.remove = std::move(*remove);
  r.PublicDeleteKey = publicKeyOf(keys.remove);
  return keys;
}

// What Sign does with a kind's secret. `secret` null keeps the record's encryptedPayload as it
// is; otherwise the payload is emptied and the secret sealed into it when present, or, with
// `evenAbsent` (the key store's), sealed whatever it holds over the payload it replaces.
struct Sealing {
  const AnyValue* secret = nullptr;
  bool evenAbsent = false;
};

// Sign of every kind: the public keys checked, the primary key, the secret sealed under the read
// key `readKeyId` of the cache entry `entry`, then the update message (`updateMessage`()) and both
// signatures; `capital` names the key in the texts of a missing pair.
template <typename R, typename UpdateMessageOf>
base::Result<void> signRecord(const base::Context& ctx, R& r, std::string_view ns,
                              const std::optional<std::string>& entry, const std::optional<std::string>& readKeyId,
                              Sealing sealing, UpdateMessageOf updateMessage, std::string_view capital) {
  // Done before anything in the record is touched, so a record with incomplete keys is returned
  // unchanged; it also guards the dereferences in setPrimaryKey.
  TOLM_TRY(checkPublicKeys(r, false));
  // If the secret turns out not to be present, the payload stays empty, so a previous one does not
  // survive the new signing.
  if (sealing.secret && !sealing.evenAbsent) r.EncryptedPayload = std::string();
  setPrimaryKey(ctx, r, ns);
  // Needed even when nothing is sealed: without the read key in the cache, signing fails.
  TOLM_TRY_ASSIGN(const SymmetricKey readKey, findReadKey(entry, readKeyId));
  if (sealing.secret && (sealing.evenAbsent || sealing.secret->present())) {
    TOLM_TRY_ASSIGN(r.EncryptedPayload, encryptJson(ctx, *sealing.secret, readKey));
  }
  // Called this late on purpose: the message hashes the encrypted payload, so building it before
  // the sealing would sign the old contents.
  TOLM_TRY_ASSIGN(const std::string update, updateMessage());
  return signMessages(ctx, r, ns, update, entry, capital);
}

// Update of every kind: the public keys checked, the namespace its unique ids give, the public
// payload (`withPublicPayload`: the record's own, else none), both sequence numbers moved on, then
// `sign`(namespace, public payload).
template <bool withPublicPayload, typename R, typename SignFn>
base::Result<void> updateRecord(R& r, SignFn sign) {
  // This check, the namespace and the payload's encoding come before the numbers move, so their
  // failures leave the record as it was.
  TOLM_TRY(checkPublicKeys(r, false));
  TOLM_TRY_ASSIGN(const std::string ns, NamespaceOf(r));
  AnyValue publicPayload;
  if constexpr (withPublicPayload) {
    // Encoded afresh from the record, so changes made to the payload since the last signing are
    // covered by the new signature.
    TOLM_TRY_ASSIGN(publicPayload, AnyValue::record(r.Payload));
  }
  // Both numbers are part of the signed messages and have to change before signing. If signing
  // then fails, they stay moved on.
  r.ExpireSequenceNumber = nextSequenceNumber(r.ExpireSequenceNumber);
  r.UpdateSequenceNumber = nextSequenceNumber(r.UpdateSequenceNumber);
  return sign(ns, publicPayload);
}

// LoadNewKeys of the kinds whose key document lists key pairs: each filed in the cache entry `entry`.
template <typename R>
base::Result<void> loadKeyPairs(const base::Context& ctx, const R& r, const std::optional<std::string>& entry) {
  // The read key must already be in the cache, since it is what opens the document.
  TOLM_TRY_ASSIGN(const SymmetricKey readKey, findReadKey(entry, r.ReadKeyID));
  TOLM_TRY_ASSIGN(const std::string plain, plainKeyDocument(ctx, r.EncryptedNewKeys, readKey));
  // The whole document is decoded before the first pair is filed, so an invalid one leaves the
  // cache untouched.
  TOLM_TRY_ASSIGN(const std::vector<AsymmetricKeyPair> pairs, decodeKeyPairs(plain));
  for (const auto& p : pairs) store::AddAsymmetricKey(entry, p);
  return base::ok();
}

// LoadNewKeys of the kinds whose key document holds one symmetric key under `member`: the key,
// filed in the cache entry `entry`.
template <typename R>
base::Result<SymmetricKey> loadSymmetricKey(const base::Context& ctx, const R& r,
                                            const std::optional<std::string>& entry, std::string_view member) {
  // The same first two steps as loadKeyPairs; just the form of the document differs.
  TOLM_TRY_ASSIGN(const SymmetricKey readKey, findReadKey(entry, r.ReadKeyID));
  TOLM_TRY_ASSIGN(const std::string plain, plainKeyDocument(ctx, r.EncryptedNewKeys, readKey));
  TOLM_TRY_ASSIGN(SymmetricKey key, decodeSymmetricDocument(plain, member));
  // Filed as well as returned, so later lookups by the key's id find it.
  store::AddSymmetricKey(entry, key);
  return key;
}

// The key is named by the record's own ReadKeyID but searched in the governing record's cache
// entry.
template <typename R>
base::Result<std::vector<uint8_t>> decryptPayload(const base::Context& ctx, const R& r,
                                                  const PermissionRecord& governing) {
  TOLM_TRY_ASSIGN(const SymmetricKey readKey, findReadKey(governing.SfsUniqueIDs.PermissionRecordID, r.ReadKeyID));
  return crypto::Decrypt(ctx, r.EncryptedPayload, readKey);
}

}  // namespace

// ---- AnyValue ----

AnyValue AnyValue::text(std::string_view s) { return AnyValue(base::json::quote(s), !s.empty()); }

// Keeps the compact form of the text and decides whether the value counts as present. Null, false,
// the empty text and zero do not; objects and arrays do, even when empty.
base::Result<AnyValue> AnyValue::json(std::string_view text) {
  auto tree = openapi::parseJson(text);
  if (!tree) return std::unexpected(tree.error());
  // The starting value serves the kinds without a case of their own, which fall to the default
  // branch.
  bool present = true;
  switch (tree->kind) {
    case openapi::JsonValue::Kind::Null:
      present = false;
      break;
    case openapi::JsonValue::Kind::Bool:
      present = tree->boolean;
      break;
    case openapi::JsonValue::Kind::String:
      present = !tree->string.empty();
      break;
    case openapi::JsonValue::Kind::Number: {
      const double d = std::strtod(std::string(tree->raw).c_str(), nullptr);
      // Both 0 and 0.0 count as absent, but -0 has its sign bit set and counts as present.
      present = d != 0 || std::signbit(d);
      break;
    }
    default:
      break;
  }
  // The signed hash is taken over this text, so spacing in the input makes no difference to the
  // message.
  return AnyValue(openapi::compactJson(*tree), present);
}

// ---- messages and namespaces ----

base::Result<std::string> UpdateMessage(const base::Context& ctx, const KeyStore& r, std::string_view ns) {
  // A key store hashes both texts even when they are empty, unlike the optional parts of a mutable
  // or permission record.
  return updateMessage(ctx, r, ns, Tail{&r.EncryptedNewKeys, nullptr, &r.EncryptedPayload});
}
base::Result<std::string> UpdateMessage(const base::Context& ctx, const MutableRecord& r, std::string_view ns,
                                        const AnyValue& publicPayload) {
  // Empty parts and a public payload that is not present are left out, so they add nothing to the
  // message.
  return updateMessage(ctx, r, ns,
                       Tail{ifNotEmpty(r.EncryptedNewKeys), publicPayload.present() ? &publicPayload.jsonText() : nullptr,
                            ifNotEmpty(r.EncryptedPayload)});
}
base::Result<std::string> UpdateMessage(const base::Context& ctx, const PermissionRecord& r, std::string_view ns,
                                        const AnyValue& publicPayload) {
  // An encrypted payload that is absent and one that is empty give the same message.
  return updateMessage(ctx, r, ns,
                       Tail{ifNotEmpty(r.EncryptedNewKeys), publicPayload.present() ? &publicPayload.jsonText() : nullptr,
                            r.EncryptedPayload ? ifNotEmpty(*r.EncryptedPayload) : nullptr});
}
// A mix of the two rules: the new keys are hashed even when empty, the encrypted payload just when
// it holds something.
base::Result<std::string> UpdateMessage(const base::Context& ctx, const Volume& r, std::string_view ns) {
  return updateMessage(ctx, r, ns, Tail{&r.EncryptedNewKeys, nullptr, ifNotEmpty(r.EncryptedPayload)});
}
base::Result<std::string> ExpireMessage(const base::Context& ctx, const KeyStore& r, std::string_view ns) {
  return expireMessage(ctx, r, ns);
}
base::Result<std::string> ExpireMessage(const base::Context& ctx, const MutableRecord& r, std::string_view ns) {
  return expireMessage(ctx, r, ns);
}
base::Result<std::string> ExpireMessage(const base::Context& ctx, const PermissionRecord& r, std::string_view ns) {
  return expireMessage(ctx, r, ns);
}
base::Result<std::string> ExpireMessage(const base::Context& ctx, const Volume& r, std::string_view ns) {
  return expireMessage(ctx, r, ns);
}

// Account id, then key id: "acc" and "k1" give "acck1". The result enters both messages and the
// primary key, so its order must not change.
base::Result<std::string> NamespaceOf(const KeyStore& r) {
  auto account = uniqueId(r.SfsUniqueIDs.AccountID, "accountID");
  if (!account) return account;
  auto key = uniqueId(r.SfsUniqueIDs.KeyID, "keyID");
  if (!key) return key;
  return *account + *key;
}
// The permission record id comes first here and the account id second, the reverse of a key store,
// where the account leads.
base::Result<std::string> NamespaceOf(const PermissionRecord& r) {
  auto permission = uniqueId(r.SfsUniqueIDs.PermissionRecordID, "permissionRecordID");
  if (!permission) return permission;
  auto account = uniqueId(r.SfsUniqueIDs.AccountID, "accountID");
  if (!account) return account;
  return *permission + *account;
}
// One id is the whole namespace; if it is absent, the error names it.
base::Result<std::string> NamespaceOf(const MutableRecord& r) { return uniqueId(r.SfsUniqueIDs.MID, "mID"); }
base::Result<std::string> NamespaceOf(const Volume& r) { return uniqueId(r.SfsUniqueIDs.VolumeID, "volumeID"); }

// Adds one within the 32-bit range: 41 gives 42, and 2147483646 gives 0, because the sum equals
// the divisor. For 2147483647 the sum wraps to -2147483648, whose remainder is -1, and the next
// step from -1 gives 0.
int32_t nextSequenceNumber(int32_t x) {
  // Computed in 64 bits, since adding to the largest int32_t would overflow, which is undefined in
  // C++.
  int64_t next = int64_t{x} + 1;
  if (next > INT32_MAX) next -= int64_t{1} << 32;  // the 32-bit sum wraps
  return static_cast<int32_t>(next % 2147483647);   // the remainder keeps the dividend's sign
}

// ---- KeyStore ----

base::Result<void> Create(const base::Context& ctx, KeyStore& r, const PermissionRecord& governing) {
  // A key store gets fresh keys of its own, but they are filed under the governing record's entry,
  // where Sign and LoadNewKeys look for them.
  const auto& entry = governing.SfsUniqueIDs.PermissionRecordID;
  auto readKey = crypto::GenerateAESKey(ctx);
  if (!readKey) return std::unexpected(readKey.error());
  r.ReadKeyID = readKey->ID;
  // Filed before the pairs are made, so a failure further down leaves this key in the cache.
  store::AddSymmetricKey(entry, *readKey);
  auto update = crypto::GenerateRSAKeyPair(ctx);
  if (!update) return std::unexpected(update.error());
  r.PublicUpdateKey = publicKeyOf(*update);
  auto remove = crypto::GenerateRSAKeyPair(ctx);
  if (!remove) return std::unexpected(remove.error());
  r.PublicDeleteKey = publicKeyOf(*remove);
  // Filed once both pairs exist, so a failed second generation leaves no lone pair behind.
  store::AddAsymmetricKey(entry, *update);
  store::AddAsymmetricKey(entry, *remove);
  // Sealed under the new read key, which is not in the document itself: whoever loads these keys
  // must get the read key some other way.
  auto sealed = crypto::Encrypt(ctx, bytesOf(keyPairsJson({&*update, &*remove})), *readKey);
  if (!sealed) return std::unexpected(sealed.error());
  r.EncryptedNewKeys = std::move(*sealed);
  finishCreate(r);
  return base::ok();
}

base::Result<void> Sign(const base::Context& ctx, KeyStore& r, std::string_view ns, const AnyValue& payload,
                        const PermissionRecord& governing) {
  // The true flag seals the payload even when it counts as absent, so a null or empty value is
  // encrypted as well.
  return signRecord(
      ctx, r, ns, governing.SfsUniqueIDs.PermissionRecordID, r.ReadKeyID, {&payload, true},
      [&] { return UpdateMessage(ctx, r, ns); }, "key");
}

// Passes the new payload through to Sign; the namespace comes from the record's ids instead of the
// caller. The update and delete pairs must be in the cache.
base::Result<void> Update(const base::Context& ctx, KeyStore& r, const AnyValue& payload,
                          const PermissionRecord& governing) {
  return updateRecord<false>(
      r, [&](std::string_view ns, const AnyValue&) { return Sign(ctx, r, ns, payload, governing); });
}

// Files the pairs that Create sealed, which lets another process sign or update this key store
// afterwards.
base::Result<void> LoadNewKeys(const base::Context& ctx, const KeyStore& r, const PermissionRecord& governing) {
  return loadKeyPairs(ctx, r, governing.SfsUniqueIDs.PermissionRecordID);
}

base::Result<std::vector<uint8_t>> DecryptPayload(const base::Context& ctx, const KeyStore& r,
                                                  const PermissionRecord& governing) {
  return decryptPayload(ctx, r, governing);
}

// ---- MutableRecord ----

base::Result<MutableKeys> Create(const base::Context& ctx, MutableRecord& r, const PermissionRecord& governing,
                                 const crypto::SymmetricKey& blockKey) {
  // With false, the record's ReadKeyID becomes the id of the key found in the cache.
  auto keys = borrowKeys(r, governing, false);
  if (!keys) return std::unexpected(keys.error());
  MutableKeys doc{blockKey};
  // The block key is sealed under the borrowed read key and returned to the caller. Create does
  // not file it in the cache; LoadNewKeys does.
  auto sealed = crypto::Encrypt(ctx, bytesOf(symmetricDocumentJson("BlockKey", blockKey)), keys->readKey);
  if (!sealed) return std::unexpected(sealed.error());
  r.EncryptedNewKeys = std::move(*sealed);
  finishCreate(r);
  return doc;
}

// The public payload goes into the message just as it is passed in, so it should be the encoding
// of the record's own payload; Update makes sure of that. The read key is chosen by the governing
// payload's id.
base::Result<void> Sign(const base::Context& ctx, MutableRecord& r, std::string_view ns,
                        const AnyValue& publicPayload, const AnyValue& secret, const PermissionRecord& governing) {
  return signRecord(
      ctx, r, ns, governing.SfsUniqueIDs.PermissionRecordID, governing.Payload.ReadKeyID, {&secret},
      [&] { return UpdateMessage(ctx, r, ns, publicPayload); }, "key");
}

// The secret has to be given again at each update: one that is not present empties the encrypted
// payload.
base::Result<void> Update(const base::Context& ctx, MutableRecord& r, const AnyValue& secret,
                          const PermissionRecord& governing) {
  return updateRecord<true>(r, [&](std::string_view ns, const AnyValue& publicPayload) {
    return Sign(ctx, r, ns, publicPayload, secret, governing);
  });
}

base::Result<MutableKeys> LoadNewKeys(const base::Context& ctx, const MutableRecord& r,
                                      const PermissionRecord& governing) {
  // The member name must match the one Create wrote, since another name would be skipped as
  // unknown.
  TOLM_TRY_ASSIGN(SymmetricKey key, loadSymmetricKey(ctx, r, governing.SfsUniqueIDs.PermissionRecordID, "BlockKey"));
  return MutableKeys{std::move(key)};
}

base::Result<std::vector<uint8_t>> DecryptPayload(const base::Context& ctx, const MutableRecord& r,
                                                  const PermissionRecord& governing) {
  return decryptPayload(ctx, r, governing);
}

// ---- PermissionRecord ----

base::Result<void> Create(const base::Context& ctx, PermissionRecord& r, std::string_view readKeyId) {
  // The record's own id names the cache entry, so it must be set and the read key filed under it
  // before this call.
  const auto& entry = r.SfsUniqueIDs.PermissionRecordID;
  auto readKey = findReadKey(entry, std::string(readKeyId));
  if (!readKey) return std::unexpected(readKey.error());
  r.ReadKeyID = readKey->ID;
  auto pair = crypto::GenerateRSAKeyPair(ctx);
  if (!pair) return std::unexpected(pair.error());
  // One pair serves as both update and delete key, which makes the two public keys identical.
  r.PublicUpdateKey = publicKeyOf(*pair);
  r.PublicDeleteKey = publicKeyOf(*pair);
  store::AddAsymmetricKey(entry, *pair);
  // The document still lists two pairs, update then delete, in the same form as a key store's, so
  // loadKeyPairs can read either kind.
  auto sealed = crypto::Encrypt(ctx, bytesOf(keyPairsJson({&*pair, &*pair})), *readKey);
  if (!sealed) return std::unexpected(sealed.error());
  r.EncryptedNewKeys = std::move(*sealed);
  finishCreate(r);
  return base::ok();
}

namespace {

// A permission record governs itself: its keys are in its own cache entry. Update passes no
// secret, so its encryptedPayload stays as it is.
base::Result<void> signPermission(const base::Context& ctx, PermissionRecord& r, std::string_view ns,
                                  const AnyValue& publicPayload, const AnyValue* secret) {
  // A null secret tells signRecord to neither empty nor seal the payload; the read key is looked
  // up all the same.
  return signRecord(
      ctx, r, ns, r.SfsUniqueIDs.PermissionRecordID, r.ReadKeyID, {secret},
      [&] { return UpdateMessage(ctx, r, ns, publicPayload); }, "key");
}

}  // namespace

// Passes the secret by address, so an encrypted payload already in the record is emptied or
// replaced.
base::Result<void> Sign(const base::Context& ctx, PermissionRecord& r, std::string_view ns,
                        const AnyValue& publicPayload, const AnyValue& secret) {
  return signPermission(ctx, r, ns, publicPayload, &secret);
}

// Takes no secret: the signature is renewed over the encrypted payload that the record already
// holds.
base::Result<void> Update(const base::Context& ctx, PermissionRecord& r) {
  return updateRecord<true>(r, [&](std::string_view ns, const AnyValue& publicPayload) {
    return signPermission(ctx, r, ns, publicPayload, nullptr);
  });
}

base::Result<void> LoadNewKeys(const base::Context& ctx, const PermissionRecord& r) {
  return loadKeyPairs(ctx, r, r.SfsUniqueIDs.PermissionRecordID);
}

// Works from the record alone, without the key cache: both messages are rebuilt and checked
// against the stored signatures, the expire signature first. The caller must pass the same
// namespace and public payload that were signed.
base::Result<void> Verify(const base::Context& ctx, const PermissionRecord& r, std::string_view ns,
                          const AnyValue& publicPayload) {
  // Here the key itself is required too, which makes the four dereferences in asKey valid.
  if (auto ok = checkPublicKeys(r, true); !ok) return ok;
  // crypto::Verify is given the public key in the four-field key type, so the order must be id,
  // format, algorithm, key.
  auto asKey = [](const PublicKey& k) { return SymmetricKey{*k.Id, *k.Format, *k.Algorithm, *k.Key}; };
  auto expire = ExpireMessage(ctx, r, ns);
  if (!expire) return std::unexpected(expire.error());
  if (auto ok = crypto::Verify(ctx, *expire, r.ExpireSignature, asKey(r.PublicDeleteKey)); !ok) return ok;
  auto update = UpdateMessage(ctx, r, ns, publicPayload);
  if (!update) return std::unexpected(update.error());
  return crypto::Verify(ctx, *update, r.UpdateSignature, asKey(r.PublicUpdateKey));
}

// ---- Volume ----

base::Result<VolumeKeys> Create(const base::Context& ctx, Volume& r, const PermissionRecord& governing,
                                const crypto::SymmetricKey& dedupKey) {
  // With true, ReadKeyID is copied from the governing payload rather than from the key found.
  auto keys = borrowKeys(r, governing, true);
  if (!keys) return std::unexpected(keys.error());
  // Filed right away, unlike a mutable record's block key, and before the sealing, so it stays in
  // the cache even if encryption fails.
  store::AddSymmetricKey(governing.SfsUniqueIDs.PermissionRecordID, dedupKey);
  VolumeKeys doc{dedupKey};
  auto sealed = crypto::Encrypt(ctx, bytesOf(symmetricDocumentJson("DedupKey", dedupKey)), keys->readKey);
  if (!sealed) return std::unexpected(sealed.error());
  r.EncryptedNewKeys = std::move(*sealed);
  finishCreate(r);
  return doc;
}

base::Result<void> Sign(const base::Context& ctx, Volume& r, std::string_view ns, const AnyValue& secret,
                        const PermissionRecord& governing) {
  // A volume has no public payload in its message. The capital K changes just the error text:
  // "unable to find update Key".
  return signRecord(
      ctx, r, ns, governing.SfsUniqueIDs.PermissionRecordID, r.ReadKeyID, {&secret},
      [&] { return UpdateMessage(ctx, r, ns); }, "Key");
}

// Signs again with the given secret; no public payload is encoded, and the one handed to the
// callback is an unused default.
base::Result<void> Update(const base::Context& ctx, Volume& r, const AnyValue& secret,
                          const PermissionRecord& governing) {
  return updateRecord<false>(r,
                             [&](std::string_view ns, const AnyValue&) { return Sign(ctx, r, ns, secret, governing); });
}

// Opens the document that Create sealed, files the key in the governing record's entry and returns
// it.
base::Result<VolumeKeys> LoadNewKeys(const base::Context& ctx, const Volume& r, const PermissionRecord& governing) {
  TOLM_TRY_ASSIGN(SymmetricKey key, loadSymmetricKey(ctx, r, governing.SfsUniqueIDs.PermissionRecordID, "DedupKey"));
  return VolumeKeys{std::move(key)};
}

base::Result<std::vector<uint8_t>> DecryptPayload(const base::Context& ctx, const Volume& r,
                                                  const PermissionRecord& governing) {
  return decryptPayload(ctx, r, governing);
}

// Made on the first call, which C++ keeps to a single thread, and then shared; the reference stays
// valid until static objects are destroyed at exit.
const misc::TolmEventLogger& log() {
  static const misc::TolmEventLogger logger = misc::GenerateTolmLogger("agent:tolmplatformv2");
  return logger;
}

}  // namespace tolm::tolmplatformv2
