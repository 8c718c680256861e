// Key pairs and node ids of the two planes.
//
// The control-plane key is a 2048-bit RSA key written as its PKCS#1 DER encoding in standard
// Base64; the data-plane key is a 2048-bit RSA key in the libp2p private-key encoding (the
// protobuf key record), in standard Base64. A node id is the libp2p peer id of the key in base58.
// Keys come from the secure random source. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/libp2p/crypto/keys.h"

namespace tolm::config {

struct GeneratedRsaKey {
  std::string text;  // standard Base64 of the PKCS#1 DER key
  ::p2p::crypto::PrivateKey key;
};

// A new 2048-bit RSA key for the control plane. Logs through "agent:crypto".
base::Result<GeneratedRsaKey> GenerateRSAPrivateKey();
// The control-plane key from its stored text (Base64 of PKCS#1 DER, 2048 to 8192 bits).
// Logs through "agent:crypto" when the text cannot be decoded or read.
base::Result<::p2p::crypto::PrivateKey> LoadRsaPrivateKey(std::string_view text);

struct KeyAndNodeId {
  std::string privateKey;  // Base64 text as stored in "config.yaml"
  std::string nodeId;      // base58 peer id
};

base::Result<KeyAndNodeId> generateControlPlanePrivKeyAndNodeId();
base::Result<KeyAndNodeId> generateDataPlanePrivKeyAndNodeId();

// Which step of deriving a node id from a stored key failed.
enum class KeyStep { Load, NodeId };

// The node id of a stored key text. On failure `failedAt` tells whether the key could not be
// loaded or its peer id could not be derived.
base::Result<std::string> controlPlaneNodeIdOf(std::string_view keyText, KeyStep& failedAt);
base::Result<std::string> dataPlaneNodeIdOf(std::string_view keyText, KeyStep& failedAt);

}  // namespace tolm::config
