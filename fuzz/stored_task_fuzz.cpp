// Tasks as the agent stored them, read back at start-up (a store written by an older version,
// or damaged). A task that reads writes bytes that read back to the same task.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz.h"
#include "src/tolmtypes/task/stored.h"

namespace {

namespace task = tolm::task;

void installKey() {
  static const bool installed = [] {
    task::installLocalKey(std::vector<uint8_t>(32, 7));
    return true;
  }();
  (void)installed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  installKey();
  auto t = task::decodeStoredTask(std::span<const uint8_t>(data, size));
  if (!t) return 0;
  auto bytes = task::encodeStoredTask(*t);
  if (!bytes) return 0;
  auto again = task::decodeStoredTask(*bytes);
  if (!again || !(*again == *t)) std::abort();
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  installKey();
  task::TaskDesc plain;
  plain.TaskId = "6f1c1d4e-1111-4222-8333-944445555666";
  plain.Type = "Upload";
  plain.Payload = R"({"FilePath":"/tmp/a.txt"})";
  task::TaskDesc upload = plain;
  task::FileUploadOrUpdateMetadata m;
  m.VolumeMid = std::string(64, 'v');
  m.FileName = "a.txt";
  m.FileSize = 5;
  m.Readkey = std::vector<uint8_t>(32, 1);
  m.DedupKey = std::vector<uint8_t>(32, 2);
  m.FileDates = {{"created", "2024-01-02T03:04:05Z"}};
  upload.Metadata = m;
  task::TaskDesc older = plain;
  older.Metadata = task::FileUploadMetadata{.FileSize = 3, .FileName = "b.txt"};
  return {{"plain", task::encodeStoredTask(plain).value()},
          {"upload", task::encodeStoredTask(upload).value()},
          {"older-upload", task::encodeStoredTask(older).value()}};
}
