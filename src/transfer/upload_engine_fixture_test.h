// The upload engine's test fixture: a storage test with the namespace services, the local key, a
// local task store, an account with room, the event stream and a volume to upload into; files
// written into the data directory, tasks prepared ("PENDING") for them, and what the checkpoints
// and the platform's batch writes show.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/random.h"
#include "src/events/stream.h"
#include "src/localdb/store.h"
#include "src/localdb/tasks.h"
#include "src/monitoring/state.h"
#include "src/namespace/midlock.h"
#include "src/namespace/services.h"
#include "src/transfer/fixture_test.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_handler.h"
#include "src/transfer/upload_manager.h"
#include "src/transfer/upload_poller.h"
#include "src/tasks/services.h"
#include "src/tolmtypes/task/stored.h"

namespace tolm::transfer::testing {

class UploadEngine : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    fsnamespace::resetMIDLocksForTesting();
    fsnamespace::install();
    task::installLocalKey(*localKey());
    localdb::InitLocalDB((data.path() / "db").string());
    localdb::resetTasksForTesting();
    platform.setQuota("account-1", 10);
    platform.script("GET", "/v1/dataAccounting/account-1",
                    {.body = R"({"owningAccountId":"account-1","storageSize":0,"timeStamp":0})"}, true);
    events_ = std::jthread([this] { events::Initialize(eventsScope.ctx, -1); });
    volumeMid = makeVolume();
  }
  void TearDown() override {
    tasks::installTaskCancelRegistry(nullptr);
    installUploadNetwork(nullptr);
    monitoring::SetStorageStatus(monitoring::READY_LIMITED);
    eventsScope.cancel();
    events_ = {};
    fsnamespace::resetMIDLocksForTesting();
    StorageTest::TearDown();
  }

  std::string writeFile(size_t size, const std::string& name = "photo.jpg") {
    const auto path = data.path() / name;
    auto bytes = base::randomBytes(size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }

  // A prepared task (stored "PENDING") uploading `path` into the volume.
  task::TaskDesc prepared(const std::string& path, std::string id = "task-1", std::vector<uint8_t> thumbnail = {}) {
    task::TaskDesc t;
    t.TaskId = std::move(id);
    t.Type = std::string(task::TaskTypeFileUpload);
    t.Status = std::string(task::TaskStatusPending);
    task::FileUploadOrUpdateMetadata m;
    m.ParentMid = volumeMid;
    m.FilePath = path;
    m.FileName = std::filesystem::path(path).filename();
    m.FileDates = {{"createDate", "1700000000"}};
    t.Metadata = m;
    EXPECT_TRUE(UploadPollerHandler().PrepareTask(ctx, t, thumbnail, readKey));
    auto stored = localdb::GetTask(t.TaskId);
    EXPECT_TRUE(stored && !stored->TaskId.empty());
    return *stored;
  }

  task::TaskDesc stored(const std::string& id = "task-1") { return *localdb::GetTask(id); }
  bool checkpointExists(const std::string& id = "task-1") { return std::filesystem::exists(checkpointPath(id)); }
  // Builds the task's job and prepares its file DAG, which writes its first checkpoint, then closes it.
  void leaveACheckpoint(const task::TaskDesc& t) {
    PollerBuild built = NewUploadPoller(ctx, t);
    ASSERT_FALSE(built.error) << built.error->text();
    ASSERT_TRUE(built.job->prepareFileDagDesc());
    built.job->Close();
  }
  std::vector<std::string> chunkRecordsOnPlatform(const task::TaskDesc& t) {
    std::vector<std::string> out;
    for (const auto& r : platform.received()) {
      if (r.method != "POST" || r.rawPath != "/v1/mutablerecords/batch") continue;
      for (const auto& item : nlohmann::json::parse(r.body)) {
        if (item.value("method", "") == "POST") out.push_back(item["body"].value("mutableId", ""));
      }
    }
    (void)t;
    return out;
  }

  base::CancelScope eventsScope{base::Context::background()};
  std::jthread events_;
  std::string volumeMid;
};

}  // namespace tolm::transfer::testing
