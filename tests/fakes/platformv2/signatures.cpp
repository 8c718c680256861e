// The fake's own reading of the signed records: messages rebuilt from the record's JSON and
// signatures checked with OpenSSL's EVP calls, apart from the agent's crypto code.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "lib/base/json/writer.h"
#include "tests/fakes/platformv2/platformv2.h"

namespace tolm::fakes {
namespace {

using json = nlohmann::json;

// Two lowercase digits per byte, high half first: 0x1f becomes "1f".
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// "1220" followed by the hex SHA-256 of the text.
std::string mh(std::string_view text) {
  // SHA-256 fills exactly 32 bytes, so the result has 4 + 64 = 68 characters, for empty text too.
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return "1220" + hex(digest, n);
}

// Empty text decodes to an empty string, not to nullopt, so a missing signature gets past this
// step and fails in the verification itself.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so these are cut off here: "eA==" yields n = 3
  // with pad = 2, leaving 1 byte.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Treats a null member, an absent one and a parent that is no object alike. The pointer refers
// into j and is valid only as long as j is.
const json* member(const json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> text(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// An absent member adds nothing to a message, exactly like an empty one.
std::string textOr(const json& j, const char* name) { return text(j, name).value_or(""); }

// Anything but an integer counts as "0", so a record without a sequence number gives the same
// message as one with 0.
std::string number(const json& j, const char* name) {
  const json* m = member(j, name);
  return m && m->is_number_integer() ? std::to_string(m->get<int64_t>()) : "0";
}

// Compact JSON with the members in the order given, absent ones left out, strings escaped with
// "<", ">" and "&" as \u003c, \u003e and \u0026.
std::string orderedJson(const json& j, std::initializer_list<const char*> order) {
  std::string out = "{";
  for (const char* name : order) {
    auto v = text(j, name);
    if (!v) continue;
    // A length above 1 means a member already follows the opening brace.
    if (out.size() > 1) out += ",";
    out += base::json::quote(name) + ":" + base::json::quote(*v);
  }
  return out + "}";
}

// The order of the names decides the hashed bytes; changing it makes every signature over such a
// hash fail.
std::string publicKeyJson(const json& k) { return orderedJson(k, {"id", "format", "algorithm", "key"}); }

// The member key is base64 of PEM text, which verify decodes; the other three go into the message
// as plain text.
struct Key {
  std::string id, format, algorithm, key;
};

// All four fields must be strings, though they may be empty. publicKeyJson is more lenient and
// just leaves absent ones out.
base::Result<Key> publicKey(const json& record, const char* name) {
  const json* k = member(record, name);
  if (!k) return base::fail(std::string(name) + " is missing");
  Key out;
  for (auto [field, dest] : {std::pair{"id", &out.id}, {"format", &out.format}, {"algorithm", &out.algorithm}, {"key", &out.key}}) {
    auto v = text(*k, field);
    if (!v) return base::fail(std::string(name) + " has no " + field);
    *dest = *v;
  }
  return out;
}

// The ids are joined without a separator and in a fixed order: a key store with accountID "a" and
// keyID "x" gives "ax".
base::Result<std::string> namespaceOf(std::string_view resource, const json& record) {
  const json* ids = member(record, "sfsUniqueIDs");
  auto part = [&](const char* name) -> base::Result<std::string> {
    auto v = ids ? text(*ids, name) : std::nullopt;
    if (!v) return base::fail(std::string("sfsUniqueIDs.") + name + " is missing");
    return *v;
  };
  auto join = [&](const char* a, const char* b) -> base::Result<std::string> {
    auto x = part(a);
    if (!x) return x;
    auto y = part(b);
    if (!y) return y;
    return *x + *y;
  };
  if (resource == "keyStore") return join("accountID", "keyID");
  if (resource == "permissionRecord") return join("permissionRecordID", "accountID");
  if (resource == "mutableRecord") return part("mID");
  if (resource == "volume") return part("volumeID");
  // Reached when a rebuild function is called directly with another kind; checkRecordSignatures
  // returns before that.
  return base::fail("not a signed kind: " + std::string(resource));
}

base::Result<void> verify(const Key& key, std::string_view message, std::string_view signature) {
  auto pem = base64Decode(key.key);
  if (!pem) return base::fail("key is not base64");
  // The BIO reads pem's memory without copying it, so pem has to be declared before it and outlive
  // it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  // A PEM key of another type, such as an EC key, loads without error, so the type is tested as
  // well.
  if (!pkey || EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) return base::fail("key is no PEM RSA public key");
  auto sig = base64Decode(signature);
  if (!sig) return base::fail("signature is not base64");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No key context is requested, which leaves the padding at OpenSSL's default for RSA, PKCS #1
  // v1.5.
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return base::fail("verify init");
  int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // 0 means a mismatch and a negative value another error; both refuse the record.
  if (rc != 1) return base::fail("signature does not verify");
  return base::ok();
}

}  // namespace

// Concatenates the parts with no separators, so their order and the rules for leaving one out must
// match the signer's exactly. The signing key's id, format and algorithm go in as text, the other
// key only as a hash.
base::Result<std::string> rebuiltUpdateMessage(std::string_view resource, const json& record) {
  auto ns = namespaceOf(resource, record);
  if (!ns) return ns;
  auto update = publicKey(record, "publicUpdateKey");
  if (!update) return std::unexpected(update.error());
  const json* remove = member(record, "publicDeleteKey");
  if (!remove) return base::fail("publicDeleteKey is missing");
  std::string m = *ns + textOr(record, "version") + update->id + update->format + update->algorithm;
  m += mh(publicKeyJson(*remove));
  m += textOr(record, "readKeyID") + number(record, "updateSequenceNumber");
  const std::string newKeys = textOr(record, "encryptedNewKeys");
  const std::optional<std::string> payload = text(record, "encryptedPayload");
  const bool alwaysNewKeys = resource == "keyStore" || resource == "volume";
  // A volume without new keys still adds the 68-character hash of empty text; a mutable record
  // without them adds nothing.
  if (alwaysNewKeys || !newKeys.empty()) m += mh(newKeys);
  // Stands for "nothing to hash": a payload with none of the listed string members also yields
  // "{}" and is left out like an absent one.
  std::string publicPayload = "{}";
  if (resource == "mutableRecord" && member(record, "payload")) {
    publicPayload = orderedJson(*member(record, "payload"), {"hashCID", "replicationType", "version", "owningAccountID"});
  } else if (resource == "permissionRecord" && member(record, "payload")) {
    publicPayload = orderedJson(*member(record, "payload"), {"readKeyID"});
  }
  if (publicPayload != "{}") m += mh(publicPayload);
  // A key store adds this hash even with no payload, so one lacking both fields ends in two hashes
  // of empty text.
  if (resource == "keyStore" || (payload && !payload->empty())) m += mh(payload.value_or(""));
  return m;
}

// Mirrors the update message with the keys' roles swapped: the delete key signs and the update key
// is hashed. The two numbers follow each other directly, so sequence 1 and time 20 end the message
// with "120".
base::Result<std::string> rebuiltExpireMessage(std::string_view resource, const json& record) {
  auto ns = namespaceOf(resource, record);
  if (!ns) return ns;
  auto remove = publicKey(record, "publicDeleteKey");
  if (!remove) return std::unexpected(remove.error());
  const json* update = member(record, "publicUpdateKey");
  if (!update) return base::fail("publicUpdateKey is missing");
  return *ns + textOr(record, "version") + remove->id + remove->format + remove->algorithm + mh(publicKeyJson(*update)) +
         number(record, "expireSequenceNumber") + number(record, "expireTime");
}

base::Result<void> checkRecordSignatures(std::string_view resource, const json& record) {
  if (resource != "keyStore" && resource != "permissionRecord" && resource != "mutableRecord" && resource != "volume") {
    return base::ok();
  }
  // Building this message already needs both public keys, so a missing publicUpdateKey is reported
  // here, before any signature is checked.
  auto expire = rebuiltExpireMessage(resource, record);
  if (!expire) return std::unexpected(expire.error());
  auto remove = publicKey(record, "publicDeleteKey");
  if (!remove) return std::unexpected(remove.error());
  // Only a failed verification gets the "expire signature: " prefix; errors from building the
  // message are passed on unchanged.
  if (auto ok = verify(*remove, *expire, textOr(record, "expireSignature")); !ok) {
    return base::fail("expire signature: " + ok.error().text());
  }
  // Reached only once the expire signature has verified, so a record with two bad signatures
  // reports just the first.
  auto update = rebuiltUpdateMessage(resource, record);
  if (!update) return std::unexpected(update.error());
  auto key = publicKey(record, "publicUpdateKey");
  if (!key) return std::unexpected(key.error());
  if (auto ok = verify(*key, *update, textOr(record, "updateSignature")); !ok) {
    return base::fail("update signature: " + ok.error().text());
  }
  return base::ok();
}

}  // namespace tolm::fakes
