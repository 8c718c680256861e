// Task saves per second (each one a synced write, a cache update and an event) and the event
// stream's throughput to one connected client. No goal is set for either: the rates are printed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "src/events/stream.h"
#include "src/localdb/store.h"
#include "src/localdb/tasks.h"
#include "src/tolmtypes/task/stored.h"

namespace {

namespace fs = std::filesystem;
using tolm::task::TaskDesc;

// Filled by RateReporter as results come in and printed by main at the end. A rate stays 0 when
// its benchmark did not run, for example because a filter left it out.
double g_saveRate = 0, g_lineRate = 0;

// Ids repeat after 64 tasks and progress after 100: i = 130 gives TaskId "1ef2" and Progress 30.
TaskDesc sampleTask(int i) {
  TaskDesc t;
  t.TaskId = "1ef" + std::to_string(i % 64);
  t.Type = "FILE_UPLOAD";
  t.Status = "IN_PROGRESS";
  t.Progress = i % 100;
  t.Payload = R"({"parentMid":"0123456789abcdef","filename":"report.pdf","filePath":"/home/u/report.pdf"})";
  tolm::task::FileUploadOrUpdateMetadata m;
  m.FileMid = std::string(64, 'a');
  m.FileBlockKey = std::vector<uint8_t>(32, 1);
  m.DedupKey = std::vector<uint8_t>(32, 2);
  t.Metadata = m;
  return t;
}

void BM_TaskSaves(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto r = tolm::localdb::AddOrUpdateTask(std::to_string(i), sampleTask(i));
    if (!r) state.SkipWithError(r.error().text().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the count by the elapsed time, which UseRealTime makes wall time, so waiting
  // for the disk counts too: 5000 saves in 2 s give 2500.
  state.counters["saves_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Counts newlines on a background thread while the benchmark thread polls the atomic total. The
// thread holds `this`, so a started Reader must stay in place, and its destructor joins the
// thread, so the socket must have ended by then.
struct Reader {
  int fd = -1;
  std::atomic<uint64_t> lines{0};
  std::jthread thread;
  void start(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::perror("connect");
    thread = std::jthread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return;
        // Newlines are counted rather than reads, since one read may return several lines or only
        // part of one.
        for (ssize_t k = 0; k < n; ++k) lines += buf[k] == '\n';
      }
    });
  }
};

Reader* g_reader = nullptr;

void BM_EventStream(benchmark::State& state) {
  TaskDesc t = sampleTask(1);
  // The total is never reset and the library may call this function several times, so each call
  // waits relative to its own start: from 120, 1000 sends wait for 1120. This relies on one
  // newline per event.
  uint64_t start = g_reader->lines.load();
  for (auto _ : state) {
    if (!tolm::events::Send(t)) state.SkipWithError("send failed");
  }
  // Count only lines that reached the client.
  uint64_t want = start + state.iterations();
  while (g_reader->lines.load() < want) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto name = r.benchmark_name();
      // Matched by prefix, because the reported name carries a suffix such as "/real_time". The
      // count check keeps at() from throwing when a run has no such counter.
      if (name.find("BM_TaskSaves") == 0 && r.counters.count("saves_per_s")) g_saveRate = r.counters.at("saves_per_s");
      if (name.find("BM_EventStream") == 0 && r.counters.count("lines_per_s")) g_lineRate = r.counters.at("lines_per_s");
    }
  }
};

}  // namespace

BENCHMARK(BM_TaskSaves)->UseRealTime();
BENCHMARK(BM_EventStream)->UseRealTime();

int main(int argc, char** argv) {
  fs::path root = fs::temp_directory_path() / ("tolm-state-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  tolm::task::installLocalKey(std::vector<uint8_t>(32, 9));
  tolm::localdb::InitLocalDB((root / "db").string());
  std::string path = (root / "events.sock").string();
  // The socket must be listening before the reader connects to it.
  auto fd = tolm::events::listenEventSocket(path);
  if (!fd) {
    std::fprintf(stderr, "%s\n", fd.error().text().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread stream([ctx, fd = *fd] { tolm::events::Initialize(ctx, fd); });
  Reader reader;
  reader.start(path);
  // Set before any benchmark runs, as BM_EventStream dereferences it. The wait below ensures that
  // the stream has registered the client before the first event is sent.
  g_reader = &reader;
  while (tolm::events::stream().clientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << std::flush;
  std::printf("rate: task saves per second (synced write, cache, event) = %.0f\n", g_saveRate);
  std::printf("rate: event lines per second to one client = %.0f\n", g_lineRate);
  std::fflush(stdout);
  // The stream's thread is stopped and joined before the store closes and the folder goes.
  // Shutting down the reader's socket then ends its blocking read, so its thread can be joined on
  // return.
  cancel();
  stream.join();
  ::shutdown(reader.fd, SHUT_RDWR);
  ::close(reader.fd);
  tolm::localdb::store().close();
  fs::remove_all(root);
  return 0;
}
