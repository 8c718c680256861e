/*
 * Builds AES key records and uses them to turn bytes into Base64 text and back. Encrypt and
 * Decrypt mirror each other: the record's key is decoded first, the cipher call works on raw
 * bytes, and Base64 is applied only to what enters or leaves as text.
 */
#include "src/crypto/symmetric.h"

#include <nlohmann/json.hpp>

#include "lib/base/random.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/crypto/keys.h"

namespace tolm::crypto {

void to_json(nlohmann::json& j, const SymmetricKey& k) {
  j = nlohmann::json{{"ID", k.ID}, {"Format", k.Format}, {"Algorithm", k.Algorithm}, {"Key", k.Key}};
}

void from_json(const nlohmann::json& j, SymmetricKey& k) {
  // Absent keys leave empty fields; a value of another type throws.
  k.ID = j.value("ID", "");
  k.Format = j.value("Format", "");
  k.Algorithm = j.value("Algorithm", "");
  k.Key = j.value("Key", "");
}

std::string toJsonText(const SymmetricKey& k) {
  // Keeps the keys in insertion order, where plain nlohmann::json would sort them.
  nlohmann::ordered_json j;
  j["ID"] = k.ID;
  j["Format"] = k.Format;
  j["Algorithm"] = k.Algorithm;
  j["Key"] = k.Key;
  return j.dump();
}

std::string newUuidV4() {
  uint8_t b[16];
  base::randomBytes(b);
  // Sets the version digit to 4 (0xAB becomes 0x4B) and, in byte 8, the top bits to 10 (0xFF
  // becomes 0xBF). The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

base::Result<SymmetricKey> GenerateAESKey(const base::Context&) {
  auto bytes = GenerateRandomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return ConvertToSymmetricKey(*bytes);
}

SymmetricKey ConvertToSymmetricKey(std::span<const uint8_t> key) {
  return SymmetricKey{newUuidV4(), "binary", "AES-GCM-256", base64Encode(key)};
}

base::Result<std::string> Encrypt(const base::Context&, std::span<const uint8_t> plaintext, const SymmetricKey& key) {
  auto raw = base64Decode(key.Key);
  if (!raw) return std::unexpected(raw.error().wrap("key"));
  auto sealed = EncryptData(*raw, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return base64Encode(*sealed);
}

base::Result<std::vector<uint8_t>> Decrypt(const base::Context&, std::string_view text, const SymmetricKey& key) {
  auto raw = base64Decode(key.Key);
  // Only the key's error gets the "key" prefix, which tells it apart from a bad text below.
  if (!raw) return std::unexpected(raw.error().wrap("key"));
  auto data = base64Decode(text);
  if (!data) return std::unexpected(data.error());
  return DecryptCipherData(*raw, *data);
}

}  // namespace tolm::crypto
