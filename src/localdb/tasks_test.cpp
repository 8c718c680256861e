/*
 * Runs the task bucket against a real store and a real event socket, both in a temporary directory
 * that belongs to one test. SetUp opens the store, empties the process-wide cache and starts the
 * event stream on a thread of its own, with one connected client; TearDown stops that thread
 * before it closes the store. The cases compare the places where a saved task shows up: the cache
 * through GetAllTasks, the store through LoadTasks and the socket through readLine.
 */
#include "src/localdb/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/base/msgpack/msgpack.h"
#include "src/events/stream.h"
#include "src/localdb/store.h"
#include "src/tolmtypes/task/stored.h"

namespace tolm::localdb {
namespace {

namespace fs = std::filesystem;
using task::TaskDesc;

// Runs the process-wide event stream on a socket in a temporary directory with one client.
class TaskBucketTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's database and socket.
    root_ = fs::temp_directory_path() / ("tolm-taskbucket-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    task::installLocalKey(std::vector<uint8_t>(32, 1));
    InitLocalDB((root_ / "db").string());
    // The cache outlives a single test, so it is emptied here; otherwise a listing could return
    // tasks from the previous test's store.
    resetTasksForTesting();
    std::string path = (root_ / "events.sock").string();
    auto fd = events::listenEventSocket(path);
    ASSERT_TRUE(fd);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel_ = cancel;
    runner_ = std::jthread([ctx, fd = *fd] { events::Initialize(ctx, fd); });
    client_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // connect() can return before the server has accepted the client, and an event sent in between
    // might not reach it. The loop waits at most 1000 x 2 ms, about 2 seconds.
    for (int i = 0; i < 1000 && events::stream().clientCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    ::close(client_);
    // Cancelling comes before the join, because the join waits for Initialize to return.
    cancel_();
    runner_.join();
    store().close();
    resetTasksForTesting();
    task::installLocalKey({});
    fs::remove_all(root_);
  }
  // Returns the next event line without its newline, or "" after 5 seconds without data, at end of
  // stream or on a read error. One read may bring several events, so bytes after the newline stay
  // in pending_ for the next call.
  std::string readLine() {
    timeval tv{5, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (pending_.find('\n') == std::string::npos) {
      char buf[4096];
      ssize_t n = ::read(client_, buf, sizeof(buf));
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t pos = pending_.find('\n');
    std::string line = pending_.substr(0, pos);
    pending_.erase(0, pos + 1);
    return line;
  }
  static TaskDesc makeTask(std::string id, std::string status = "PENDING") {
    TaskDesc t;
    t.TaskId = std::move(id);
    t.Type = "FILE_UPLOAD";
    t.Status = std::move(status);
    t.UserJWT = "token";
    // The id is read back from t.TaskId because `id` has been moved from by now.
    t.Metadata = task::FileUploadOrUpdateMetadata{.FileMid = "mid-" + t.TaskId};
    return t;
  }

  fs::path root_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  int client_ = -1;
  std::string pending_;
};

TEST_F(TaskBucketTest, SavedTasksAreListedInIdOrderAndSurviveARestart) {
  // Saved as c, a, b, so that the ascending order checked below cannot come from the order of the
  // saves.
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(AddOrUpdateTask(id, makeTask(id)));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(readLine(), testing::HasSubstr("\"Status\":\"PENDING\""));
  auto all = GetAllTasks();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].TaskId, "a");
  EXPECT_EQ((*all)[2].TaskId, "c");
  EXPECT_EQ((*all)[0].UserJWT, "");  // the cache holds the task as stored

  // A restart: a new store and an empty cache read the same tasks back.
  store().close();
  // Without this the listing would be answered from the cache and the reopened store would not be
  // tested.
  resetTasksForTesting();
  InitLocalDB((root_ / "db").string());
  all = GetAllTasks();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].TaskId, "b");
  EXPECT_EQ(std::get<task::FileUploadOrUpdateMetadata>((*all)[1].Metadata).FileMid, "mid-b");
}

TEST_F(TaskBucketTest, LookupsAndFilters) {
  ASSERT_TRUE(AddOrUpdateTask("1", makeTask("1", "IN_PROGRESS")));
  ASSERT_TRUE(AddOrUpdateTask("2", makeTask("2", "PENDING")));
  TaskDesc notRetriable = makeTask("3", "FAILED");
  notRetriable.FailReason = "NOT_RETRIABLE";
  ASSERT_TRUE(AddOrUpdateTask("3", notRetriable));
  ASSERT_TRUE(AddOrUpdateTask("4", makeTask("4", "FAILED")));

  // Task "1" comes first by id but is in progress, so the search passes over it.
  EXPECT_EQ(GetNextPendingTask()->TaskId, "2");
  EXPECT_EQ(GetTask("4")->Status, "FAILED");
  EXPECT_EQ(GetTask("nope")->TaskId, "");
  auto failed = GetFailedTask();
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].TaskId, "4");
}

TEST_F(TaskBucketTest, RemoveTaskSendsItsLastStateAsDeleted) {
  TaskDesc t = makeTask("gone", "SUCCESSFUL");
  t.Progress = 100;
  ASSERT_TRUE(AddOrUpdateTask(t.TaskId, t));
  // Takes the event of the save off the socket, so that the next line read is the one of the
  // removal.
  readLine();
  ASSERT_TRUE(RemoveTask(false, t));
  std::string line = readLine();
  EXPECT_THAT(line, testing::HasSubstr(R"("Id":"gone","Type":"FILE_UPLOAD","Progress":100,"Status":"DELETED")"));
  EXPECT_TRUE(GetAllTasks()->empty());
  EXPECT_TRUE(LoadTasks()->empty());
}

TEST_F(TaskBucketTest, UserBucketAndTheOldTasksBucket) {
  std::string user;
  // The source reads `user` by reference: assigning to it later switches the bucket at the next
  // call, with nothing to reinstall.
  installUserIdSource([&] { return user; });
  EXPECT_EQ(currentTaskBucket(), "tasks");
  ASSERT_TRUE(AddOrUpdateTask("early", makeTask("early")));
  user = "user-1";
  EXPECT_EQ(currentTaskBucket(), "user-1-tasks");
  EXPECT_TRUE(GetAllTasks()->empty());
  ASSERT_TRUE(AddOrUpdateTask("later", makeTask("later")));

  ASSERT_TRUE(MoveOldTasksToUserBucket());
  auto all = GetAllTasks();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].TaskId, "early");
  // The error shows that the move took the record out of the old bucket as well as copying it.
  EXPECT_EQ(GetAll("tasks").error().text(), "bucket is empty");
}

TEST_F(TaskBucketTest, UndecodableRecordsAreSkipped) {
  ASSERT_TRUE(AddOrUpdateTask("good", makeTask("good")));
  // MessagePack never uses the byte 0xc1, so decoding fails at once. The record goes straight to
  // the store, past the cache, which is why the bucket is flushed before it is listed.
  ASSERT_TRUE(AddOrUpdate("tasks", "bad", "\xc1 not msgpack"));
  cache().Flush("tasks");
  auto all = GetAllTasks();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].TaskId, "good");
  EXPECT_TRUE(LoadTasks("never-used")->empty());
}

TEST_F(TaskBucketTest, FailedSaveChangesNothing) {
  store().close();
  auto r = AddOrUpdateTask("x", makeTask("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStoreNotOpen));
  EXPECT_TRUE(GetAllTasks()->empty());
  // No event may announce a task that was not stored.
  EXPECT_EQ(events::stream().queued(), 0u);
}

// Each writer saves its own record 25 times while a reader lists the bucket, so the cache must end
// with the same last version as the store.
TEST_F(TaskBucketTest, ConcurrentSavesKeepCacheAndStoreInStep) {
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 25; ++i) {
        TaskDesc t = makeTask("t" + std::to_string(w));
        t.Progress = i;
        ASSERT_TRUE(AddOrUpdateTask(t.TaskId, t));
      }
    });
  }
  std::jthread reader([] {
    for (int i = 0; i < 50; ++i) (void)GetAllTasks();
  });
  // Destroying the threads joins them, so all 100 saves are finished before cache and store are
  // compared.
  writers.clear();
  auto cached = GetAllTasks();
  auto stored = LoadTasks();
  ASSERT_EQ(cached->size(), 4u);
  for (const auto& t : *cached) EXPECT_EQ(t, stored->at(t.TaskId));
}

}  // namespace
}  // namespace tolm::localdb
