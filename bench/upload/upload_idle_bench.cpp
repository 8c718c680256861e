// The resident memory a plain user node keeps once it is idle again after uploads: a local network
// of 4 super and 2 storage nodes, a user node (tolm-agent) driven over its REST socket, its
// resident set read when it is READY and quiet, then ten uploads of 64 MiB files, one after
// another, each posted as a task and waited for until "SUCCESSFUL", then the resident set once the
// node has been idle (it falls as the kept buffers and the allocator's free memory go back; read
// every second until it has not fallen for 15 s, or 90 s have passed).
//
//   upload_idle_bench [--uploads N] [--size-mib M]
//
// Prints each figure and
//   ratio: idle resident after 10 uploads / resident at start = x    (goal <= 3)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/devnet/devnet.h"
#include "tests/devnet/user_node.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

int64_t residentBytes(pid_t pid) { return devnet::procStatusBytes(pid, "VmRSS"); }

// The resident set once it has stopped falling: read every second until it has not reached a new
// low for `still`, or `most` has passed.
int64_t settledResident(pid_t pid, std::chrono::seconds still, std::chrono::seconds most) {
  const auto start = Clock::now();
  int64_t low = residentBytes(pid);
  auto lowAt = Clock::now();
  while (Clock::now() - start < most && Clock::now() - lowAt < still) {
    std::this_thread::sleep_for(1s);  // the sampling period
    const int64_t now = residentBytes(pid);
    if (now < low) {
      low = now;
      lowAt = Clock::now();
    }
  }
  return low;
}

int run(int uploads, int64_t sizeMiB) {
  devnet::Options o;
  o.super = 4;
  o.storage = 2;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto net = devnet::Devnet::start(o);
  if (!net) {
    std::fprintf(stderr, "the network did not start: %s\n", net.error().text().c_str());
    return 1;
  }
  if (auto ready = (*net)->waitReady(6min); !ready) {
    std::fprintf(stderr, "the network did not get ready: %s\n", ready.error().text().c_str());
    return 1;
  }
  devnet::UserNode user(**net, fs::path((*net)->baseDir()) / "user");
  if (auto started = user.start(); !started) {
    std::fprintf(stderr, "the user node did not start: %s\n", started.error().text().c_str());
    return 1;
  }
  auto w = user.workspace("auth0|idle-bench", '6');
  if (!w) {
    std::fprintf(stderr, "no workspace: %s\n", w.error().text().c_str());
    return 1;
  }
  const int64_t atStart = settledResident(user.pid(), 10s, 60s);
  std::printf("user node resident at start (READY, workspace open, quiet): %.1f MiB\n", double(atStart) / kMiB);
  int64_t peak = 0;
  for (int i = 0; i < uploads; ++i) {
    const fs::path file = user.home() / ("upload-" + std::to_string(i) + ".bin");
    devnet::writeRandomFile(file.string(), sizeMiB << 20);
    const auto started = Clock::now();
    auto id = user.postUpload(*w, file, w->volume);
    if (!id) {
      std::fprintf(stderr, "upload %d not posted: %s\n", i, id.error().text().c_str());
      return 1;
    }
    json t;
    const bool done = devnet::Devnet::waitUntil(
        [&] {
          peak = std::max(peak, residentBytes(user.pid()));
          t = user.task(*w, *id);
          return t.value("status", "") == "SUCCESSFUL" || t.value("status", "") == "FAILED";
        },
        10min);
    if (!done || t.value("status", "") != "SUCCESSFUL") {
      std::fprintf(stderr, "upload %d did not succeed: %s\n", i, t.dump().c_str());
      return 1;
    }
    std::error_code ec;
    fs::remove(file, ec);
    std::printf("upload %d of %lld MiB: %.1f s, resident %.1f MiB\n", i + 1, static_cast<long long>(sizeMiB),
                std::chrono::duration<double>(Clock::now() - started).count(), double(residentBytes(user.pid())) / kMiB);
  }
  const int64_t idle = settledResident(user.pid(), 15s, 90s);
  std::printf("user node resident: peak during the uploads %.1f MiB, idle after them %.1f MiB (%.1f MiB above the start)\n",
              double(peak) / kMiB, double(idle) / kMiB, double(idle - atStart) / kMiB);
  std::printf("ratio: idle resident after %d uploads / resident at start = %.2f   (goal <= 3)\n", uploads,
              double(idle) / double(std::max<int64_t>(atStart, 1)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int uploads = 10;
  int64_t sizeMiB = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--uploads" && i + 1 < argc) {
      uploads = std::atoi(argv[++i]);
    } else if (a == "--size-mib" && i + 1 < argc) {
      sizeMiB = std::atoll(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: upload_idle_bench [--uploads N] [--size-mib M]\n");
      return 2;
    }
  }
  if (uploads <= 0 || sizeMiB <= 0) {
    std::fprintf(stderr, "--uploads and --size-mib must be positive\n");
    return 2;
  }
  return run(uploads, sizeMiB);
}
