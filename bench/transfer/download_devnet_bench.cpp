// A file's download on a local network of agents (4 super and 6 storage nodes): probe A uploads it
// (256 MiB unless --mib says otherwise), a fresh probe B reads it with every node running, then,
// with the storage nodes stopped that hold up to half of each chunk's parity count of its shards,
// a fresh probe C reads it again, its chunks rebuilt from the shards left. Before that, a probe
// that has already read from every node (a warm-up file of up to 64 MiB, also uploaded by A) reads
// it with as many storage nodes frozen (SIGSTOP) as every chunk can do without (the parity count
// of shards behind them): the peers it knew as answering go silent under it. Every read is checked
// byte for byte. Ends with four `ratio:` lines: intact time over rebuilt time, the warm reader's
// read with nodes frozen over the intact read (goal at most 2), the intact read over probe A's
// upload of the same file (from the upload's start until
// its task is done), and the intact read over the decode alone: the same chunks rebuilt from their
// shards, decrypted and inflated in this process by as many workers as a download has, with the
// shards (read from the nodes' block stores) already in memory.
//
//   download_devnet_bench [--mib N]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/random.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/multibase.h"
#include "src/bytes/reedsolomon.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/transfer/download.h"
#include "src/tolmtypes/dag_codec.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/devnet_probe_test.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Probe = storageprobe::ProbeProcess;

// How long one read of the file may take.
constexpr std::chrono::seconds kReadLimit{1800};

// The network, stopped when the run fails, its frozen nodes resumed first: exit() would leave
// them running (and the frozen ones stopped) behind the benchmark.
devnet::Devnet* running = nullptr;
std::set<pid_t> frozenPids;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "download_devnet_bench: %s\n", what.c_str());
  for (pid_t pid : frozenPids) ::kill(pid, SIGCONT);
  if (running) running->stop();
  std::exit(1);
}

std::unique_ptr<Probe> readyProbe(devnet::Devnet& net, const std::string& name) {
  auto env = storageprobe::userHome(net, fs::path(net.baseDir()) / name);
  env["STORAGE_PROBE_ACTION_SECONDS"] = std::to_string(kReadLimit.count());
  auto p = std::make_unique<Probe>(std::vector<std::string>{}, env);
  auto ready = p->next(300s);
  if (!ready || (*ready)["event"] != "ready") fail("probe " + name + " did not get ready");
  return p;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) return false;
  }
  return true;
}

// Seconds the probe takes to read the file into `out`; exits when the read fails or differs.
double timedRead(Probe& p, const std::string& mid, const std::string& readKey, const fs::path& out,
                 const fs::path& original) {
  const auto start = std::chrono::steady_clock::now();
  json got = p.ask({{"action", "download"}, {"mid", mid}, {"readKey", readKey}, {"output", out.string()}}, kReadLimit + 30s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got["ok"] != true) fail("download: " + got.dump());
  if (!sameFile(out, original)) fail("the bytes read differ from those uploaded");
  fs::remove(out);
  return seconds;
}

std::vector<uint8_t> readBlockFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// One chunk as the decode takes it: its key, coding, encrypted size and every shard.
struct HeldChunk {
  std::vector<uint8_t> key;
  int data = 0;
  int parity = 0;
  int64_t size = 0;
  tolm::bytes::ShardList shards;
};

// Seconds for the download's number of chunk workers to rebuild, decrypt and inflate every chunk
// of `chunks`, each handed out in order as a worker is free; exits when a chunk fails or the bytes
// do not add up to `expected`.
double timedDecode(const std::vector<HeldChunk>& chunks, size_t expected) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> total{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    const size_t count = std::min(static_cast<size_t>(tolm::transfer::DownloadWorkers), chunks.size());
    for (size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < chunks.size(); i = next++) {
          const HeldChunk& c = chunks[i];
          tolm::bytes::ShardList shards = c.shards;
          if (!tolm::bytes::ReconstructDataFrom(c.data, c.parity, shards)) {
            failed = true;
            continue;
          }
          // As the download does it: decrypted from the data shards where they lie, cut to the size.
          std::vector<std::span<const uint8_t>> pieces;
          size_t room = static_cast<size_t>(c.size);
          for (int k = 0; k < c.data && room > 0; ++k) {
            pieces.push_back(shards[static_cast<size_t>(k)].bytes().first(std::min(room, shards[k].size())));
            room -= pieces.back().size();
          }
          auto compressed = tolm::crypto::DecryptCipherPieces(c.key, pieces);
          shards.clear();
          if (!compressed) {
            failed = true;
            continue;
          }
          auto plain = tolm::compression::Decode(*compressed);
          if (!plain) {
            failed = true;
            continue;
          }
          total += plain->size();
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed || total != expected) fail("the decode alone did not rebuild the file");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: download_devnet_bench [--mib N]\n");
      return 2;
    }
  }
  if (mib == 0) fail("--mib must be at least 1");
  devnet::Options o;
  o.super = 4;
  o.storage = 6;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto started = devnet::Devnet::start(o);
  if (!started) fail(started.error().text());
  auto& net = **started;
  running = &net;
  if (auto ready = net.waitReady(300s); !ready) fail("the network did not get ready: " + ready.error().text());
  const fs::path base = net.baseDir();
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));

  // Random bytes, written a MiB at a time.
  const auto writeRandom = [](const fs::path& path, size_t mebibytes) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < mebibytes; ++i) {
      const auto bytes = base::randomBytes(1u << 20);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  };
  const fs::path original = base / "original.bin";
  writeRandom(original, mib);
  const fs::path warmup = base / "warmup.bin";
  writeRandom(warmup, std::min<size_t>(mib, 64));
  std::string mid;
  std::string warmupMid;
  double uploaded = 0;
  {
    auto a = readyProbe(net, "probe-a");
    if (a->ask({{"action", "identity"}, {"userId", "devnet-user"}, {"accountId", "devnet-account"}})["ok"] != true) {
      fail("identity refused");
    }
    json volume;
    devnet::Devnet::waitUntil(
        [&] {
          volume = a->ask({{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
          return volume.value("ok", false);
        },
        180s);
    if (volume["ok"] != true) fail("volume: " + volume.dump());
    const auto start = std::chrono::steady_clock::now();
    json created = a->ask({{"action", "upload"}, {"file", original.string()}, {"parentMid", volume["mid"]},
                           {"readKey", readKey}});
    if (created["ok"] != true) fail("upload: " + created.dump());
    json done = storageprobe::waitForTask(*a, created["taskId"], 3600s);
    uploaded = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (done["task"]["Status"] != "SUCCESSFUL") fail("upload: " + done.dump());
    mid = done["task"]["FileMid"];
    json warm = a->ask({{"action", "upload"}, {"file", warmup.string()}, {"parentMid", volume["mid"]},
                        {"readKey", readKey}});
    if (warm["ok"] != true) fail("upload: " + warm.dump());
    json warmDone = storageprobe::waitForTask(*a, warm["taskId"], 3600s);
    if (warmDone["task"]["Status"] != "SUCCESSFUL") fail("upload: " + warmDone.dump());
    warmupMid = warmDone["task"]["FileMid"];
    a->finish();
  }

  double intact = 0;
  json layout;
  {
    auto b = readyProbe(net, "probe-b");
    std::fprintf(stderr, "download_devnet_bench: reading with every node running\n");
    intact = timedRead(*b, mid, readKey, base / "intact.bin", original);
    layout = b->ask({{"action", "chunks"}, {"mid", mid}, {"readKey", readKey}});
    if (layout["ok"] != true) fail("chunks: " + layout.dump());
    b->finish();
  }

  // Where each shard lives (block files are named by the multihash), then the storage nodes that
  // can go while no chunk loses more than half its parity count of shards.
  const auto& nodes = net.nodes();
  std::map<std::string, std::set<size_t>> holders;
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::error_code ec;
    const fs::path blocks = fs::path(nodes[i]->home) / ".tolm" / "storage" / "ipfs" / "blocks";
    for (auto it = fs::recursive_directory_iterator(blocks, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      holders[it->path().filename().string()].insert(i);
    }
  }
  const auto blockFile = [](const std::string& cid) {
    return mf::base32Encode(mf::Cid::parse(cid)->hash().bytes(), true) + ".data";
  };
  const auto blockPath = [&](const std::string& cid) {
    const std::string file = blockFile(cid);
    for (size_t holder : holders[file]) {
      const fs::path blocks = fs::path(nodes[holder]->home) / ".tolm" / "storage" / "ipfs" / "blocks";
      for (auto it = fs::recursive_directory_iterator(blocks); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == file) return it->path();
      }
    }
    fail("no node holds block " + cid);
  };

  // The decode alone, on the chunks as the nodes hold them.
  double decodeAlone = 0;
  {
    std::vector<HeldChunk> held;
    for (const auto& chunk : layout["chunks"]) {
      HeldChunk c;
      c.key = *tolm::crypto::hexDecode(chunk["key"].get<std::string>());
      auto dag = tolm::tolmtypes::decodeChunkDag(readBlockFile(blockPath(chunk["chunkDag"])));
      if (!dag) fail("chunk DAG: " + dag.error().text());
      c.data = static_cast<int>(dag->EccParam.Data);
      c.parity = static_cast<int>(dag->EccParam.Parity);
      c.size = dag->Size;
      for (const auto& s : dag->Shards) c.shards.emplace_back(readBlockFile(blockPath(s.Cid)));
      held.push_back(std::move(c));
    }
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(timedDecode(held, mib << 20));
    std::sort(runs.begin(), runs.end());
    decodeAlone = runs[1];
  }

  auto missing = [&](const json& chunk, const std::set<size_t>& stopped) {
    size_t n = 0;
    for (const auto& shard : chunk["shards"]) {
      const std::string file = blockFile(shard.get<std::string>());
      bool held = false;
      for (size_t holder : holders[file]) held = held || !stopped.count(holder);
      if (!held) ++n;
    }
    return n;
  };
  // First the nodes frozen (SIGSTOP: connected, answering nothing) while every chunk keeps its
  // data count of shards: the read must not wait for them.
  std::set<size_t> frozen;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->nodeClass != "storage") continue;
    std::set<size_t> trial = frozen;
    trial.insert(i);
    bool within = true;
    for (const auto& chunk : layout["chunks"]) {
      within = within && missing(chunk, trial) <= chunk["shards"].size() - chunk["data"].get<size_t>();
    }
    if (within) frozen = trial;
  }
  double degraded = 0;
  size_t frozenMissing = 0;
  for (const auto& chunk : layout["chunks"]) frozenMissing = std::max(frozenMissing, missing(chunk, frozen));
  {
    auto f = readyProbe(net, "probe-frozen");
    // The reader takes blocks from every node first, as a node in use has.
    (void)timedRead(*f, warmupMid, readKey, base / "warmup-read.bin", warmup);
    std::fprintf(stderr, "download_devnet_bench: reading with %zu storage nodes frozen\n", frozen.size());
    for (size_t i : frozen) {
      frozenPids.insert(nodes[i]->pid());
      ::kill(nodes[i]->pid(), SIGSTOP);
    }
    degraded = timedRead(*f, mid, readKey, base / "frozen.bin", original);
    for (size_t i : frozen) ::kill(nodes[i]->pid(), SIGCONT);
    frozenPids.clear();
    f->finish();
  }

  std::set<size_t> stopped;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->nodeClass != "storage") continue;
    std::set<size_t> trial = stopped;
    trial.insert(i);
    bool within = true;
    for (const auto& chunk : layout["chunks"]) within = within && missing(chunk, trial) <= chunk["parity"].get<size_t>() / 2;
    if (within) stopped = trial;
  }
  size_t fewest = SIZE_MAX, most = 0;
  for (const auto& chunk : layout["chunks"]) {
    fewest = std::min(fewest, missing(chunk, stopped));
    most = std::max(most, missing(chunk, stopped));
  }
  for (size_t i : stopped) nodes[i]->process->stop();

  double rebuilt = 0;
  {
    auto c = readyProbe(net, "probe-c");
    rebuilt = timedRead(*c, mid, readKey, base / "rebuilt.bin", original);
    c->finish();
  }
  const double size = double(mib);
  std::printf("%zu MiB in %zu chunks; %zu storage nodes stopped, %zu to %zu shards missing per chunk\n", mib,
              layout["chunks"].size(), stopped.size(), fewest, most);
  std::printf("intact: %.3f s (%.1f MiB/s), rebuilt: %.3f s (%.1f MiB/s)\n", intact, size / intact, rebuilt,
              size / rebuilt);
  std::printf("ratio: devnet download with half the parity shards missing / intact devnet download = %.2f\n",
              intact / rebuilt);
  std::printf("frozen: %zu storage nodes, up to %zu shards per chunk behind them: %.3f s\n", frozen.size(), frozenMissing,
              degraded);
  std::printf("ratio: warm reader's degraded read with the parity count of nodes frozen / intact = %.2f (goal at most 2)\n",
              degraded / intact);
  std::printf("upload: %.3f s (%.1f MiB/s), decode alone: %.3f s (%.1f MiB/s)\n", uploaded, size / uploaded,
              decodeAlone, size / decodeAlone);
  std::printf("ratio: devnet download time / devnet upload time = %.2f\n", intact / uploaded);
  std::printf("ratio: devnet download time / decode pipeline alone = %.2f\n", intact / decodeAlone);
  net.stop();
  return 0;
}
