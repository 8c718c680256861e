#include "src/events/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tolm::events {
namespace {

using task::TaskDesc;

TaskDesc sampleTask() {
  TaskDesc t;
  t.TaskId = "1ef-task";
  t.Type = "FILE_UPLOAD";
  t.Status = "PENDING";
  t.TimeStamps.Submitted = 1700000000;
  t.Payload = R"({"parentMid":"p<1>&","size":12,"filename":"a.txt"})";
  task::FileUploadOrUpdateMetadata m;
  m.FileMid = "mid-1";
  t.Metadata = m;
  return t;
}

TEST(TaskEvent, LineHasEveryMemberInOrder) {
  TaskDesc t = sampleTask();
  t.TimeStamps.Executions.push_back({1, 2, 0, 3});
  t.NbTentatives = 2;
  t.FailReason = "RETRIABLE";
  t.ErrorMessage = "file_error";
  t.Progress = 42;
  auto line = encodeTaskEvent(t);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"Id":"1ef-task","Type":"FILE_UPLOAD","Progress":42,"Status":"PENDING",)"
            R"("JsonMetadata":{"filename":"a.txt","parentMid":"p\u003c1\u003e\u0026","size":""},)"
            R"("FailReason":"RETRIABLE","ErrorMessage":"file_error","ResultMid":"mid-1",)"
            R"("Timestamps":{"Submitted":1700000000,"Executions":[{"Started":1,"Stopped":2,"Succeeded":0,"Failed":3}]},)"
            R"("NbTentatives":2})"
            "\n");
}

TEST(TaskEvent, MetadataAndResultEdgeCases) {
  struct Case {
    std::string payload;
    std::string metadata;
  };
  const Case cases[] = {
      {"", "null"}, {"not json", "null"}, {"[1,2]", "null"}, {"null", "null"}, {"\"text\"", "null"}, {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    TaskDesc t;
    t.TaskId = "x";
    t.Type = "OTHER";
    t.Payload = c.payload;
    auto line = encodeTaskEvent(t);
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, testing::HasSubstr("\"JsonMetadata\":" + c.metadata + ","));
    EXPECT_THAT(*line, testing::HasSubstr(R"("ResultMid":"","Timestamps":{"Submitted":0,"Executions":[]})"));
  }
  TaskDesc legacy;
  legacy.Type = "FILE_UPDATE";
  legacy.Metadata = task::FileUploadMetadata{.FileMid = "old"};
  EXPECT_EQ(TaskDescToTaskEvent(legacy).ResultMid, "");
}

// A client of the event socket that reads lines on its own thread.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { closeNow(); }
  bool connected() const { return connected_; }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // Reads until `n` lines arrived (or 10 s passed).
  std::vector<std::string> readLines(size_t n) {
    std::vector<std::string> lines;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (lines.size() < n) {
      char buf[4096];
      ssize_t r = ::read(fd_, buf, sizeof(buf));
      if (r <= 0) break;
      pending_.append(buf, static_cast<size_t>(r));
      size_t pos;
      while ((pos = pending_.find('\n')) != std::string::npos) {
        lines.push_back(pending_.substr(0, pos + 1));
        pending_.erase(0, pos + 1);
      }
    }
    return lines;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

class EventSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tolm-events-" + std::to_string(::getpid()) + "-" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "events.sock").string();
    auto fd = listenEventSocket(path_);
    ASSERT_TRUE(fd) << fd.error().text();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx, fd = *fd] { stream_.run(ctx, fd); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    std::filesystem::remove_all(dir_);
  }
  void waitForClients(size_t n) {
    for (int i = 0; i < 1000 && stream_.clientCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(stream_.clientCount(), n);
  }

  std::filesystem::path dir_;
  std::string path_;
  EventStream stream_;
  base::CancelFunc cancel_;
  std::jthread runner_;
};

TEST_F(EventSocketTest, SocketIsPrivate) {
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventSocketTest, EveryLineReachesTwoClientsInOrder) {
  Client a(path_), b(path_);
  ASSERT_TRUE(a.connected() && b.connected());
  waitForClients(2);
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    TaskDesc t = sampleTask();
    t.Progress = i;
    want.push_back(*encodeTaskEvent(t));
    ASSERT_TRUE(stream_.send(t));
  }
  EXPECT_EQ(a.readLines(50), want);
  EXPECT_EQ(b.readLines(50), want);
}

TEST_F(EventSocketTest, ClosedClientIsDroppedAndTheOtherStillServed) {
  Client a(path_), b(path_);
  waitForClients(2);
  a.closeNow();
  // The closed client fails at a write (possibly not the first one: the kernel may accept one).
  for (int i = 0; i < 5 && stream_.clientCount() == 2; ++i) {
    ASSERT_TRUE(stream_.send(sampleTask()));
    b.readLines(1);
  }
  EXPECT_EQ(stream_.clientCount(), 1u);
  ASSERT_TRUE(stream_.send(sampleTask()));
  EXPECT_EQ(b.readLines(1).size(), 1u);
}

TEST_F(EventSocketTest, StalledClientBlocksSendersOnlyForTheWriteBound) {
  stream_.setWriteBoundForTesting(std::chrono::milliseconds(300));
  Client stalled(path_), reader(path_);
  waitForClients(2);
  int small = 1024;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // Big lines fill the stalled client's socket buffers; the broadcaster is then held up in a
  // write, the queue fills, and `send` waits, until the bound drops the stalled client.
  TaskDesc big = sampleTask();
  big.Payload = R"({"x":")" + std::string(200000, 'a') + R"("})";
  std::atomic<int> sent{0};
  std::jthread readerThread([&] { reader.readLines(40); });
  std::jthread sender([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(stream_.send(big));
      ++sent;
    }
  });
  sender.join();
  EXPECT_EQ(sent.load(), 40);
  for (int i = 0; i < 400 && stream_.clientCount() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stream_.clientCount(), 1u);
}

TEST(EventStream, SendWaitsWhileTwentyLinesWait) {
  EventStream s;  // no broadcaster yet: lines wait in the queue
  for (size_t i = 0; i < QueueCapacity; ++i) ASSERT_TRUE(s.send(sampleTask()));
  std::atomic<bool> done{false};
  std::jthread late([&] {
    ASSERT_TRUE(s.send(sampleTask()));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(s.queued(), QueueCapacity);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread runner([&s, ctx] { s.run(ctx, -1); });
  late.join();
  EXPECT_TRUE(done.load());
  cancel();
}

TEST(EventStream, SocketPathSetting) {
  ::unsetenv("TOLM_EVENTS_SOCKET");
  EXPECT_EQ(eventSocketPath(), "/tmp/tolm-agent-events.sock");
  ::setenv("TOLM_EVENTS_SOCKET", "/tmp/x.sock", 1);
  EXPECT_EQ(eventSocketPath(), "/tmp/x.sock");
  ::unsetenv("TOLM_EVENTS_SOCKET");
}

}  // namespace
}  // namespace tolm::events
