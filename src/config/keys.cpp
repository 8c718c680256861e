#include "src/config/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "src/config/log.h"

namespace tolm::config {
namespace {

using detail::cryptoLog;
using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string base64Encode(const Bytes& data) {
  std::string out(((data.size() + 2) / 3) * 4, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

base::Result<Bytes> base64Decode(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return base::fail("illegal base64 data at input byte " + std::to_string(text.size()));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      uint32_t d = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
      } else {
        auto at = alphabet.find(c);
        if (at == std::string_view::npos || pad) return base::fail("illegal base64 data at input byte " + std::to_string(i + j));
        d = uint32_t(at);
      }
      v = (v << 6) | d;
    }
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

void appendVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// The libp2p key record: field 1 key type (0 = RSA), field 2 the key bytes.
Bytes marshalRsaKeyRecord(const Bytes& der) {
  Bytes out = {0x08, 0x00, 0x12};
  appendVarint(out, der.size());
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

base::Result<Bytes> unmarshalRsaKeyRecord(const Bytes& record) {
  size_t pos = 0;
  auto readVarint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < record.size(); shift += 7) {
      uint8_t b = record[pos++];
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  std::optional<uint64_t> type;
  std::optional<Bytes> data;
  while (pos < record.size()) {
    uint64_t tag = 0;
    if (!readVarint(tag)) return base::fail("malformed key record");
    if (tag == 0x08) {
      uint64_t t = 0;
      if (!readVarint(t)) return base::fail("malformed key record");
      type = t;
    } else if (tag == 0x12) {
      uint64_t n = 0;
      if (!readVarint(n) || n > record.size() - pos) return base::fail("malformed key record");
      data = Bytes(record.begin() + long(pos), record.begin() + long(pos + n));
      pos += n;
    } else {
      return base::fail("malformed key record");
    }
  }
  if (!type || !data) return base::fail("malformed key record");
  if (*type != 0) return base::fail("not an RSA key");
  return *data;
}

base::Result<Pkey> generateRsa2048() {
  Pkey key(EVP_RSA_gen(2048));
  if (!key) return base::fail(opensslError("rsa key generation"));
  return key;
}

base::Result<Bytes> pkcs1Der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return base::fail(opensslError("pkcs1 encoding"));
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

base::Result<Pkey> parsePkcs1(const Bytes& der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
  if (!key) return base::fail(opensslError("asn1: structure error"));
  if (p != der.data() + der.size()) return base::fail("asn1: trailing data");
  int bits = EVP_PKEY_get_bits(key.get());
  if (bits < 2048) return base::fail("rsa keys must be >= 2048 bits to be useful");
  if (bits > 8192) return base::fail("rsa keys must be <= 8192 bits");
  return key;
}

std::string base58(const Bytes& in) {
  static constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base 58, little-endian
  for (size_t i = zeros; i < in.size(); ++i) {
    uint32_t carry = in[i];
    for (auto& d : digits) {
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

// The base58 peer id of an RSA key: sha2-256 multihash of the marshalled public key.
base::Result<std::string> peerIdOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return base::fail(opensslError("public key encoding"));
  Bytes pub(der, der + n);
  OPENSSL_free(der);
  Bytes record = marshalRsaKeyRecord(pub);
  Bytes mh = {0x12, 0x20};
  mh.resize(2 + SHA256_DIGEST_LENGTH);
  SHA256(record.data(), record.size(), mh.data() + 2);
  return base58(mh);
}

}  // namespace

base::Result<KeyAndNodeId> generateControlPlanePrivKeyAndNodeId() {
  auto key = generateRsa2048();
  if (!key) return std::unexpected(key.error());
  auto der = pkcs1Der(key->get());
  if (!der) {
    cryptoLog().error("Unable to get private key: ", der.error());
    return std::unexpected(der.error());
  }
  auto id = peerIdOf(key->get());
  if (!id) return std::unexpected(id.error());
  return KeyAndNodeId{base64Encode(*der), *id};
}

base::Result<KeyAndNodeId> generateDataPlanePrivKeyAndNodeId() {
  auto key = generateRsa2048();
  if (!key) return std::unexpected(key.error());
  auto der = pkcs1Der(key->get());
  if (!der) return std::unexpected(der.error());
  auto id = peerIdOf(key->get());
  if (!id) return std::unexpected(id.error());
  return KeyAndNodeId{base64Encode(marshalRsaKeyRecord(*der)), *id};
}

base::Result<std::string> controlPlaneNodeIdOf(std::string_view keyText, KeyStep& failedAt) {
  failedAt = KeyStep::Load;
  auto der = base64Decode(keyText);
  if (!der) {
    cryptoLog().error("Error when decoding private key: ", der.error());
    return std::unexpected(der.error());
  }
  auto key = parsePkcs1(*der);
  if (!key) {
    cryptoLog().error("Error when instantiating private key object: ", key.error());
    return std::unexpected(key.error());
  }
  failedAt = KeyStep::NodeId;
  return peerIdOf(key->get());
}

base::Result<std::string> dataPlaneNodeIdOf(std::string_view keyText, KeyStep& failedAt) {
  failedAt = KeyStep::Load;
  auto record = base64Decode(keyText);
  if (!record) return std::unexpected(record.error());
  auto der = unmarshalRsaKeyRecord(*record);
  if (!der) return std::unexpected(der.error());
  auto key = parsePkcs1(*der);
  if (!key) return std::unexpected(key.error());
  failedAt = KeyStep::NodeId;
  return peerIdOf(key->get());
}

}  // namespace tolm::config
