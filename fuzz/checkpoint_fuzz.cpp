// Upload checkpoints as the agent reads them back after a restart (a file written by an older
// version, cut short or damaged). A checkpoint that loads writes a checkpoint that loads too;
// the times and sealed keys inside read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "src/config/state.h"
#include "src/transfer/upload_checkpoint_codec.h"
#include "src/transfer/upload_poller.h"

namespace {

namespace tr = tolm::transfer;
using tolm::fuzz::bytesOf;

void installKey() {
  static const bool installed = [] {
    tolm::config::updateAgentConfig([](tolm::config::AgentConfigStruct& c) { c.DataPlanePrivateKey = "fuzz local key"; });
    return true;
  }();
  (void)installed;
}

std::string load(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  tr::UploadPoller poller(base::Context::background());
  if (!poller.loadCheckpoint(doc)) return "";
  auto written = poller.checkpointJson();
  if (!written) std::abort();
  return *written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  installKey();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto t = tr::detail::parseTime(text)) {
    auto again = tr::detail::parseTime(tr::detail::formatTime(*t));
    if (!again || *again != *t) std::abort();
  }
  if (auto plain = tr::detail::open(tr::detail::bytesOf(text))) {
    auto sealed = tr::detail::seal(*plain);
    if (!sealed || tr::detail::open(*sealed) != plain) std::abort();
  }
  auto written = load(text);
  if (!written.empty() && load(written).empty()) std::abort();
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  installKey();
  tr::UploadPoller poller(base::Context::background());
  poller.TaskId = "6f1c1d4e-1111-4222-8333-944445555666";
  poller.NumWorkers = 2;
  poller.NumChunks = 1;
  poller.FilePath = "/tmp/a.txt";
  poller.FileSize = 5;
  poller.ChunkSize = 1 << 20;
  return {{"fresh-upload", bytesOf(poller.checkpointJson().value())},
          {"time", bytesOf("2024-01-02T03:04:05.123456789+01:30")}};
}
