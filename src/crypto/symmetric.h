// AES key records, and encryption of byte strings to and from Base64 texts with them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::crypto {

using KeyFormat = std::string;
using EncryptionAlgorithm = std::string;

// A key record, stored as JSON with the keys "ID", "Format", "Algorithm", "Key" in this order.
struct SymmetricKey {
  std::string ID;                   // random version-4 UUID, 36 lower-case characters
  KeyFormat Format;                 // "binary"
  EncryptionAlgorithm Algorithm;    // "AES-GCM-256"
  std::string Key;                  // standard Base64 of the key bytes

  bool operator==(const SymmetricKey&) const = default;
};

void to_json(nlohmann::json& j, const SymmetricKey& k);
void from_json(const nlohmann::json& j, SymmetricKey& k);
// The record's JSON text, keys in their order.
std::string toJsonText(const SymmetricKey& k);

// A new random version-4 UUID in its canonical lower-case text.
std::string newUuidV4();

// A record of 32 fresh random bytes.
base::Result<SymmetricKey> GenerateAESKey(const base::Context& ctx);
// A record holding `key` (its length is not checked) under a new ID.
SymmetricKey ConvertToSymmetricKey(std::span<const uint8_t> key);

// EncryptData under the record's key, as standard Base64. A `Key` that is not valid Base64 is an
// error (never a shorter key).
base::Result<std::string> Encrypt(const base::Context& ctx, std::span<const uint8_t> plaintext, const SymmetricKey& key);
// The inverse; a text or key that is not valid Base64 is an error.
base::Result<std::vector<uint8_t>> Decrypt(const base::Context& ctx, std::string_view text, const SymmetricKey& key);

}  // namespace tolm::crypto
