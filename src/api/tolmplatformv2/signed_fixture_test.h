// What the signed-record tests share: an envelope with fixed public keys, a record's JSON as it
// travels and the fake platform's OpenSSL check of it, and the SignedRecords fixture (one
// governing permission record for the whole suite, its read key and its pair filed in the store).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/api/tolmplatformv2/signed.h"
#include "src/crypto/aes.h"
#include "src/store/store.h"
#include "tests/fakes/platformv2/platformv2.h"

namespace tolm::tolmplatformv2::signedtesting {

inline const base::Context ctx = base::Context::background();

// Fixed public keys: the delete key's text needs escaping in the JSON that is hashed.
inline PublicKey updateKey() { return PublicKey{"1220u", "SHA256withRSA", "RSA", "VUs="}; }
inline PublicKey deleteKey() { return PublicKey{"1220d", "SHA256withRSA", "RSA", "RK<&>"}; }

template <typename R>
R envelope() {
  R r;
  r.PublicUpdateKey = updateKey();
  r.PublicDeleteKey = deleteKey();
  r.Version = "1";
  r.ReadKeyID = "rk";
  return r;
}

template <typename R>
std::string jsonOf(const R& r) {
  auto j = openapi::encodeJson(r);
  EXPECT_TRUE(j);
  return j.value_or("");
}

// The fake platform's OpenSSL check of a record as it would travel.
template <typename R>
base::Result<void> platformCheck(std::string_view resource, const R& r) {
  return fakes::checkRecordSignatures(resource, nlohmann::json::parse(jsonOf(r)));
}

// One governing permission record for the whole suite (RSA key generation is slow).
class SignedRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store::resetForTesting();
    auto key = crypto::GenerateAESKey(ctx);
    ASSERT_TRUE(key);
    readKey = *key;
    store::AddSymmetricKey("governing", readKey);
    governing.SfsUniqueIDs.PermissionRecordID = "governing";
    governing.SfsUniqueIDs.AccountID = "acc";
    governing.Payload.ReadKeyID = readKey.ID;
    ASSERT_TRUE(Create(ctx, governing, readKey.ID));
    ASSERT_TRUE(Sign(ctx, governing, "governingacc", *AnyValue::record(governing.Payload), AnyValue()));
    auto filed = store::GetAsymmetricKey("governing", governing.PublicUpdateKey.Id);
    ASSERT_TRUE(filed);
    pair = *filed;
  }
  static void TearDownTestSuite() { store::resetForTesting(); }

  // A governing record of its own entry `id`, borrowing the suite's pair, with only the keys
  // asked for filed.
  static PermissionRecord entry(const std::string& id, bool withReadKey, bool withPair) {
    PermissionRecord g = governing;
    g.SfsUniqueIDs.PermissionRecordID = id;
    if (withReadKey) store::AddSymmetricKey(id, readKey);
    if (withPair) store::AddAsymmetricKey(id, pair);
    return g;
  }

  static inline crypto::SymmetricKey readKey;
  static inline crypto::AsymmetricKeyPair pair;
  static inline PermissionRecord governing;
};

}  // namespace tolm::tolmplatformv2::signedtesting
