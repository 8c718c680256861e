// An upload task end to end: a random file goes from a user node (a storage-probe, which runs the
// task loop as the daemon does) to a local network of 4 super and 2 storage nodes, from the task's
// creation to "SUCCESSFUL". Alone in the same run, the stages the upload cannot go faster than:
// the chunk pipeline (read, level-9 compression, encryption, Reed-Solomon into shard files in the
// outgoing-block directory) on the uploader's number of chunk workers and on one core, and the
// same shard bytes streamed as pin frames to the same nodes (one upload stream per node, every
// shard acknowledged). The pipeline's figures are medians of three runs each.
//
//   upload_bench [--size-mib N | --full] [--kill-after K | --pipeline-only WORKERS | --many-files] [--keep DIR]
//
// --many-files runs only the case of many files, in three rounds: one 4 MiB upload alone, then 20
// uploads of 4 MiB files posted at once (the task queue runs them side by side), each timed from
// its first post to its last "SUCCESSFUL" task event; it prints each round, the median ratio, and
// what the uploader's outgoing-block directory still holds afterwards.
// The file is 512 MiB unless told (--full: the 1 GiB of the goal; on a machine of 2 cores that run
// takes many minutes). --kill-after K also runs a second upload of the file whose uploader is
// SIGKILLed once its checkpoint holds K chunks and started again on its home; it prints the
// restored job's first progress against the progress of the checkpointed chunks.
// --pipeline-only W runs only the chunk pipeline, on W workers and on one, without a network.
// The upload starts once the super nodes' network directories hold every node (about a minute
// after the network's start), so that its peer selections read the directory as in a network that
// has been running; it prints how many of them fell back to storage requests all the same.
//
// Prints the figures of each stage and
//   ratio: upload / slowest_stage = x                 (slowest stage's time over the upload's; goal >= 0.7)
//   ratio: pipeline_N / (N x pipeline_1) = x           (throughput on N workers over N times one; goal >= 0.8)
//   ratio: uploader_peak_rss / (workers x 72 MiB + 128 MiB) = x   (goal <= 1)
// or, with --many-files,
//   ratio: 20 concurrent 4 MiB uploads / one 4 MiB upload = x      (median of the rounds; goal <= 4)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/memory.h"
#include "lib/base/random.h"
#include "lib/libp2p/host/host.h"
#include "lib/multiformats/multiaddr.h"
#include "src/config/state.h"
#include "src/p2p/upload/frames.h"
#include "src/p2p/upload/sender.h"
#include "src/p2p/upload/stream.h"
#include "src/transfer/files.h"
#include "src/transfer/upload_poller.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/devnet_probe_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tr = tolm::transfer;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int64_t kWorkerBudget = 72LL << 20;
constexpr int64_t kBaseBudget = 128LL << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
  int64_t sizeMiB = 512;
  int64_t killAfter = 0;
  int64_t pipelineOnly = 0;  // workers of a pipeline-only run (no network), 0 for the whole bench
  bool manyFiles = false;
  std::string keepIn;  // the local network's folder (homes, logs), kept after the run when given
};

constexpr int kManyFiles = 20;
constexpr int64_t kManyFileSize = 4LL << 20;

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--full") {
      o.sizeMiB = 1024;
    } else if (a == "--size-mib" && i + 1 < argc) {
      o.sizeMiB = std::stoll(argv[++i]);
    } else if (a == "--kill-after" && i + 1 < argc) {
      o.killAfter = std::stoll(argv[++i]);
    } else if (a == "--pipeline-only" && i + 1 < argc) {
      o.pipelineOnly = std::stoll(argv[++i]);
    } else if (a == "--many-files") {
      o.manyFiles = true;
    } else if (a == "--keep" && i + 1 < argc) {
      o.keepIn = argv[++i];
    } else {
      throw std::runtime_error(
          "usage: upload_bench [--size-mib N | --full] [--kill-after K | --pipeline-only WORKERS | --many-files] [--keep DIR]");
    }
  }
  if (o.sizeMiB <= 0) throw std::runtime_error("--size-mib must be positive");
  return o;
}

void writeRandomFile(const fs::path& path, int64_t size) {
  devnet::writeRandomFile(path.string(), size);
  if (!std::ifstream(path)) throw std::runtime_error("cannot write " + path.string());
}

// The storage-probe this process started last (its pid is the uploader's).
pid_t probePid() {
  const fs::path binary = fs::canonical(STORAGE_PROBE_BINARY);
  pid_t found = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto fields = devnet::procStatFields(e.path().string());
    if (fields.size() < 2 || fields[1] != std::to_string(::getpid())) continue;
    std::error_code linkError;
    if (fs::read_symlink(e.path() / "exe", linkError) == binary) found = std::max<pid_t>(found, std::stoi(name));
  }
  return found;
}

// The process's peak resident set, in bytes; 0 when it cannot be read.
int64_t peakRss(pid_t pid) { return devnet::procStatusBytes(pid, "VmHWM"); }

json readCheckpoint(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return json();
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json() : j;
}

size_t checkpointedChunks(const json& checkpoint) {
  if (!checkpoint.is_object()) return 0;
  return checkpoint.value("Successfull", json::object()).value("ChunkResults", json::object()).size();
}

// Waits until every super node's network directory holds every super and storage node, so that
// peer selection reads the directory as in a network that has run for a while: an agent's first
// metrics record is written a minute after its start (the one at its start comes before its speed
// test), and until then selection falls back to storage requests, each waiting for its cut-off.
void waitForDirectory(const devnet::Devnet& net) {
  const auto start = Clock::now();
  std::vector<std::string> entries;
  for (const auto& n : net.nodes()) {
    if (n->nodeClass == "super" || n->nodeClass == "storage") {
      entries.push_back("s old for peer " + n->controlPlanePeerId + " Adding peer to TolmNetworkPeersTolmAgentMetrics");
    }
  }
  const bool ready = devnet::Devnet::waitUntil(
      [&] {
        for (const auto* super : net.nodesOf("super")) {
          const std::string log = super->log();
          for (const auto& e : entries) {
            if (log.find(e) == std::string::npos) return false;
          }
        }
        return true;
      },
      5min);
  if (!ready) throw std::runtime_error("the super nodes' network directories were not complete after 5 minutes");
  std::printf("network directory complete after %.0f s\n", seconds(Clock::now() - start));
}

// A user-node probe on the network, ready; its data location goes to `dataLocation` when given.
std::unique_ptr<storageprobe::ProbeProcess> startProbe(const std::map<std::string, std::string>& env,
                                                       fs::path* dataLocation = nullptr) {
  auto probe = std::make_unique<storageprobe::ProbeProcess>(std::vector<std::string>{}, env);
  auto ready = probe->next(300s);
  if (!ready || (*ready)["event"] != "ready") throw std::runtime_error("the uploader did not get ready");
  if (dataLocation) *dataLocation = (*ready)["dataLocation"].get<std::string>();
  return probe;
}

void signIn(storageprobe::ProbeProcess& probe) {
  const json a = probe.ask({{"action", "identity"}, {"userId", "devnet-user"}, {"accountId", "devnet-account"}});
  if (a["ok"] != true) throw std::runtime_error("identity: " + a.dump());
}

struct UploadFigures {
  double seconds = 0;
  int64_t peakRss = 0;
  int64_t workers = 0;
  int64_t chunks = 0;
  size_t storageRequests = 0;  // peer selections that fell back to storage requests
};

UploadFigures uploadOnce(storageprobe::ProbeProcess& probe, const fs::path& uploaderLog, const fs::path& dataLocation,
                         const std::string& file, const std::string& volumeMid, const std::string& readKey) {
  UploadFigures f;
  const pid_t pid = probePid();
  constexpr std::string_view kStorageRequest = "Publishing storage request";
  const size_t requestsBefore = devnet::countInFile(uploaderLog, kStorageRequest);
  const auto start = Clock::now();
  const json created =
      probe.ask({{"action", "upload"}, {"file", file}, {"parentMid", volumeMid}, {"readKey", readKey}});
  if (created["ok"] != true) throw std::runtime_error("upload: " + created.dump());
  const std::string id = created["taskId"];
  const json done = storageprobe::waitForTask(probe, id, 90min, [&] {
    if (f.workers == 0) {
      const json c = readCheckpoint(dataLocation / "uploadpoller" / id);
      if (c.is_object()) {
        f.workers = c.value("NumWorkers", int64_t{0});
        f.chunks = c.value("NumChunks", int64_t{0});
      }
    }
  });
  f.seconds = seconds(Clock::now() - start);
  if (done.value("task", json::object()).value("Status", "") != "SUCCESSFUL") {
    throw std::runtime_error("the upload did not end SUCCESSFUL: " + done.dump());
  }
  f.peakRss = pid > 0 ? peakRss(pid) : 0;
  f.storageRequests = devnet::countInFile(uploaderLog, kStorageRequest) - requestsBefore;
  return f;
}

// The CPU time the processes have used so far, summed, in clock ticks.
int64_t cpuTicks(const std::vector<pid_t>& pids) {
  int64_t t = 0;
  for (pid_t p : pids) t += devnet::cpuTicks(p);
  return t;
}

// Every timed run starts alone: the network's processes (`pids`) have finished what the run
// before left them (blocks still being written and announced), which shows as their using less
// than a tenth of a core for a second (waited for at most a minute); and nothing waits to be
// written back (the file, shard files, the receivers' blocks), so no run pays for another's.
void settle(const std::vector<pid_t>& pids = {}) {
  if (!pids.empty()) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto start = Clock::now();
    for (int64_t before = cpuTicks(pids); Clock::now() - start < 60s;) {
      std::this_thread::sleep_for(1s);  // the sampling period
      const int64_t now = cpuTicks(pids);
      if (now - before < hz / 10) break;
      before = now;
    }
    std::printf("network quiet after %.1f s\n", seconds(Clock::now() - start));
  }
  ::sync();
}

// Keeps the calling thread (and the threads it starts) on one of the cores it may use.
void pinToOneCore() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof(one), &one);
    return;
  }
}

// The chunk pipeline over the whole file on `threads` threads; the shard files stay in the
// outgoing-block directory. On one thread, that thread keeps to one core, so the pipeline's own
// coding threads for a large chunk (as many as the cores the thread may use) are not started:
// the figure is the pipeline's speed on one core.
double pipelineSeconds(const std::string& file, int64_t size, int threads, const tolm::tolmtypes::FinalPeersStruct& peers) {
  const tr::Chunking c = tr::chunkingFor(size);
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::string failure;  // guarded by mu
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      if (threads == 1) pinToOneCore();
      base::ReusedLargeBuffers reuse;  // as a chunk worker keeps its buffers from chunk to chunk
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (int64_t i = next++; fd >= 0 && i < c.numChunks; i = next++) {
        const int64_t len = std::min(c.chunkSize, size - i * c.chunkSize);
        std::vector<uint8_t> plain = base::largeBuffer(static_cast<size_t>(len));
        if (::pread(fd, plain.data(), size_t(len), off_t(i * c.chunkSize)) != len) {
          std::lock_guard lock(mu);
          failure = "short read of " + file;
          break;
        }
        // As a chunk worker does: compressed and encrypted in place, then coded into shard files.
        std::vector<tr::Bytes> chunk;
        chunk.push_back(std::move(plain));
        std::vector<tr::Bytes> keys;
        base::Result<void> shards = tr::CompressAndEncryptChunks(chunk, std::nullopt, keys);
        if (shards) {
          tr::ShardTable table;
          shards = tr::GenerateAndAddAllShardsToLocalBlockStore(base::Context::background(), "bench", chunk, peers,
                                                                false, nullptr, table);
        }
        if (!shards) {
          std::lock_guard lock(mu);
          failure = shards.error().text();
          break;
        }
        base::reuseLater(std::move(chunk[0]));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : pool) t.join();
  if (!failure.empty()) throw std::runtime_error("pipeline: " + failure);
  return seconds(Clock::now() - start);
}

std::shared_ptr<p2p::Host> makeHost() {
  p2p::HostOptions o;
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = p2p::Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

// Every shard file of `dir` as a pin frame to one of the nodes, in turn, one upload stream per
// node; until every shard is acknowledged. The refused count goes to `refused`.
double streamSeconds(const fs::path& dir, const std::vector<const devnet::Node*>& nodes, size_t& shardCount, int& refused) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  shardCount = files.size();
  auto host = makeHost();
  base::CancelScope scope(base::Context::background(), 60min);
  std::vector<mf::PeerId> peers;
  for (const auto* n : nodes) {
    auto split = mf::splitPeerId(*mf::Multiaddr::parse(n->controlPlaneAddr));
    if (auto c = host->connect(scope.ctx, *split.peer, {split.transport}); !c) throw std::runtime_error(c.error().text());
    peers.push_back(*split.peer);
  }
  std::atomic<int> refusedCount{0};
  std::mutex mu;
  std::string failure;  // guarded by mu
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (size_t p = 0; p < peers.size(); p++) {
    senders.emplace_back([&, p] {
      base::ReusedLargeBuffers reuse;  // as the uploader's sender keeps its read buffer
      std::vector<fs::path> mine;
      for (size_t i = p; i < files.size(); i += peers.size()) mine.push_back(files[i]);
      auto stream = tolm::p2p::upload::OpenUploadStream(host, peers[p], 10s);
      if (!stream) {
        std::lock_guard lock(mu);
        failure = "upload stream: " + stream.error().text();
        return;
      }
      std::thread acks([&, count = mine.size()] {
        tolm::p2p::upload::BufferedReader r(**stream);
        for (size_t i = 0; i < count; i++) {
          auto a = tolm::p2p::upload::readAck(scope.ctx, r);
          if (!a) {
            std::lock_guard lock(mu);
            failure = "acknowledgement: " + a.error().text();
            return;
          }
          if (!a->accepted) refusedCount++;
        }
      });
      // Sent as the uploader's workers send: one block per call, read from its file.
      const std::string blockDir = dir.string() + "/";
      for (const auto& f : mine) {
        tolm::p2p::upload::CidDesc d;
        d.Cid = f.filename();
        d.Version = 1;
        d.Size = int64_t(fs::file_size(f));
        d.Type = "Shard";
        const auto sent = tolm::p2p::upload::StreamObjects(scope.ctx, blockDir, {d}, peers[p], **stream);
        if (sent.error) {
          std::lock_guard lock(mu);
          failure = "send: " + sent.error->text();
          break;
        }
      }
      acks.join();
      (*stream)->reset();
    });
  }
  for (auto& t : senders) t.join();
  const double t = seconds(Clock::now() - start);
  host->close();
  if (!failure.empty()) throw std::runtime_error("stream: " + failure);
  refused = refusedCount;
  return t;
}

// The pipeline's time on `threads` threads: the median of three runs, each started from an empty
// outgoing-block directory `blockDir` once the processes `network` (if any) are quiet; the last
// run's shard files stay. A single run's figure varies by up to a fifth on a shared machine.
// Prints the three runs with the CPU time this process took in each, which tells contention (more
// CPU for the same work) from waiting (the same CPU, idle cores), and the CPU time the network
// took meanwhile.
double pipelineMedian(const std::string& file, int64_t size, int threads, const tolm::tolmtypes::FinalPeersStruct& peers,
                      const fs::path& blockDir, const std::vector<pid_t>& network = {}) {
  const double hz = double(::sysconf(_SC_CLK_TCK));
  std::array<double, 3> runs{}, cpu{}, otherCpu{};
  for (size_t i = 0; i < runs.size(); i++) {
    for (const auto& e : fs::directory_iterator(blockDir)) fs::remove(e.path());
    settle(network);
    const int64_t before = devnet::cpuTicks(::getpid()), networkBefore = cpuTicks(network);
    runs[i] = pipelineSeconds(file, size, threads, peers);
    cpu[i] = double(devnet::cpuTicks(::getpid()) - before) / hz;
    otherCpu[i] = double(cpuTicks(network) - networkBefore) / hz;
  }
  std::array<double, 3> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[1];
  std::printf("pipeline on %d %s: %.2f s (%.1f MiB/s), median of %.2f / %.2f / %.2f s (CPU %.1f / %.1f / %.1f s", threads,
              threads == 1 ? "core" : "workers", median, double(size) / kMiB / median, runs[0], runs[1], runs[2], cpu[0],
              cpu[1], cpu[2]);
  if (!network.empty()) std::printf("; the network's CPU meanwhile %.2f / %.2f / %.2f s", otherCpu[0], otherCpu[1], otherCpu[2]);
  std::printf(")\n");
  return median;
}

// The second upload of `file`, its uploader SIGKILLed once the checkpoint holds `killAfter` chunks
// and started again on its home; prints the restored job's first progress.
void killRun(std::unique_ptr<storageprobe::ProbeProcess>& probe, const std::map<std::string, std::string>& env,
             const fs::path& dataLocation, const std::string& file, const std::string& volumeMid,
             const std::string& readKey, int64_t killAfter, int64_t chunks) {
  if (killAfter >= chunks) {
    std::printf("kill run skipped: the file has %lld chunks, not more than %lld\n", (long long)chunks, (long long)killAfter);
    return;
  }
  const json created =
      probe->ask({{"action", "upload"}, {"file", file}, {"parentMid", volumeMid}, {"readKey", readKey}});
  if (created["ok"] != true) throw std::runtime_error("upload: " + created.dump());
  const std::string id = created["taskId"];
  const fs::path checkpoint = dataLocation / "uploadpoller" / id;
  if (!devnet::Devnet::waitUntil([&] { return checkpointedChunks(readCheckpoint(checkpoint)) >= size_t(killAfter); }, 60min)) {
    throw std::runtime_error("the checkpoint never held " + std::to_string(killAfter) + " chunks");
  }
  probe.reset();  // SIGKILL
  const json saved = readCheckpoint(checkpoint);
  const size_t done = checkpointedChunks(saved);
  const int64_t n = saved.value("NumChunks", chunks);
  const int64_t expected = tr::computeChunkUploadProgress(int64_t(done), n);

  probe = startProbe(env);
  storageprobe::EventClient events(env.at("TOLM_EVENTS_SOCKET"));
  if (!events.connected()) throw std::runtime_error("the restarted uploader's event socket does not accept");
  signIn(*probe);
  std::vector<json> seen;
  const json end = storageprobe::waitForTask(*probe, id, 90min, [&] {
    for (auto& e : events.drain()) {
      if (e.value("Id", "") == id) seen.push_back(e);
    }
  });
  for (auto& e : events.drain()) {
    if (e.value("Id", "") == id) seen.push_back(e);
  }
  // After the restart the task goes "FAILED" (with its stored progress), then "PENDING" at progress 0
  // (the automatic retry resets it), then "IN_PROGRESS" at 0 as the task loop takes it up; the next
  // event is the restored job's own.
  std::string values;
  for (size_t i = 0; i < seen.size() && i < 6; i++) values += (i ? " " : "") + std::to_string(seen[i].value("Progress", -1));
  int64_t first = -1;
  for (size_t i = 0; i + 1 < seen.size(); i++) {
    if (seen[i].value("Status", "") == "IN_PROGRESS") {
      first = seen[i + 1].value("Progress", int64_t{-1});
      break;
    }
  }
  std::printf("kill run: killed with %zu of %lld chunks checkpointed; restored job's first progress %lld, that of "
              "the checkpointed chunks %lld: %s (first events: %s); ended %s\n",
              done, (long long)n, (long long)first, (long long)expected, first == expected ? "same" : "DIFFERENT",
              values.c_str(), end.value("task", json::object()).value("Status", "?").c_str());
}

// The chunk pipeline alone, on `workers` threads and on one, with six made-up storage peers: for
// profiling the pipeline without the network.
int runPipelineOnly(const Options& o) {
  const fs::path base = fs::temp_directory_path() / ("tolm-upload-pipeline-" + std::to_string(::getpid()));
  fs::create_directories(base / "tmpStorage");
  tolm::config::updateAgentConfig([&](tolm::config::AgentConfigStruct& c) { c.DataLocation = base.string(); });
  const int64_t size = o.sizeMiB << 20;
  const std::string file = (base / "upload.bin").string();
  writeRandomFile(file, size);
  tolm::tolmtypes::FinalPeersStruct peers;
  for (int i = 0; i < 6; i++) {
    peers.DataShards["peer-" + std::to_string(i)] = {};
    peers.ParityShards["peer-" + std::to_string(i)] = {};
  }
  const double pipelineN = pipelineMedian(file, size, int(o.pipelineOnly), peers, base / "tmpStorage");
  const double pipeline1 = pipelineMedian(file, size, 1, peers, base / "tmpStorage");
  fs::remove_all(base);
  std::printf("ratio: pipeline_N / (N x pipeline_1) = %.2f\n", (pipeline1 / pipelineN) / double(o.pipelineOnly));
  return 0;
}

// Files and bytes in `dir` (0 when it is missing).
std::pair<size_t, uintmax_t> directoryUse(const fs::path& dir) {
  size_t files = 0;
  uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    files++;
    std::error_code sizeError;
    const auto n = fs::file_size(e.path(), sizeError);
    if (!sizeError) bytes += n;
  }
  return {files, bytes};
}

// Posts the uploads of `files` at once and waits for each to end "SUCCESSFUL"; the seconds from
// the first post to the last success, read as the task events arrive (a status poll every 200 ms
// would round a short upload up by as much).
double uploadAll(storageprobe::ProbeProcess& probe, const std::string& eventsSocket, const std::vector<std::string>& files,
                 const std::string& volumeMid, const std::string& readKey) {
  storageprobe::EventClient events(eventsSocket);
  if (!events.connected()) throw std::runtime_error("the uploader's event socket does not accept");
  const auto start = Clock::now();
  std::set<std::string> waiting;
  for (const auto& file : files) {
    const json created =
        probe.ask({{"action", "upload"}, {"file", file}, {"parentMid", volumeMid}, {"readKey", readKey}});
    if (created["ok"] != true) throw std::runtime_error("upload: " + created.dump());
    waiting.insert(created["taskId"].get<std::string>());
  }
  auto lastSuccess = start;
  auto nextLook = start + 1s;
  for (const auto deadline = start + 30min; !waiting.empty();) {
    for (const auto& e : events.drain()) {
      if (e.value("Status", "") == "SUCCESSFUL" && waiting.erase(e.value("Id", ""))) lastSuccess = Clock::now();
    }
    if (waiting.empty()) break;
    const auto now = Clock::now();
    if (now >= deadline) throw std::runtime_error("the uploads did not end within 30 minutes");
    if (now >= nextLook) {
      // A task that failed for good sends no success: its status says so.
      nextLook = now + 1s;
      for (const auto& id : waiting) {
        const json t = probe.ask({{"action", "task"}, {"taskId", id}}).value("task", json::object());
        if (t.value("Status", "") == "FAILED" && t.value("FailReason", "") == "NOT_RETRIABLE") {
          throw std::runtime_error("an upload did not end SUCCESSFUL: " + t.dump());
        }
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return seconds(lastSuccess - start);
}

// Rounds of: one 4 MiB upload alone, then 20 posted at once, into one volume, each round with
// files of its own (the same bytes again would find their blocks on the peers already); the ratio
// printed is the median of the rounds'.
constexpr int kManyFilesRounds = 3;

void runManyFiles(storageprobe::ProbeProcess& probe, const std::string& eventsSocket, const fs::path& base,
                  const fs::path& dataLocation, const std::string& volumeMid, const std::string& readKey) {
  std::vector<double> ratios;
  for (int round = 0; round < kManyFilesRounds; round++) {
    std::vector<std::string> files;
    for (int i = 0; i <= kManyFiles; i++) {
      files.push_back((base / ("many-" + std::to_string(round) + "-" + std::to_string(i) + ".bin")).string());
      writeRandomFile(files.back(), kManyFileSize);
    }
    settle();
    const double one = uploadAll(probe, eventsSocket, {files[0]}, volumeMid, readKey);
    settle();
    const double many =
        uploadAll(probe, eventsSocket, std::vector<std::string>(files.begin() + 1, files.end()), volumeMid, readKey);
    ratios.push_back(many / one);
    std::printf("round %d: one 4 MiB upload %.2f s, %d posted at once %.2f s (%.2f s per file): %.2f\n", round, one,
                kManyFiles, many, many / kManyFiles, many / one);
    std::fflush(stdout);
    for (const auto& f : files) fs::remove(f);
  }
  const auto [left, bytes] = directoryUse(dataLocation / "tmpStorage");
  std::printf("outgoing-block directory afterwards: %zu files, %.1f MiB\n", left, double(bytes) / kMiB);
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio: %d concurrent 4 MiB uploads / one 4 MiB upload = %.2f\n", kManyFiles, ratios[ratios.size() / 2]);
  std::fflush(stdout);
}

int run(const Options& o) {
  if (o.pipelineOnly > 0) return runPipelineOnly(o);
  devnet::Options d;
  d.baseDir = o.keepIn;
  d.super = 4;
  d.storage = 2;
  d.agentBinary = TOLM_AGENT_BINARY;
  d.fakesBinary = TOLM_FAKES_BINARY;
  auto net = devnet::Devnet::start(std::move(d));
  if (!net) throw std::runtime_error("devnet: " + net.error().text());
  if (auto r = (*net)->waitReady(5min); !r) throw std::runtime_error(r.error().text());
  const fs::path base = (*net)->baseDir();
  const auto env = storageprobe::userHome(**net, base / "uploader");
  const std::string readKey(64, '7');

  fs::path dataLocation;
  auto probe = startProbe(env, &dataLocation);
  signIn(*probe);
  json volume;
  devnet::Devnet::waitUntil(
      [&] {
        volume = probe->ask({{"action", "volume"}, {"name", "Bench"}, {"readKey", readKey}});
        return volume["ok"] == true;
      },
      5min);
  if (volume["ok"] != true) throw std::runtime_error("volume: " + volume.dump());

  if (o.manyFiles) {
    waitForDirectory(**net);
    runManyFiles(*probe, env.at("TOLM_EVENTS_SOCKET"), base, dataLocation, volume["mid"], readKey);
    probe.reset();
    (*net)->stop();
    return 0;
  }

  const int64_t size = o.sizeMiB << 20;
  const std::string file = (base / "upload.bin").string();
  writeRandomFile(file, size);
  std::printf("file: %lld MiB, %lld chunks\n", (long long)o.sizeMiB, (long long)tr::chunkingFor(size).numChunks);

  waitForDirectory(**net);
  settle();
  const UploadFigures up =
      uploadOnce(*probe, fs::path(env.at("TOLM_HOME")) / "logs" / "agent.log", dataLocation, file, volume["mid"], readKey);
  const int64_t workers = up.workers > 0 ? up.workers : tr::chunkingFor(size).numChunks;
  std::printf("upload: %.2f s (%.1f MiB/s), %lld workers, uploader peak RSS %.0f MiB, %zu peer selections by "
              "storage request\n",
              up.seconds, double(size) / kMiB / up.seconds, (long long)workers, double(up.peakRss) / kMiB,
              up.storageRequests);

  // The stages, in this process, on the same machine.
  const fs::path pipelineHome = base / "pipeline";
  fs::create_directories(pipelineHome / "tmpStorage");
  tolm::config::updateAgentConfig([&](tolm::config::AgentConfigStruct& c) { c.DataLocation = pipelineHome.string(); });
  tolm::tolmtypes::FinalPeersStruct peers;
  std::vector<const devnet::Node*> nodes;
  for (const auto& n : (*net)->nodes()) {
    if (n->nodeClass != "super" && n->nodeClass != "storage") continue;
    nodes.push_back(n.get());
    peers.DataShards[n->controlPlanePeerId] = {};
    peers.ParityShards[n->controlPlanePeerId] = {};
  }
  std::vector<pid_t> network{probePid()};
  for (const auto& n : (*net)->nodes()) network.push_back(n->pid());
  const double pipelineN = pipelineMedian(file, size, int(workers), peers, pipelineHome / "tmpStorage", network);
  size_t shards = 0;
  int refused = 0;
  settle(network);
  const double stream = streamSeconds(pipelineHome / "tmpStorage", nodes, shards, refused);
  std::printf("stream of %zu shards to %zu nodes: %.2f s (%.1f MiB/s of file), %d refused\n", shards, nodes.size(),
              stream, double(size) / kMiB / stream, refused);
  const double pipeline1 = pipelineMedian(file, size, 1, peers, pipelineHome / "tmpStorage", network);
  fs::remove_all(pipelineHome);

  const double slowest = std::max(pipelineN, stream);
  std::printf("ratio: upload / slowest_stage = %.2f\n", slowest / up.seconds);
  std::printf("ratio: pipeline_N / (N x pipeline_1) = %.2f\n", (pipeline1 / pipelineN) / double(workers));
  std::printf("ratio: uploader_peak_rss / (workers x 72 MiB + 128 MiB) = %.2f\n",
              double(up.peakRss) / double(workers * kWorkerBudget + kBaseBudget));
  std::fflush(stdout);

  if (o.killAfter > 0) killRun(probe, env, dataLocation, file, volume["mid"], readKey, o.killAfter, up.chunks);
  probe.reset();
  (*net)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::keepLargeBuffersMapped();  // the pipeline's buffers come and go as in the agent
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    return 1;
  }
}
