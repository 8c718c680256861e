/*
 * Generates RSA keys, turns them into text for the configuration and derives node ids from them as
 * base58 peer ids. The two planes store keys differently: control-plane text is base64 over the
 * PKCS#1 bytes, data-plane text is the key's marshalled form. Text from one generator must
 * therefore go back through the matching `...NodeIdOf` function.
 */
#include "src/config/keys.h"

#include "lib/multiformats/multibase.h"
#include "src/config/log.h"

namespace tolm::config {

using detail::cryptoLog;
using p2p::crypto::PrivateKey;

base::Result<GeneratedRsaKey> GenerateRSAPrivateKey() {
  auto key = PrivateKey::generateRsa(2048);
  if (!key) return std::unexpected(key.error());
  std::vector<uint8_t> der = key->raw();
  // An empty vector is how a missing encoding shows up; unchecked, it would be returned as an
  // empty key text.
  if (der.empty()) {
    base::Error err("rsa key has no PKCS#1 form");
    cryptoLog().error("Unable to get private key: ", err);
    return std::unexpected(err);
  }
  return GeneratedRsaKey{mf::base64Encode(der), std::move(*key)};
}

base::Result<PrivateKey> LoadRsaPrivateKey(std::string_view text) {
  auto der = mf::base64Decode(text);
  if (!der) {
    cryptoLog().error("Error when decoding private key: ", der.error());
    return std::unexpected(der.error());
  }
  auto key = PrivateKey::fromPkcs1(*der);
  if (!key) {
    cryptoLog().error("Error when instantiating private key object: ", key.error());
    return std::unexpected(key.error());
  }
  return key;
}

base::Result<KeyAndNodeId> generateControlPlanePrivKeyAndNodeId() {
  auto generated = GenerateRSAPrivateKey();
  if (!generated) return std::unexpected(generated.error());
  return KeyAndNodeId{generated->text, generated->key.peerId().toBase58()};
}

base::Result<KeyAndNodeId> generateDataPlanePrivKeyAndNodeId() {
  auto key = PrivateKey::generateRsa(2048);
  if (!key) return std::unexpected(key.error());
  return KeyAndNodeId{key->marshalBase64(), key->peerId().toBase58()};
}

base::Result<std::string> controlPlaneNodeIdOf(std::string_view keyText, KeyStep& failedAt) {
  // Set before each step, so after an error it names the step that failed. On success it stays at
  // `NodeId`, so it means something only together with an error.
  failedAt = KeyStep::Load;
  auto key = LoadRsaPrivateKey(keyText);
  if (!key) return std::unexpected(key.error());
  failedAt = KeyStep::NodeId;
  return key->peerId().toBase58();
}

base::Result<std::string> dataPlaneNodeIdOf(std::string_view keyText, KeyStep& failedAt) {
  failedAt = KeyStep::Load;
  auto key = PrivateKey::unmarshalBase64(keyText);
  if (!key) return std::unexpected(key.error());
  failedAt = KeyStep::NodeId;
  return key->peerId().toBase58();
}

}  // namespace tolm::config
