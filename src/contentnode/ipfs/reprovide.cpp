// Keeping stored blocks findable: provider records expire (after 48 hours on the DHT), so the node
// announces the blocks of its three areas again, well before that. The areas are walked on disk:
// the node's "/blocks" view lists nothing, and the cache's index is private to its store.
#include <filesystem>
#include <set>

#include "lib/base/clock.h"
#include "src/contentnode/ipfs/internal.h"

namespace tolm::contentnode::detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstRound = 1min;  // the DHT's routing table fills first
constexpr auto kPeriod = 12h;
constexpr auto kProvideTimeout = 60s;
constexpr std::string_view kBlockFileSuffix = ".data";
const char* const kAreaDirs[] = {"blocks", "cache", "proxy"};

// The ids of the block files under the areas of `repoPath` (one per multihash).
std::vector<mf::Cid> storedBlocks(const fs::path& repoPath) {
  std::set<std::vector<uint8_t>> seen;
  std::vector<mf::Cid> out;
  for (const char* area : kAreaDirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(repoPath / area, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      if (name.size() <= kBlockFileSuffix.size() || !name.ends_with(kBlockFileSuffix)) continue;
      auto hash = ::ipfs::hashFromKey(::ipfs::ds::Key("/" + name.substr(0, name.size() - kBlockFileSuffix.size())));
      if (!hash || !seen.insert(hash->bytes()).second) continue;
      out.push_back(mf::Cid::v1(mf::codec::kRaw, *hash));
    }
  }
  return out;
}

}  // namespace

size_t reprovideStoredBlocks(const base::Context& ctx, ::ipfs::node::Node& node, const std::string& repoPath) {
  size_t announced = 0, failed = 0;
  for (const auto& cid : storedBlocks(repoPath)) {
    if (ctx.done()) break;
    base::CancelScope scope(ctx, kProvideTimeout);
    if (node.dht()->dual()->Provide(scope.ctx, cid)) ++announced;
    else ++failed;
  }
  log().debugf("Announced %d stored blocks again (%d failed)", announced, failed);
  return announced;
}

void reprovideLoop(const base::Context& ctx, std::shared_ptr<::ipfs::node::Node> node, std::string repoPath) {
  if (!base::clock().sleepFor(ctx, kFirstRound)) return;
  do {
    reprovideStoredBlocks(ctx, *node, repoPath);
  } while (base::clock().sleepFor(ctx, kPeriod));
}

}  // namespace tolm::contentnode::detail
