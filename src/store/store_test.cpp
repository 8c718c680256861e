/*
 * Checks the key cache through its public functions: filing and replacing keys, look-ups that must
 * leave no trace, and parallel use. The cache is shared by the whole process, so the fixture
 * empties it around each test.
 */
#include "src/store/store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolm::store {
namespace {

crypto::SymmetricKey sym(std::string id, std::string key) { return {std::move(id), "binary", "AES-GCM-256", std::move(key)}; }
// The public half is built from the private one before that is moved away; braced initialisers are
// evaluated left to right, so the order of these fields matters.
crypto::AsymmetricKeyPair pair(std::string id, std::string priv) {
  return {std::move(id), "SHA256withRSA", "RSA", "pub-" + priv, std::move(priv)};
}

class KeyCache : public ::testing::Test {
 protected:
  void SetUp() override { resetForTesting(); }
  void TearDown() override { resetForTesting(); }
};

TEST_F(KeyCache, FilesBothKindsInOneEntryAndReplacesKeysOfTheSameId) {
  AddSymmetricKey("perm", sym("k1", "a"));
  AddAsymmetricKey("perm", pair("p1", "x"));
  UserInfo info = getUserInfo("perm");
  EXPECT_EQ(info.PermissionInfo.SymmetricKeys.size(), 1u);
  EXPECT_EQ(info.PermissionInfo.AsymmetricKeys.size(), 1u);
  EXPECT_FALSE(info.UserProfile.AccountID);

  // Same IDs with new values: the keys change but the count stays at 1.
  AddSymmetricKey("perm", sym("k1", "b"));
  AddAsymmetricKey("perm", pair("p1", "y"));
  EXPECT_EQ(GetSymmetricKey("perm", "k1")->Key, "b");
  EXPECT_EQ(GetAsymmetricKey("perm", "p1")->PrivateKey, "y");
  EXPECT_EQ(getUserInfo("perm").PermissionInfo.SymmetricKeys.size(), 1u);

  // Keys of one kind are not found as the other, nor under another entry.
  EXPECT_FALSE(GetAsymmetricKey("perm", "k1"));
  EXPECT_FALSE(GetSymmetricKey("other", "k1"));
  // An empty id is an id like any other.
  AddSymmetricKey("", sym("", "e"));
  EXPECT_EQ(GetSymmetricKey("", "")->Key, "e");
}

TEST_F(KeyCache, LookUpsNeverFileAndAbsentIdsFindNothing) {
  EXPECT_FALSE(GetSymmetricKey("none", "k"));
  EXPECT_FALSE(GetAsymmetricKey("none", "k"));
  UserInfo fresh = getUserInfo("none");
  EXPECT_TRUE(fresh.PermissionInfo.SymmetricKeys.empty());
  EXPECT_TRUE(fresh.PermissionInfo.AsymmetricKeys.empty());
  EXPECT_FALSE(hasUserInfo("none"));

  // With no permission-record id there is no entry to file under, so both calls do nothing.
  AddSymmetricKey(std::nullopt, sym("k", "a"));
  AddAsymmetricKey(std::nullopt, pair("p", "x"));
  EXPECT_FALSE(GetSymmetricKey(std::nullopt, "k"));
  AddSymmetricKey("perm", sym("k", "a"));
  EXPECT_FALSE(GetSymmetricKey("perm", std::nullopt));
  EXPECT_FALSE(GetAsymmetricKey(std::nullopt, std::nullopt));

  // A copy handed out does not change the cache.
  UserInfo copy = getUserInfo("perm");
  // Clearing the copy must leave the cached key in place, as checked next.
  copy.PermissionInfo.SymmetricKeys.clear();
  EXPECT_TRUE(GetSymmetricKey("perm", "k"));
}

TEST_F(KeyCache, ConcurrentFilingAndLookUpsKeepEveryKey) {
  constexpr int kThreads = 4, kKeys = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kKeys; ++i) {
        // The thread number makes the ids unique, such as "2-17", so a missing key means a lost
        // write and not a replacement.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        AddSymmetricKey("shared", sym(id, id));
        // Spreads the pairs over three entries that the threads share, so they also race to create
        // the same entry.
        AddAsymmetricKey("perm" + std::to_string(i % 3), pair(id, id));
        (void)GetSymmetricKey("shared", id);
        (void)getUserInfo("perm0");
      }
    });
  }
  // Joins the threads, so the counts below see every write.
  threads.clear();
  EXPECT_EQ(getUserInfo("shared").PermissionInfo.SymmetricKeys.size(), size_t{kThreads * kKeys});
  size_t pairs = 0;
  // Each thread files 67, 67 and 66 pairs, so the entries hold 268, 268 and 264, which makes 800.
  for (int i = 0; i < 3; ++i) pairs += getUserInfo("perm" + std::to_string(i)).PermissionInfo.AsymmetricKeys.size();
  EXPECT_EQ(pairs, size_t{kThreads * kKeys});
}

}  // namespace
}  // namespace tolm::store
