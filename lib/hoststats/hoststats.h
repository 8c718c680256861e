// Host statistics of a Linux machine, read from /proc and /sys: the processor list, load
// averages, host information and uptime, virtual memory, block devices, and file-system space.
//
// A Reader reads the files under its root ("/" for this machine; tests point it at a tree of
// fixture files). Every call reads the files afresh; nothing is cached. Readers hold no mutable
// state and may be used from any number of threads at once. Failures name the file and the
// problem ("open /proc/loadavg: no such file or directory", "/proc/loadavg: bad load average").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace hoststats {

// One logical processor, as /proc/cpuinfo describes it.
struct CpuInfo {
  int32_t cpu = 0;  // its "processor" number
  std::string vendorId;
  std::string family;
  std::string model;
  std::string modelName;
  int32_t cores = 0;   // "cpu cores" of its package
  double mhz = 0;      // clock rate: the kernel's maximum frequency when known, else "cpu MHz"
  int32_t cacheSizeKiB = 0;
  std::vector<std::string> flags;  // in the order listed
};

struct LoadAverage {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

struct HostInfo {
  std::string hostname;
  std::string os;             // the kernel's name in lower case: "linux"
  std::string kernelVersion;  // the kernel release
  uint64_t uptime = 0;        // seconds since boot
  uint64_t bootTime = 0;      // Unix seconds
};

// Memory in bytes. `used` is total - free - buffers - cached (cached including reclaimable slab);
// `usedPercent` is used / total * 100.
struct VirtualMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  uint64_t free = 0;
  uint64_t buffers = 0;
  uint64_t cached = 0;
  double usedPercent = 0;
};

struct BlockDevice {
  std::string name;       // as under /sys/block: "sda", "nvme0n1"
  uint64_t sizeBytes = 0;
  bool rotational = false;
  bool removable = false;
  bool readOnly = false;
  std::string model;      // empty when the device does not say
  std::string vendor;
  bool ssd = false;   // "queue/rotational" reads 0 (a solid-state drive)
  bool nvme = false;  // attached through an NVMe controller ("nvme<c>n<n>")
  std::vector<std::string> partitions;  // its partitions ("sda1", "nvme0n1p2"), by name
};

// The statvfs figures of one file system, in blocks of `blockSize` bytes (the fragment size).
struct FileSystemStats {
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t availableBlocks = 0;  // free blocks that unprivileged users may use
  uint64_t blockSize = 0;
};

class Reader {
 public:
  explicit Reader(std::string root = "/");

  // One entry per logical processor, in /proc/cpuinfo order. Fails when the file has none.
  base::Result<std::vector<CpuInfo>> cpuInfo() const;
  base::Result<LoadAverage> loadAverage() const;
  base::Result<std::string> hostname() const;
  // Host name, kernel name and release, uptime and boot time.
  base::Result<HostInfo> hostInfo() const;
  base::Result<uint64_t> uptime() const;
  base::Result<VirtualMemory> virtualMemory() const;
  // Every block device under /sys/block, by name, each with its partitions (the entries of its
  // folder that hold a "partition" file).
  base::Result<std::vector<BlockDevice>> blockDevices() const;

 private:
  base::Result<std::string> read(const std::string& path) const;
  std::string root_;
};

// The file-system figures of the file system holding `path` (not under a Reader's root: the
// path is the caller's own).
base::Result<FileSystemStats> fileSystemStats(const std::string& path);

}  // namespace hoststats
