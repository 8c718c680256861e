// Signatures with the private key of a key pair, exactly as crypto::Sign makes them
// (RSASSA-PKCS1-v1_5 over SHA-256, standard Base64), keeping the parsed keys of the last few
// pairs used: a record is signed twice with the same pair, and again at every update, so the
// parsing and the key's set-up are done once. A key that does not parse, or is no RSA key, is
// handed to crypto::Sign, whose error is returned.
//
// Thread-safe: the parsed keys are shared under a lock; each signature has its own context.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/crypto/rsa.h"

namespace tolm::tolmplatformv2 {

base::Result<std::string> signWithPair(const base::Context& ctx, std::string_view message,
                                       const crypto::AsymmetricKeyPair& pair);

}  // namespace tolm::tolmplatformv2
