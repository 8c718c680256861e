#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/testing/files.h"
#include "lib/base/testing/logs.h"
#include "lib/base/testing/wait.h"
#include "src/misc/logger.h"
#include "src/utils/clock.h"
#include "src/utils/copy.h"
#include "src/utils/files.h"
#include "src/utils/host.h"
#include "src/utils/math.h"
#include "src/utils/multihash.h"
#include "src/utils/slices.h"

namespace tolm::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory that can also write small files into itself.
class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("tolm-utils") {}
  void write(const std::string& name, std::string_view text) const {
    fs::create_directories((path() / name).parent_path());
    std::ofstream(path() / name, std::ios::binary) << text;
  }
};

TEST(Clock, MeasuresWithTheBaseClock) {
  base::ManualClock manual;
  base::setClockForTesting(&manual);
  Clock c("upload");
  c.StartTimer();
  manual.advance(1500ms);
  c.CumulateTimer();
  manual.advance(10s);  // not measured: no StartTimer before the next slice
  c.StartTimer();
  manual.advance(1234ms);
  c.CumulateTimer();
  EXPECT_EQ(c.Duration, 2734ms);
  EXPECT_DOUBLE_EQ(c.DurationInSeconds(), 2.73);
  EXPECT_EQ(c.End, manual.now());

  c.StartTimer();
  manual.advance(500ms);
  c.EndTimer();  // replaces what was accumulated
  EXPECT_EQ(c.Duration, 500ms);
  EXPECT_DOUBLE_EQ(c.DurationInSeconds(), 0.5);

  Clock s = Clock::started("dht");
  manual.advance(2s);
  s.EndTimer();
  EXPECT_DOUBLE_EQ(s.DurationInSeconds(), 2);
  base::setClockForTesting(nullptr);
}

TEST(RoundFloat, HalvesAwayFromZeroOnTheBinaryValue) {
  struct Case { double v; int p; double want; };
  const Case cases[] = {{2.675, 2, 2.67}, {-0.5, 0, -1}, {0.5, 0, 1}, {1.005, 2, 1.0}, {1.2345, 3, 1.234}, {1.2355, 3, 1.236}, {-2.5, 0, -3}, {123.456, 1, 123.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RoundFloat(c.v, c.p), c.want) << c.v << " to " << c.p;
}

TEST(Generic, MinMaxSliceAtAndOrder) {
  EXPECT_EQ(Min(3, 5), 3);
  EXPECT_EQ(Min(2.5, -1.0), -1.0);
  EXPECT_EQ(Max(3, 5), 5);
  const std::vector<std::string> list = {"a", "b"};
  EXPECT_EQ(SliceAt(list, 1), "b");
  EXPECT_EQ(SliceAt(list, 2), "");

  // Peers by download speed descending, then pin-queue length ascending.
  struct Peer { double speed; int queue; std::string id; };
  std::vector<Peer> peers = {{10, 5, "a"}, {20, 9, "b"}, {10, 1, "c"}, {20, 9, "d"}, {5, 0, "e"}};
  std::stable_sort(peers.begin(), peers.end(), [](const Peer& x, const Peer& y) {
    return LexicographicalOrder2Var(x.speed, y.speed, true, x.queue, y.queue, false);
  });
  std::string order;
  for (const auto& p : peers) order += p.id;
  EXPECT_EQ(order, "bdcae");
  EXPECT_FALSE(LexicographicalOrder2Var(1.0, 1.0, true, 2, 2, false));  // equal: neither goes first
}

TEST(Slices, RemoveShuffleAndExtract) {
  EXPECT_TRUE(RemoveInSliceByValue({}, "a").empty());
  EXPECT_EQ(RemoveInSliceByValue({"a", "b", "a"}, "a"), (std::vector<std::string>{"b"}));

  const std::vector<std::string> in = {"1", "2", "3", "4", "5", "6", "7", "8"};
  bool moved = false;
  for (int i = 0; i < 20 && !moved; ++i) {
    auto out = ShuffleStringSlice(in);
    EXPECT_TRUE(std::is_permutation(out.begin(), out.end(), in.begin()));
    moved = out != in;
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(in[0], "1");

  const auto map = nlohmann::json::parse(R"({"FileName":"report.pdf","Size":12,"ÉTAT":"prêt"})");
  EXPECT_EQ(ExtractStringFromMap(map, "filename"), "report.pdf");
  EXPECT_EQ(ExtractStringFromMap(map, "size"), "");  // not a text
  EXPECT_EQ(ExtractStringFromMap(map, "état"), "prêt");
  EXPECT_EQ(ExtractStringFromMap(map, "missing"), "");
  EXPECT_EQ(ExtractStringFromMap(nlohmann::json::array(), "x"), "");
  EXPECT_TRUE(equalFold("ΣΊΣΥΦΟΣ", "σίσυφος"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
}

TEST(MultiHash, Sha256Only) {
  const auto ctx = base::Context::background();
  EXPECT_EQ(GenerateMultiHash(ctx, "abc", "sha256"),
            "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(GenerateMultiHash(ctx, "", "sha256").size(), 68u);
  EXPECT_EQ(GenerateMultiHash(ctx, "abc", "md5"), "");
}

struct Meta {
  std::string name;
  std::vector<int> parts;
};
void to_json(nlohmann::json& j, const Meta& m) { j = {{"name", m.name}, {"parts", m.parts}}; }
void from_json(const nlohmann::json& j, Meta& m) {
  j.at("name").get_to(m.name);
  j.at("parts").get_to(m.parts);
}

TEST(Copy, DeepCopiesThroughJson) {
  Meta m{"file", {1, 2}};
  auto c = Copy(m);
  ASSERT_TRUE(c);
  m.parts.push_back(3);
  EXPECT_EQ(c->parts, (std::vector<int>{1, 2}));
  EXPECT_EQ(c->name, "file");
}

TEST(Files, ReadsChunksAtOffsets) {
  TempDir dir;
  dir.write("f.bin", "0123456789");
  auto file = OpenInReadonly((dir.path() / "f.bin").string());
  ASSERT_TRUE(file);
  struct Case { int64_t offset, size; std::string want; bool eof; };
  const Case cases[] = {{0, 4, "0123", false}, {8, 4, "89", false}, {10, 4, "", true}, {20, 1, "", true}, {3, 0, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto r = GetChunkContentAsBytes(*file, c.offset, c.size);
    if (c.eof) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrEOF));
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
  }
  EXPECT_FALSE(GetChunkContentAsBytes(*file, -1, 4));
  EXPECT_FALSE(OpenInReadonly((dir.path() / "missing").string()));
}

TEST(Files, DirSizeAndFreeSpace) {
  TempDir dir;
  dir.write("a", "12345");
  dir.write("sub/b", "123");
  dir.write("sub/deeper/c", "1");
  fs::create_symlink("a-target-name-of-21-b", dir.path() / "link");  // 21 bytes, not followed
  auto size = GetDirSize(dir.path().string());
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 5 + 3 + 1 + 21);
  EXPECT_FALSE(GetDirSize((dir.path() / "missing").string()));

  auto space = GetAvailableSpace(dir.path().string());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(GetAvailableSpace((dir.path() / "missing").string()));
}

TEST(Host, CpuAndMemoryFigures) {
  auto cpu = RetrieveCpuUsage(10ms, true);
  ASSERT_TRUE(cpu) << cpu.error().text();
  EXPECT_GT(cpu->cores, 0);
  EXPECT_GE(cpu->percent, 0);
  EXPECT_LE(cpu->percent, 100);
  auto mem = RetrieveMemUsage();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->totalGiB, 0);
  EXPECT_GE(mem->usedPercent, 0);
  EXPECT_LE(mem->usedPercent, 100);
}

TEST(DisplayCpuAndMemUsage, OneMeasurementAtATimeAndNoneAboveDebug) {
  base::testing::LogCapture logs;  // every logger at Debug
  const base::Context ctx = base::Context::background().withValue(std::string(misc::kTraceIdKey), std::string("t-7"));
  base::logger("agent:utils").setLevel(base::LogLevel::Info);
  EXPECT_FALSE(DisplayCpuAndMemUsage(ctx, "quiet")) << "measured for lines nobody writes";
  base::logger("agent:utils").setLevel(base::LogLevel::Debug);

  ASSERT_TRUE(DisplayCpuAndMemUsage(ctx, "first"));
  EXPECT_FALSE(DisplayCpuAndMemUsage(ctx, "second")) << "a second measurement started beside the first";
  ASSERT_TRUE(base::testing::eventually([&] { return logs.text().find("first CPU: ") != std::string::npos; }))
      << "the measurement never logged";
  const std::string text = logs.text();
  EXPECT_THAT(text, ::testing::HasSubstr("[t-7] - first-Allocated memory: "));
  EXPECT_THAT(text, ::testing::ContainsRegex("first CPU: [0-9.]+% RAM: [0-9.]+%"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("second")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("quiet")));
  // Once the first is done, the next call measures again.
  ASSERT_TRUE(base::testing::eventually([&] { return DisplayCpuAndMemUsage(ctx, "third"); }));
  EXPECT_TRUE(base::testing::eventually([&] { return logs.text().find("third CPU: ") != std::string::npos; }));
}

}  // namespace
}  // namespace tolm::utils
