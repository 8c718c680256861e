// The fixture of the storage package's tests: the platform, helper-node and events fakes on
// loopback with the clients pointed at them, a temporary data location holding the two working
// directories, a data-plane key for the local key, the node-wide status "READY_LIMITED" (blocks go
// to the temporary store and the helper fake), and every log line captured.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/testing/files.h"
#include "lib/base/testing/logs.h"
#include "src/config/state.h"
#include "src/crypto/encoding.h"
#include "src/monitoring/state.h"
#include "src/mutable/accounts.h"
#include "src/mutable/fixture_test.h"
#include "src/mutable/records.h"
#include "src/mutable/volumes.h"
#include "src/transfer/dag.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/routing.h"

namespace tolm::transfer::testing {


inline int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

class StorageTest : public mutablelayer::MutableTest {
 protected:
  void SetUp() override {
    MutableTest::SetUp();
    std::filesystem::create_directories(data.path() / "tmpStorage");
    std::filesystem::create_directories(data.path() / "tmpTaskFiles");
    config::updateAgentConfig([&](config::AgentConfigStruct& c) {
      c.DataLocation = data.path().string();
      c.DataPlanePrivateKey = "data-plane-key-text";
      c.ControlPlanePrivateKey = mutablelayer::kTestControlPlaneKey;
      c.ControlPlaneNodeId = "node-1";
    });
    monitoring::SetStorageStatus(monitoring::READY_LIMITED);
    mutablelayer::SetCurrentUserAccountID("account-1");
    // The fixture's workspace belongs to that account, as its profile would have shown.
    mutablelayer::resetWorkspaceAccountsForTesting();
    mutablelayer::rememberWorkspaceAccount(crypto::hexEncode(readKey), "account-1");
    installMetadataPlacement(nullptr);
    installLocalBlockStore(nullptr);
  }
  void TearDown() override {
    installMetadataPlacement(nullptr);
    installLocalBlockStore(nullptr);
  }

  std::filesystem::path tmpStorage() const { return data.path() / "tmpStorage"; }
  std::vector<std::string> tmpStorageFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmpStorage())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Places the block on the helper fake, as the metadata placement would.
  void place(const std::string& cid) {
    auto bytes = base::testing::readFile(tmpStorage() / cid);
    ASSERT_FALSE(bytes.empty()) << "no block " << cid << " in the temporary store";
    helperNode.put(bytes);
  }

  // A volume (empty DAG, placed) with its record on the platform; returns its MID.
  std::string makeVolume(const std::string& name = "Volume 1", std::vector<tolmtypes::MidDesc> entries = {},
                         int64_t size = 0) {
    auto stored = AddVolumeDag(ctx, dedupKey, name, 0, "Volume", entries);
    EXPECT_TRUE(stored) << stored.error().text();
    place(stored->cid);
    mutablelayer::Volume v{mutablelayer::GenerateNewMid(ctx), stored->cid, crypto::hexEncode(dedupKey),
                           crypto::hexEncode(stored->key), size};
    EXPECT_TRUE(mutablelayer::CreateVolume(ctx, v, readKey));
    return v.Mid;
  }

  // Replaces the volume's DAG (placed) and record size, as another change would.
  void rewriteVolume(const std::string& volumeMid, std::vector<tolmtypes::MidDesc> entries, int64_t size) {
    auto stored = AddVolumeDag(ctx, dedupKey, "Volume 1", 0, "Volume", entries);
    ASSERT_TRUE(stored);
    place(stored->cid);
    auto record = mutablelayer::GetMutableRecord(ctx, volumeMid, readKey);
    ASSERT_TRUE(record);
    ASSERT_TRUE(mutablelayer::UpdateVolume(ctx, record->HashCid, readKey, volumeMid, stored->cid,
                                           crypto::hexEncode(dedupKey), crypto::hexEncode(stored->key), size));
  }

  // A folder of `volumeMid` with its record (type "DIRECTORY"), listed in nobody's DAG.
  std::string makeFolder(const std::string& volumeMid, const std::string& name = "Photos",
                         std::vector<tolmtypes::MidDesc> entries = {}) {
    auto stored = AddFolderDag(ctx, dedupKey, name, 1, "Directory", entries, volumeMid);
    EXPECT_TRUE(stored) << stored.error().text();
    place(stored->cid);
    mutablelayer::MutableRecord r;
    r.Mid = mutablelayer::GenerateNewMid(ctx);
    r.Cid = stored->cid;
    r.BlockKey = crypto::hexEncode(stored->key);
    r.Type = "DIRECTORY";
    EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, r, readKey));
    return r.Mid;
  }

  base::testing::TempDir data{"tolm-storage-data"};
  base::testing::LogCapture logs{"tolm-storage-log"};
  const mutablelayer::ReadKey readKey = std::vector<uint8_t>(32, 0x42);
  const std::vector<uint8_t> dedupKey = std::vector<uint8_t>(32, 0x17);
};

}  // namespace tolm::transfer::testing
