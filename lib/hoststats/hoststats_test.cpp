/*
 * Writes small copies of /proc and /sys files into a temporary tree, points a Reader at it and
 * compares the parsed structs with figures worked out by hand. Failure cases check the exact text,
 * which must name the file without the temporary root. The last test reads the real machine
 * instead, where only relations between the values can be checked.
 */
#include "lib/hoststats/hoststats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/base/testing/files.h"

namespace hoststats {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fake root holding the files a test writes.
class HostTree {
 public:
  // The path must begin with a slash, which substr(1) removes: joining an absolute path with the /
  // operator would replace the temporary folder and write to the real one.
  void write(const std::string& path, const std::string& content) {
    const auto full = dir_.path() / path.substr(1);
    std::filesystem::create_directories(full.parent_path());
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before a Reader opens it.
    std::ofstream(full) << content;
  }
  // The Reader gets only the folder's path, so files written after this call are seen too.
  Reader reader() const { return Reader(dir_.path().string()); }

 private:
  base::testing::TempDir dir_{"hoststats"};
};

// Three processors that differ on purpose: the first is complete, the others leave out fields, and
// the last has an odd cache size that shows if a neighbour's value was taken.
constexpr const char* kCpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
    "model name\t: Xeon\ncpu MHz\t\t: 2000.000\ncache size\t: 512 KB\ncpu cores\t: 2\n"
    "flags\t\t: fpu vme sse\n\n"
    "processor\t: 1\ncpu MHz\t\t: 2200.000\ncache size\t: 512 KB\nflags\t\t: fpu\n\n"
    "processor\t: 2\ncpu MHz\t\t: 2400.000\ncache size\t: 1025 KB\nflags\t\t: fpu\n";

TEST(HostStats, ReadsProcessorsWithTheirFlagsCachesAndClockRates) {
  HostTree tree;
  tree.write("/proc/cpuinfo", kCpuInfo);
  // The kernel's maximum frequency, in kHz, wins over "cpu MHz" where it is known.
  tree.write("/sys/devices/system/cpu/cpu2/cpufreq/cpuinfo_max_freq", "3100000\n");
  auto cpus = tree.reader().cpuInfo();
  ASSERT_TRUE(cpus) << cpus.error().text();
  ASSERT_EQ(cpus->size(), 3u);
  const CpuInfo& first = (*cpus)[0];
  EXPECT_EQ(first.cpu, 0);
  EXPECT_EQ(first.vendorId, "GenuineIntel");
  EXPECT_EQ(first.modelName, "Xeon");
  EXPECT_EQ(first.cores, 2);
  EXPECT_DOUBLE_EQ(first.mhz, 2000);
  EXPECT_EQ(first.cacheSizeKiB, 512);
  EXPECT_THAT(first.flags, ElementsAre("fpu", "vme", "sse"));
  // Processor 1 has no frequency file, so its "cpu MHz" value stays.
  EXPECT_DOUBLE_EQ((*cpus)[1].mhz, 2200);
  // 3100000 kHz / 1000, in place of the 2400 listed in cpuinfo.
  EXPECT_DOUBLE_EQ((*cpus)[2].mhz, 3100);
  EXPECT_EQ((*cpus)[2].cacheSizeKiB, 1025);

  HostTree empty;
  // The line has no colon and is skipped, so the file reads well but yields no processor.
  empty.write("/proc/cpuinfo", "garbage\n");
  auto none = empty.reader().cpuInfo();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "/proc/cpuinfo: no processor listed");
}

TEST(HostStats, ReadsLoadUptimeHostAndMemory) {
  HostTree tree;
  tree.write("/proc/loadavg", "0.52 1.58 2.59 1/467 12345\n");
  tree.write("/proc/uptime", "12345.67 54321.00\n");
  tree.write("/proc/sys/kernel/hostname", "node-1\n");
  tree.write("/proc/sys/kernel/ostype", "Linux\n");
  tree.write("/proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
  // The "cpu" line comes first to show that btime is found by its name, not its place.
  tree.write("/proc/stat", "cpu  1 2 3\nbtime 1700000000\n");
  tree.write("/proc/meminfo",
             "MemTotal:       16000 kB\nMemFree:         2000 kB\nMemAvailable:    9000 kB\n"
             "Buffers:         1000 kB\nCached:          4000 kB\nSReclaimable:    1000 kB\n");
  const Reader r = tree.reader();
  auto load = r.loadAverage();
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->load1, 0.52);
  EXPECT_DOUBLE_EQ(load->load5, 1.58);
  EXPECT_DOUBLE_EQ(load->load15, 2.59);
  // The fraction of 12345.67 is cut off, not rounded up.
  EXPECT_EQ(*r.uptime(), 12345u);
  auto host = r.hostInfo();
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(host->hostname, "node-1");
  EXPECT_EQ(host->os, "linux");
  EXPECT_EQ(host->kernelVersion, "6.1.0-13-amd64");
  EXPECT_EQ(host->uptime, 12345u);
  EXPECT_EQ(host->bootTime, 1700000000u);
  auto mem = r.virtualMemory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, 16000u * 1024);
  // The estimate from free, buffers and cached would be 8000, so 9000 proves that the kernel's own
  // figure is used.
  EXPECT_EQ(mem->available, 9000u * 1024);
  // Cached 4000 plus SReclaimable 1000.
  EXPECT_EQ(mem->cached, 5000u * 1024);
  EXPECT_EQ(mem->used, 8000u * 1024);  // total - free - buffers - cached
  EXPECT_DOUBLE_EQ(mem->usedPercent, 50);
}

TEST(HostStats, FailuresNameTheFile) {
  HostTree tree;
  tree.write("/proc/loadavg", "high\n");
  // "-3" parses as a number and is refused for its sign, whereas "high" above already fails for
  // having too few fields.
  tree.write("/proc/uptime", "-3\n");
  tree.write("/proc/meminfo", "MemFree: 3 kB\n");
  const Reader r = tree.reader();
  struct Case {
    base::Result<void> result;
    std::string_view error;
  };
  // Throws away the value and keeps the error, so that results of different types fit in one
  // table.
  auto drop = [](auto result) -> base::Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {drop(r.loadAverage()), "/proc/loadavg: bad load average"},
      {drop(r.uptime()), "/proc/uptime: bad uptime"},
      {drop(r.virtualMemory()), "/proc/meminfo: no MemTotal"},
      {drop(r.hostname()), "open /proc/sys/kernel/hostname: no such file or directory"},
      {drop(r.cpuInfo()), "open /proc/cpuinfo: no such file or directory"},
      {drop(r.blockDevices()), "open /sys/block: no such file or directory"},
      {drop(fileSystemStats("/nonexistent/dir")), "statfs /nonexistent/dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // An assertion that stops the test, because error() may be read only from a failed result.
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().text(), c.error);
  }
}

TEST(HostStats, ListsBlockDevicesByName) {
  HostTree tree;
  // sdb is written before sda, and the checks below expect them sorted by name.
  tree.write("/sys/block/sdb/size", "2048\n");
  tree.write("/sys/block/sdb/removable", "1\n");
  tree.write("/sys/block/sda/size", "1000\n");
  tree.write("/sys/block/sda/queue/rotational", "1\n");
  tree.write("/sys/block/sda/ro", "0\n");
  tree.write("/sys/block/sda/device/model", "Disk Model  \n");
  tree.write("/sys/block/sda/device/vendor", "ATA\n");
  auto devices = tree.reader().blockDevices();
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->size(), 2u);
  const BlockDevice& a = (*devices)[0];
  EXPECT_EQ(a.name, "sda");
  // 1000 sectors of 512 bytes.
  EXPECT_EQ(a.sizeBytes, 512000u);
  EXPECT_TRUE(a.rotational);
  EXPECT_FALSE(a.removable);
  // The padding blanks and the newline after the model are trimmed.
  EXPECT_EQ(a.model, "Disk Model");
  EXPECT_EQ(a.vendor, "ATA");
  const BlockDevice& b = (*devices)[1];
  EXPECT_EQ(b.name, "sdb");
  EXPECT_EQ(b.sizeBytes, 2048u * 512);
  EXPECT_TRUE(b.removable);
  // sdb has no queue/rotational file, and a missing file reads as false.
  EXPECT_FALSE(b.rotational);
  EXPECT_EQ(b.model, "");
}

TEST(HostStats, BlockDevicesTellDriveTypeControllerAndPartitions) {
  HostTree tree;
  tree.write("/sys/block/nvme0n1/queue/rotational", "0\n");
  // Partition 2 is written first, so the order checked below does not simply follow creation.
  tree.write("/sys/block/nvme0n1/nvme0n1p2/partition", "2\n");
  tree.write("/sys/block/nvme0n1/nvme0n1p1/partition", "1\n");
  tree.write("/sys/block/nvme0n1/queue/scheduler", "none\n");  // a folder, not a partition
  tree.write("/sys/block/sda/queue/rotational", "1\n");
  tree.write("/sys/block/sda/sda10/partition", "10\n");
  tree.write("/sys/block/sda/sda1/partition", "1\n");
  tree.write("/sys/block/sdb/queue/rotational", "0\n");
  tree.write("/sys/block/loop0/size", "0\n");  // says nothing of its drive type
  auto devices = tree.reader().blockDevices();
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->size(), 4u);
  // Sorted by name the devices are loop0, nvme0n1, sda and sdb, which fixes the indexes used
  // below.
  const BlockDevice& loop = (*devices)[0];
  // Without a rotational file the drive must not pass for solid state, though a missing number
  // elsewhere counts as 0.
  EXPECT_FALSE(loop.ssd);
  EXPECT_TRUE(loop.partitions.empty());
  const BlockDevice& nvme = (*devices)[1];
  EXPECT_TRUE(nvme.ssd);
  EXPECT_TRUE(nvme.nvme);
  EXPECT_THAT(nvme.partitions, ElementsAre("nvme0n1p1", "nvme0n1p2"));
  const BlockDevice& sda = (*devices)[2];
  EXPECT_FALSE(sda.ssd);
  EXPECT_FALSE(sda.nvme);
  // Both names share the prefix "sda1"; the shorter one sorts first.
  EXPECT_THAT(sda.partitions, ElementsAre("sda1", "sda10"));
  // sdb shows that ssd and nvme are independent: solid state, but not named like an NVMe device.
  EXPECT_TRUE((*devices)[3].ssd);
  EXPECT_FALSE((*devices)[3].nvme);
}

// Runs against the live /proc, so it checks bounds and agreement with gethostname instead of fixed
// values.
TEST(HostStats, ReadsThisMachine) {
  const Reader r;
  auto cpus = r.cpuInfo();
  ASSERT_TRUE(cpus) << cpus.error().text();
  EXPECT_GE(cpus->size(), 1u);
  auto mem = r.virtualMemory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->used, mem->total);
  auto host = r.hostInfo();
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(host->os, "linux");
  char name[256] = {};
  // The buffer starts zeroed and its last byte is held back, so the name is terminated even if it
  // was cut short.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(host->hostname, name);
  auto fs = fileSystemStats(base::testing::TempDir().path().string());
  ASSERT_TRUE(fs);
  EXPECT_GT(fs->blocks, 0u);
  EXPECT_GT(fs->blockSize, 0u);
  // Blocks reserved for privileged users count as free but not as available.
  EXPECT_LE(fs->availableBlocks, fs->freeBlocks);
}

}  // namespace
}  // namespace hoststats
