/*
 * Creates RSA pairs as Base64 of PEM text, and signs and verifies with such texts. Signing and
 * verifying take the same path: keyBlock undoes Base64 and PEM, a parser turns the DER into an
 * EVP_PKEY, and the digest call does the rest. Sign and SignWithPKCS1 differ in their parser,
 * since the shared "PRIVATE KEY" label does not tell the two private forms apart. Buffers of
 * private DER are wiped once they have been parsed or encoded.
 */
#include "src/crypto/rsa.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "src/config/keys.h"
#include "src/crypto/encoding.h"
#include "src/crypto/openssl_error.h"
#include "src/utils/multihash.h"

namespace tolm::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// DER output of an i2d-style encoder.
template <typename F>
base::Result<std::vector<uint8_t>> der(F encode, std::string_view what) {
  // Given a null pointer, an i2d function allocates the output itself and leaves it to the caller
  // to free.
  unsigned char* buf = nullptr;
  int n = encode(&buf);
  if (n <= 0) return base::fail(openSslError(what));
  std::vector<uint8_t> out(buf, buf + n);
  // The bytes can be a private key, so the buffer is wiped as it is freed; `out` already has its
  // copy.
  OPENSSL_clear_free(buf, n);
  return out;
}

base::Result<std::vector<uint8_t>> pkixDer(EVP_PKEY* k) {
  return der([&](unsigned char** b) { return i2d_PUBKEY(k, b); }, "x509: PKIX encoding");
}

base::Result<std::vector<uint8_t>> pkcs8Der(EVP_PKEY* k) {
  // Gives a new object that this function owns. An encoding failure in der comes back as a value,
  // so the free below runs in that case too.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  if (!p8) return base::fail(openSslError("x509: PKCS#8 encoding"));
  auto out = der([&](unsigned char** b) { return i2d_PKCS8_PRIV_KEY_INFO(p8, b); }, "x509: PKCS#8 encoding");
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// Decodes DER of one structure ("PrivateKeyInfo", "type-specific", "SubjectPublicKeyInfo").
base::Result<Pkey> decodeDer(std::span<const uint8_t> bytes, const char* structure, const char* keyType, int selection,
                             std::string_view what) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keyType, selection, nullptr, nullptr);
  if (!dctx) return base::fail(openSslError(what));
  const unsigned char* p = bytes.data();
  size_t len = bytes.size();
  const int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  // The decoder lowers `len` by what it consumed, so a rest other than 0 means trailing bytes and
  // the input is refused. A key may already exist by then, hence the free, which accepts null as
  // well.
  if (ok != 1 || !key || len != 0) {
    EVP_PKEY_free(key);
    return base::fail(openSslError(what));
  }
  return Pkey(key);
}

std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> readPkcs8(std::span<const uint8_t> bytes) {
  const unsigned char* p = bytes.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(bytes.size()));
  // d2i moves `p` past the structure it read. If `p` stops short of the end, extra bytes follow
  // and the result becomes null, just as for a failed parse.
  if (info && p != bytes.data() + bytes.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    info = nullptr;
  }
  return {info, PKCS8_PRIV_KEY_INFO_free};
}

base::Result<Pkey> parsePkcs8(std::span<const uint8_t> bytes) {
  auto info = readPkcs8(bytes);
  // The EVP_PKEY is a separate object, so `info` can be released on return. With a null `info` the
  // error text comes from the failed d2i call.
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info.get()) : nullptr;
  if (!key) return base::fail(openSslError("x509: failed to parse PKCS#8 private key"));
  return Pkey(key);
}

base::Result<Pkey> parsePkcs1(std::span<const uint8_t> bytes) {
  // The decoder also takes PKCS#8 for "type-specific"; a PKCS#1 reader must not.
  if (readPkcs8(bytes)) return base::fail("x509: failed to parse PKCS#1 private key (a PKCS#8 key)");
  // For a real PKCS#1 key the PKCS#8 attempt above has failed and queued errors. Without this
  // clear, openSslError would report that expected failure instead of the decoder's own.
  ERR_clear_error();
  return decodeDer(bytes, "type-specific", "RSA", EVP_PKEY_KEYPAIR, "x509: failed to parse PKCS#1 private key");
}

base::Result<Pkey> parsePkix(std::span<const uint8_t> bytes) {
  // No key type is asked for, so other public keys parse too; Verify makes the RSA check itself.
  return decodeDer(bytes, "SubjectPublicKeyInfo", nullptr, EVP_PKEY_PUBLIC_KEY, "x509: failed to parse public key");
}

base::Result<std::string> signDigest(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `md` and must not be freed on its own. The padding is set by name because
  // the verifier has to use the same one.
  if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return base::fail(openSslError("crypto/rsa: sign"));
  size_t len = 0;
  // With a null output this call only reports the largest signature size, 512 bytes for a 4096-bit
  // key. The second call signs and stores the true length in `len`, to which the buffer is then
  // cut.
  if (EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return base::fail(openSslError("crypto/rsa: sign"));
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return base::fail(openSslError("crypto/rsa: sign"));
  sig.resize(len);
  return base64Encode(sig);
}

// Base64 text -> first PEM block.
base::Result<PemBlock> keyBlock(std::string_view base64Pem) {
  auto pem = base64Decode(base64Pem);
  if (!pem) return std::unexpected(pem.error());
  // The view points into the local `pem`, which is fine because PemBlock owns its type and bytes.
  return pemDecodeFirst(std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()));
}

// Leaves ID empty for the caller to fill, because the two callers hash different forms of the
// public key.
base::Result<AsymmetricKeyPair> pairFrom(const std::vector<uint8_t>& pkix, const std::vector<uint8_t>& priv) {
  AsymmetricKeyPair pair;
  pair.Format = "SHA256withRSA";
  pair.Algorithm = "RSA";
  pair.PublicKey = base64Encode(pemEncode("PUBLIC KEY", pkix));
  pair.PrivateKey = base64Encode(pemEncode("PRIVATE KEY", priv));
  return pair;
}

}  // namespace

void to_json(nlohmann::json& j, const AsymmetricKeyPair& k) {
  j = nlohmann::json{{"ID", k.ID},
                     {"Format", k.Format},
                     {"Algorithm", k.Algorithm},
                     {"PublicKey", k.PublicKey},
                     {"PrivateKey", k.PrivateKey}};
}

void from_json(const nlohmann::json& j, AsymmetricKeyPair& k) {
  // An absent key gives an empty field, while a value that is not a string makes the JSON library
  // throw.
  k.ID = j.value("ID", "");
  k.Format = j.value("Format", "");
  k.Algorithm = j.value("Algorithm", "");
  k.PublicKey = j.value("PublicKey", "");
  k.PrivateKey = j.value("PrivateKey", "");
}

std::string toJsonText(const AsymmetricKeyPair& k) {
  // The ordered type keeps insertion order; plain nlohmann::json sorts its keys and would put
  // "Algorithm" first.
  nlohmann::ordered_json j;
  j["ID"] = k.ID;
  j["Format"] = k.Format;
  j["Algorithm"] = k.Algorithm;
  j["PublicKey"] = k.PublicKey;
  j["PrivateKey"] = k.PrivateKey;
  return j.dump();
}

std::string pemEncode(std::string_view type, std::span<const uint8_t> der) {
  std::string body = base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // append takes what is left on the last round, so 100 characters make lines of 64 and 36. An
  // empty body makes no line at all.
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

base::Result<PemBlock> pemDecodeFirst(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    // A BEGIN line must start a line.
    if (pos != 0 && text[pos - 1] != '\n') {
      // Moves past this marker, or the next find would return the same position for ever.
      pos += kBegin.size();
      continue;
    }
    const size_t typeStart = pos + kBegin.size();
    const size_t typeEnd = text.find(kDashes, typeStart);
    const size_t lineEnd = text.find('\n', typeStart);
    // The label must close on its own line. If it does not, the search ends here and later blocks
    // are not tried.
    if (typeEnd == std::string_view::npos || (lineEnd != std::string_view::npos && typeEnd > lineEnd)) break;
    const std::string type(text.substr(typeStart, typeEnd - typeStart));
    const std::string endLine = std::string(kEnd) + type + std::string(kDashes);
    const size_t bodyStart = typeEnd + kDashes.size();
    // The END line must carry the same label, so one with another label does not close the block.
    const size_t endPos = text.find(endLine, bodyStart);
    if (endPos == std::string_view::npos) break;
    std::string body;
    // Dropping line ends and blanks lets any line width and CRLF text through; other characters
    // are left for base64Decode to judge.
    for (char c : text.substr(bodyStart, endPos - bodyStart))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    auto bytes = base64Decode(body);
    if (!bytes) return std::unexpected(bytes.error().wrap("pem"));
    return PemBlock{type, std::move(*bytes)};
  }
  return base::fail("pem: no PEM block found");
}

base::Result<AsymmetricKeyPair> GenerateRSAKeyPair(const base::Context& ctx) {
  // The key size is read as a variable argument of type size_t, so the cast is needed; a plain int
  // would have the wrong width.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096)));
  if (!key) return base::fail(openSslError("crypto/rsa: key generation"));
  auto priv = pkcs8Der(key.get());
  if (!priv) return std::unexpected(priv.error());
  auto pub = pkixDer(key.get());
  if (!pub) return std::unexpected(pub.error());
  auto pair = pairFrom(*pub, *priv);
  // Wipes the DER only now that pairFrom has encoded it. The pair itself still holds the private
  // key as text.
  OPENSSL_cleanse(priv->data(), priv->size());
  pair->ID = utils::GenerateMultiHash(ctx, std::string_view(reinterpret_cast<const char*>(pub->data()), pub->size()), "sha256");
  return pair;
}

base::Result<std::string> Sign(const base::Context&, std::string_view data, const AsymmetricKeyPair& pair) {
  auto block = keyBlock(pair.PrivateKey);
  if (!block) return std::unexpected(block.error());
  auto key = parsePkcs8(block->bytes);
  // Wiped before the parse result is looked at, so a failed parse leaves no copy in this buffer
  // either.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (!key) return std::unexpected(key.error());
  // PKCS#8 can carry keys of other algorithms. SignWithPKCS1 needs no such test, since its decoder
  // is asked for "RSA".
  if (!EVP_PKEY_is_a(key->get(), "RSA")) return base::fail("invalid key");
  return signDigest(key->get(), data);
}

base::Result<std::string> SignWithPKCS1(const base::Context&, std::string_view data, const AsymmetricKeyPair& pair) {
  auto block = keyBlock(pair.PrivateKey);
  if (!block) return std::unexpected(block.error());
  auto key = parsePkcs1(block->bytes);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (!key) return std::unexpected(key.error());
  return signDigest(key->get(), data);
}

base::Result<void> Verify(const base::Context&, std::string_view data, std::string_view signature,
                          const SymmetricKey& publicKey) {
  auto block = keyBlock(publicKey.Key);
  if (!block) return std::unexpected(block.error());
  auto key = parsePkix(block->bytes);
  if (!key) return std::unexpected(key.error());
  if (!EVP_PKEY_is_a(key->get(), "RSA")) return base::fail("invalid key");
  auto sig = base64Decode(signature);
  if (!sig) return std::unexpected(sig.error());

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key->get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return base::fail(openSslError("crypto/rsa: verify"));
  const int rc = EVP_DigestVerify(md.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
  // A mismatch gives 0 and other failures can give a negative value; both end in the same error.
  // The queue is cleared because its text is not used here and would otherwise turn up in a later
  // openSslError.
  ERR_clear_error();
  if (rc != 1) return base::fail("crypto/rsa: verification error");
  return base::ok();
}

base::Result<AsymmetricKeyPair> GetAsymmetricKeyFromPrivate(std::string_view controlPlanePrivateKey) {
  auto key = config::LoadRsaPrivateKey(controlPlanePrivateKey);
  if (!key) return base::fail("invalid configuration, unable to load key from 'controlplaneprivatekey' field");
  // The key object's raw forms: PKCS#1 DER for the private key, PKIX DER for its public key.
  std::vector<uint8_t> priv = key->raw();
  auto pair = pairFrom(key->publicKey().raw(), priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  // Hashes the Base64 text, whereas GenerateRSAKeyPair hashes the DER, so one public key gets
  // different IDs by the two routes. Changing the input of either hash changes the IDs it gives.
  pair->ID = utils::GenerateMultiHash(base::Context::background(), pair->PublicKey, "sha256");
  return pair;
}

}  // namespace tolm::crypto
