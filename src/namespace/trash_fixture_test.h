// The fixture of the trash and workspace tests: the storage fixture (platform, helper and events
// fakes on loopback, READY_LIMITED) with a tree builder and readers of what the platform got.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/mutable/records.h"
#include "src/namespace/trash.h"
#include "src/namespace/workspace_lock.h"
#include "src/transfer/dag.h"
#include "src/transfer/fixture_test.h"

namespace tolm::fsnamespace::testing {

using Items = std::vector<std::string>;

inline const char kConflictLine[] =
    "Previous HashCid for a record does not match with the one stored on the platform, the record has been "
    "updated. Retrying...";

class TrashTest : public transfer::testing::StorageTest {
 protected:
  // No workspace's trash is known from an earlier case (each opening notes its own).
  void SetUp() override {
    StorageTest::SetUp();
    resetWorkspaceTrashesForTesting();
  }
  void TearDown() override {
    resetWorkspaceTrashesForTesting();
    StorageTest::TearDown();
  }
  mutablelayer::MutableRecord recordOf(const std::string& mid) {
    auto r = mutablelayer::GetMutableRecord(ctx, mid, readKey);
    EXPECT_TRUE(r) << mid << ": " << r.error().text();
    return r.value_or(mutablelayer::MutableRecord{});
  }
  std::vector<tolmtypes::MidDesc> folderEntries(const std::string& mid) {
    auto dag = transfer::GetFolderDagFromMid(ctx, mid, readKey);
    EXPECT_TRUE(dag) << dag.error().text();
    return dag ? dag->Content : std::vector<tolmtypes::MidDesc>{};
  }
  std::vector<tolmtypes::MidDesc> volumeEntries(const std::string& mid) {
    auto dag = transfer::GetVolumeDagFromMid(ctx, mid, readKey);
    EXPECT_TRUE(dag) << dag.error().text();
    return dag ? dag->Content : std::vector<tolmtypes::MidDesc>{};
  }
  std::vector<tolmtypes::TrashMidDesc> trashEntries(const std::string& mid) {
    auto dag = transfer::GetTrashDagFromMid(ctx, mid, readKey);
    EXPECT_TRUE(dag) << dag.error().text();
    return dag ? dag->Content : std::vector<tolmtypes::TrashMidDesc>{};
  }
  void setExpiry(const std::string& mid, int64_t expiry) {
    auto r = platform.record(mid);
    ASSERT_TRUE(r);
    (*r)["expire"] = expiry;
    platform.putRecord(*r);
  }
  // The record writes sent to the platform: per request, the MIDs of its "PUT" items in order.
  std::vector<Items> writeBatches() const {
    std::vector<Items> out;
    for (const auto& r : platform.received()) {
      if (r.method != "POST" || r.rawPath != "/v1/mutablerecords/batch") continue;
      Items items;
      for (const auto& item : nlohmann::json::parse(r.body)) {
        if (item.value("method", "") != "GET") items.push_back(item["body"].value("mutableId", ""));
      }
      if (!items.empty()) out.push_back(items);
    }
    return out;
  }
  // The changes of the data accounting sent, in order.
  std::vector<int64_t> accountingChanges() const {
    std::vector<int64_t> out;
    for (const auto& r : platform.received()) {
      if (r.method == "PATCH" && r.rawPath.starts_with("/v1/dataAccounting/")) {
        out.push_back(nlohmann::json::parse(r.body).value("storageSize", int64_t{0}));
      }
    }
    return out;
  }
  // A file (DAG placed, record "FILE" of `size` bytes), not listed anywhere.
  std::string makeFile(const std::string& name, int64_t size = 5) {
    auto stored = transfer::AddFileDag(ctx, std::span<const uint8_t>(dedupKey), name, 1, "File", {});
    EXPECT_TRUE(stored);
    const std::string cid = stored->block.cid().toString();
    place(cid);
    mutablelayer::MutableRecord r;
    r.Mid = mutablelayer::GenerateNewMid(ctx);
    r.Cid = cid;
    r.BlockKey = crypto::hexEncode(stored->key);
    r.Type = "FILE";
    r.Size = size;
    EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, r, readKey));
    return r.Mid;
  }
  // A trash made by the code under test, its block placed on the helper fake.
  std::string makeTrash() {
    auto trash = CreateTrash(ctx, readKey);
    EXPECT_TRUE(trash) << trash.error().text();
    if (!trash) return "";
    place(trash->Cid);
    return trash->Mid;
  }
  static tolmtypes::MidDesc fileEntry(const std::string& mid, const std::string& name, int64_t size = 5) {
    return {mid, 1, size, "File", name};
  }
  static tolmtypes::MidDesc dirEntry(const std::string& mid, const std::string& name) {
    return {mid, 1, 0, "Directory", name};
  }
};

}  // namespace tolm::fsnamespace::testing
