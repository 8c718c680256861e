// What decoding the platform's largest accepted answers costs in memory: for the batch of mutable
// records and the device listing, an answer at the operation's byte limit carrying as many entries
// as its bound lets it (5000 items of two entries each), decoded by the generated parser. The peak
// resident size is reset (/proc/self/clear_refs) before the answer is built; the growth of the peak
// over the resident size before it, which counts the answer's own bytes, is divided by the
// answer's bytes.
//
// Then the densest answers that the bounds accept (the same items with the shortest members) are
// decoded the same way and their peak growth printed.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "src/api/tolmplatformv1/api.h"

namespace {

// Each item carries one map member (a record's metadata, a device's settings): with the item
// itself two entries, so that the bound of 10000 entries admits 5000 items.
constexpr size_t kItems = 5000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "answer_decode_bench: %s\n", why.c_str());
  std::exit(1);
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  die("no " + field);
}

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  if (!clear) die("cannot reset the peak resident size");
}

http::Response answer(std::string body) {
  http::Response rsp;
  rsp.statusCode = 200;
  rsp.status = "200 OK";
  rsp.header.set("Content-Type", "application/json");
  rsp.body = std::move(body);
  return rsp;
}

// `entries` JSON items, each `item(i, pad)`, with the pad grown so that the array takes about
// `bytes` bytes.
std::string arrayOf(size_t entries, size_t bytes, const std::function<std::string(size_t, const std::string&)>& item) {
  const size_t bare = item(0, "").size() + 1;
  const size_t pad = bytes / entries > bare + 16 ? bytes / entries - bare - 16 : 0;
  const std::string padding(pad, 'A');
  std::string out = "[";
  out.reserve(bytes + 64);
  for (size_t i = 0; i < entries; ++i) {
    if (i) out += ",";
    out += item(i, padding);
  }
  out += "]";
  return out;
}

std::string batchItem(size_t i, const std::string& pad) {
  const std::string n = std::to_string(i);
  return R"({"body":{"createdAt":"1765000000","encryptedBlockKey":")" + pad +
         R"(","encryptedCid":"bafyencryptedcid)" + n + R"(","hashCid":"bafyhash)" + n +
         R"(","metadata":{"agentVersion":"1.0.0"},"mutableId":"m)" + n +
         R"(","size":"4096","type":"file","updatedAt":"1765000001"},"code":200})";
}

std::string deviceItem(size_t i, const std::string& pad) {
  return R"({"deviceId":"device-)" + std::to_string(i) + R"(","effectiveContributionSize":5368709120,"settings":{"name":")" +
         pad + R"("}})";
}

// The growth of the peak resident size over the resident size before `make` built the answer
// and `parse` decoded it, in bytes, and the answer's bytes.
struct Measured {
  long long peak = 0;
  size_t bytes = 0;
};
Measured measure(const std::function<std::string()>& make, const std::function<bool(http::Response)>& parse) {
  ::malloc_trim(0);  // what an earlier case freed goes back, so that it is not counted as free here
  resetPeak();
  const long long before = statusBytes("VmRSS");
  std::string body = make();
  const size_t bytes = body.size();
  if (!parse(answer(std::move(body)))) die("an accepted answer was refused");
  return {statusBytes("VmHWM") - before, bytes};
}

}  // namespace

int main() {
  using namespace tolm::tolmplatformv1;
  auto batch = [](http::Response r) {
    auto p = ParseBatchMutableRecordsResponse(std::move(r));
    return p && p->JSON200 && p->JSON200->size() == kItems;
  };
  auto devices = [](http::Response r) {
    auto p = ParseGetUserDevicesResponse(std::move(r));
    return p && p->JSON200 && p->JSON200->size() == kItems;
  };
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::function<bool(http::Response)> parse;
    bool goal;
  };
  const Case cases[] = {
      {"dense listing", [] { return arrayOf(kItems, 0, deviceItem); }, devices, false},
      {"dense batch", [] { return arrayOf(kItems, 0, batchItem); }, batch, false},
      {"listing", [] { return arrayOf(kItems, (16u << 20) - 1024, deviceItem); }, devices, true},
      {"batch", [] { return arrayOf(kItems, (64u << 20) - 1024, batchItem); }, batch, true},
  };
  double worst = 0;
  for (const auto& c : cases) {
    const Measured m = measure(c.make, c.parse);
    const double ratio = double(m.peak) / double(m.bytes);
    std::printf("%s: %zu items in %.2f MiB, peak growth %.2f MiB, %.2f times the answer\n", c.name, kItems,
                double(m.bytes) / (1 << 20), double(m.peak) / (1 << 20), ratio);
    if (c.goal && ratio > worst) worst = ratio;
  }
  std::printf("ratio: peak resident while decoding the largest accepted answer / its bytes = %.3f (goal at most 4)\n",
              worst);
  return 0;
}
