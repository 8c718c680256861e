/*
 * Checks how a FinalPeersStruct is copied whole and copied by node class. The tests start from one
 * fixture that mixes node classes over its three maps, copy or filter it, and then compare both
 * the result and the source with what is expected. Since the fixture is built anew on each call, a
 * fresh one serves as the untouched reference after a copy was changed.
 */
#include "src/tolmtypes/peers.h"

#include <gtest/gtest.h>

namespace tolm::tolmtypes {
namespace {

// The id is copied, not moved, because it is used again for the "-data" ids. Answers built from
// the same arguments compare equal.
StorageRequestResponse answer(std::string nodeClass, std::string id) {
  StorageRequestResponse r;
  r.MessageType = "StorageRequestResponse";
  r.MessageVersion = "1.0.0";
  r.ID = "req";
  r.Size = 42;
  r.NodeClass = std::move(nodeClass);
  r.ControlPlaneNodeId = r.UploadPlaneNodeId = id;
  r.DataPlaneNodeId = r.IpfsNodeId = id + "-data";
  return r;
}

FinalPeersStruct mixedSet() {
  FinalPeersStruct s;
  s.Metadata = {{"super1", answer("super", "super1")}, {"user1", answer("user", "user1")}};
  s.DataShards = {{"super1", answer("super", "super1")},
                  {"storage1", answer("storage", "storage1")},
                  {"consumer1", answer("consumer", "consumer1")},
                  {"provider1", answer("provider", "provider1")},
                  {"odd", answer("Super", "odd")},
                  {"none", answer("", "none")}};
  s.ParityShards = {{"storage1", answer("storage", "storage1")}, {"user1", answer("user", "user1")}};
  return s;
}

// A std::map iterates in key order, so expected lists must be sorted: "storage1" comes before
// "super1".
std::vector<std::string> keys(const std::map<std::string, StorageRequestResponse>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(FinalPeers, DeepCopyOwnsItsMaps) {
  auto source = mixedSet();
  auto copy = source.DeepCopy();
  EXPECT_EQ(copy, source);
  // One erase, one insert and one change in place, each on a different map, so that a single
  // shared map would show up in the source.
  copy.DataShards.erase("storage1");
  copy.Metadata["new"] = answer("user", "new");
  copy.ParityShards["user1"].Size = 1;
  EXPECT_EQ(source, mixedSet());

  EXPECT_EQ(FinalPeersStruct{}.DeepCopy(), FinalPeersStruct{});
}

TEST(FinalPeers, FilterKeepsPeersOfTheKind) {
  const auto source = mixedSet();
  auto users = source.DeepCopyFilteredByNodeClass("User");
  ASSERT_TRUE(users);
  EXPECT_EQ(keys(users->Metadata), (std::vector<std::string>{"user1"}));
  // Classes "consumer" and "provider" count as "User", just as "user" does.
  EXPECT_EQ(keys(users->DataShards), (std::vector<std::string>{"consumer1", "provider1"}));
  EXPECT_EQ(keys(users->ParityShards), (std::vector<std::string>{"user1"}));
  EXPECT_EQ(users->ParityShards.at("user1"), source.ParityShards.at("user1"));

  auto tolm = source.DeepCopyFilteredByNodeClass("Tolm");
  ASSERT_TRUE(tolm);
  EXPECT_EQ(keys(tolm->Metadata), (std::vector<std::string>{"super1"}));
  // "Super" and an empty class are no class of the table: never kept.
  EXPECT_EQ(keys(tolm->DataShards), (std::vector<std::string>{"storage1", "super1"}));
  EXPECT_EQ(keys(tolm->ParityShards), (std::vector<std::string>{"storage1"}));
  EXPECT_EQ(source, mixedSet());

  // Only operator peers: "User" gives nothing, "Tolm" everything.
  FinalPeersStruct operators;
  operators.Metadata = {{"a", answer("super", "a")}};
  operators.DataShards = {{"a", answer("super", "a")}, {"b", answer("storage", "b")}};
  EXPECT_EQ(*operators.DeepCopyFilteredByNodeClass("User"), FinalPeersStruct{});
  EXPECT_EQ(*operators.DeepCopyFilteredByNodeClass("Tolm"), operators);
  EXPECT_EQ(*FinalPeersStruct{}.DeepCopyFilteredByNodeClass("Tolm"), FinalPeersStruct{});
}

TEST(FinalPeers, FilterRefusesOtherKinds) {
  const auto source = mixedSet();
  // The kind must match exactly: other case, a trailing space or a peer's own class name are all
  // refused, and the error quotes the kind as given.
  for (std::string kind : {"user", "TOLM", "tolm", "", "storage", "User "}) {
    SCOPED_TRACE(kind);
    auto copy = source.DeepCopyFilteredByNodeClass(kind);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().text(), "node class " + kind + " is incorrect (must be either Tolm or User)");
  }
  EXPECT_EQ(source, mixedSet());
}

}  // namespace
}  // namespace tolm::tolmtypes
