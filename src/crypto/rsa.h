// RSA key pairs, PEM texts and RSASSA-PKCS1-v1_5 signatures with SHA-256.
//
// Key texts are standard Base64 of PEM texts: public keys are PKIX ("PUBLIC KEY" blocks);
// private keys are PKCS#8 for generated pairs and PKCS#1 for the pair made from the
// control-plane key, both under the block type "PRIVATE KEY". Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/crypto/symmetric.h"

namespace tolm::crypto {

// A key pair record, stored as JSON with the keys "ID", "Format", "Algorithm", "PublicKey",
// "PrivateKey" in this order.
struct AsymmetricKeyPair {
  std::string ID;                 // lower-case hex SHA-256 multihash, 68 characters "1220..."
  KeyFormat Format;               // "SHA256withRSA"
  EncryptionAlgorithm Algorithm;  // "RSA"
  std::string PublicKey;          // Base64 of a PEM "PUBLIC KEY" block (PKIX DER)
  std::string PrivateKey;         // Base64 of a PEM "PRIVATE KEY" block (PKCS#8 or PKCS#1 DER)

  bool operator==(const AsymmetricKeyPair&) const = default;
};

void to_json(nlohmann::json& j, const AsymmetricKeyPair& k);
void from_json(const nlohmann::json& j, AsymmetricKeyPair& k);
std::string toJsonText(const AsymmetricKeyPair& k);

// One PEM block.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};
// The PEM text of one block: BEGIN line, Base64 in lines of 64 characters, END line.
std::string pemEncode(std::string_view type, std::span<const uint8_t> der);
// The first PEM block of `text`; an error when there is none or its body is not Base64.
base::Result<PemBlock> pemDecodeFirst(std::string_view text);

// A new 4096-bit pair: PKCS#8 private key, PKIX public key, ID the multihash of the PKIX DER.
base::Result<AsymmetricKeyPair> GenerateRSAKeyPair(const base::Context& ctx);

// Signs SHA-256(data) with the pair's PKCS#8 private key; a key that is not RSA fails with
// "invalid key". Returns the signature in standard Base64.
base::Result<std::string> Sign(const base::Context& ctx, std::string_view data, const AsymmetricKeyPair& pair);
// The same with a PKCS#1 private key (the form GetAsymmetricKeyFromPrivate makes).
base::Result<std::string> SignWithPKCS1(const base::Context& ctx, std::string_view data, const AsymmetricKeyPair& pair);

// Checks a Base64 signature of `data` against the PKIX public key whose PEM text's Base64 is
// `publicKey.Key`. No error means valid. Text that is not valid Base64 is an error.
base::Result<void> Verify(const base::Context& ctx, std::string_view data, std::string_view signature,
                          const SymmetricKey& publicKey);

// The pair of the configured control-plane key (standard Base64 of a PKCS#1 DER RSA key of 2048
// to 8192 bits, loaded by config::LoadRsaPrivateKey): PKIX public key, PKCS#1 private key, ID
// the multihash of the Base64 PublicKey text. Any loading failure gives "invalid configuration,
// unable to load key from 'controlplaneprivatekey' field".
base::Result<AsymmetricKeyPair> GetAsymmetricKeyFromPrivate(std::string_view controlPlanePrivateKey);

}  // namespace tolm::crypto
