#include "src/utils/host.h"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "src/misc/logger.h"
#include "src/utils/math.h"

namespace tolm::utils {
namespace {

base::Logger& log() { return base::logger("agent:utils"); }

struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

base::Result<CpuTimes> readCpuTimes() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return base::fail("open /proc/stat: no cpu line");
  std::vector<uint64_t> v;
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  for (uint64_t x; fields >> x;) v.push_back(x);
  if (v.size() < 4) return base::fail("/proc/stat: short cpu line");
  // user nice system idle iowait irq softirq steal (guest time is already in user and nice).
  CpuTimes t;
  for (size_t i = 0; i < v.size() && i < 8; ++i) t.total += v[i];
  const uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
  t.busy = t.total - idle;
  return t;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The background measurement: one at a time, so that however many requests ask, it costs one
// thread; a call while one runs starts nothing. Owned here, stopped and joined when the process
// ends.
class Diagnostics {
 public:
  ~Diagnostics() {
    std::jthread last;
    {
      std::lock_guard lock(mu_);
      last = std::move(thread_);
    }
  }  // `last` is stopped and joined here
  // Runs `fn` on the measurement thread unless it is busy; false when nothing was started.
  bool start(std::function<void(const base::Context&)> fn) {
    std::lock_guard lock(mu_);
    if (running_.load()) return false;
    if (thread_.joinable()) thread_.join();  // done with its work: it only has to end
    running_.store(true);
    thread_ = std::jthread([this, fn = std::move(fn)](std::stop_token stop) {
      auto [ctx, cancel] = base::withCancel(base::Context::background());
      std::stop_callback onStop(stop, [cancel = cancel] { cancel(); });
      fn(ctx);
      running_.store(false);
    });
    return true;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> running_{false};
  std::jthread thread_;  // guarded by mu_
};

Diagnostics& diagnostics() {
  static Diagnostics d;
  return d;
}

}  // namespace

base::Result<CpuUsage> RetrieveCpuUsage(std::chrono::nanoseconds interval, bool withDescription) {
  CpuUsage u;
  if (withDescription) {
    std::ifstream in("/proc/cpuinfo");
    if (!in) {
      log().error("open /proc/cpuinfo failed");
      return base::fail("open /proc/cpuinfo: no such file");
    }
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) break;  // the first CPU only
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (key == "model name") u.modelName = value;
      else if (key == "vendor_id") u.vendorId = value;
      else if (key == "cpu cores") u.cores = std::atoi(value.c_str());
      else if (key == "cpu MHz") u.mhz = std::atof(value.c_str());
    }
    if (u.cores == 0) {
      log().error("no cpu?");
      return base::fail("no cpu?");
    }
  }
  auto before = readCpuTimes();
  if (!before) {
    log().debug(" cpu.Percent() not available ", before.error());
    return std::unexpected(before.error());
  }
  base::clock().sleepFor(base::Context::background(), interval);
  auto after = readCpuTimes();
  if (!after) {
    log().debug(" cpu.Percent() not available ", after.error());
    return std::unexpected(after.error());
  }
  const uint64_t total = after->total - before->total;
  if (total == 0) {
    log().error("no cpu?");
    return base::fail("no cpu?");
  }
  u.percent = RoundFloat(100.0 * static_cast<double>(after->busy - before->busy) / static_cast<double>(total), 2);
  return u;
}

base::Result<MemUsage> RetrieveMemUsage() {
  std::ifstream in("/proc/meminfo");
  if (!in) {
    log().error("open /proc/meminfo failed");
    return base::fail("open /proc/meminfo: no such file");
  }
  uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  for (std::string key; in >> key;) {
    uint64_t kb = 0;
    in >> kb;
    in.ignore(64, '\n');
    if (key == "MemTotal:") total = kb * 1024;
    else if (key == "MemAvailable:") available = kb * 1024;
    else if (key == "MemFree:") free = kb * 1024;
    else if (key == "Buffers:") buffers = kb * 1024;
    else if (key == "Cached:") cached = kb * 1024;
  }
  if (total == 0) {
    log().error("/proc/meminfo: no MemTotal");
    return base::fail("/proc/meminfo: no MemTotal");
  }
  const double gib = 1024.0 * 1024 * 1024;
  const uint64_t used = total > free + buffers + cached ? total - free - buffers - cached : 0;
  MemUsage m;
  m.totalGiB = total / gib;
  m.availableGiB = available / gib;
  m.usedGiB = used / gib;
  m.usedPercent = 100.0 * static_cast<double>(used) / static_cast<double>(total);
  m.freeGiB = free / gib;
  return m;
}

bool DisplayCpuAndMemUsage(const base::Context& ctx, std::string_view label) {
  // Both lines are Debug lines: with Debug off there is nothing to measure for.
  if (!log().enabled(base::LogLevel::Debug)) return false;
  const base::Context requestCtx = ctx;
  std::string name(label);
  return diagnostics().start([requestCtx, name](const base::Context& stopCtx) {
    CpuTimes before{};
    if (auto t = readCpuTimes()) before = *t;
    if (!base::clock().sleepFor(stopCtx, std::chrono::seconds(1))) return;
    double cpu = 0;
    if (auto after = readCpuTimes(); after && after->total > before.total)
      cpu = RoundFloat(100.0 * static_cast<double>(after->busy - before.busy) / static_cast<double>(after->total - before.total), 2);
    double memPercent = 0;
    if (auto m = RetrieveMemUsage()) memPercent = m->usedPercent;
    // This process's heap: bytes in use now, and bytes obtained from the system (a C++ heap has
    // no garbage collector: the cycle count is 0).
    const struct mallinfo2 mi = mallinfo2();
    const auto logger = misc::GenerateTolmLogger("agent:utils");
    logger.Debugf(requestCtx, "%s-Allocated memory: %v KB-Total allocated : %v KB-Number of garbage collection cycles: %v",
                  name, mi.uordblks / 1024, (mi.arena + mi.hblkhd) / 1024, 0);
    logger.Debug(requestCtx, name, " CPU: ", cpu, "% RAM: ", RoundFloat(memPercent, 2), "%");
  });
}

}  // namespace tolm::utils
