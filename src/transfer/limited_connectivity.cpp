#include "src/transfer/limited_connectivity.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "lib/base/format.h"
#include "lib/base/workers.h"
#include "lib/multiformats/cid.h"
#include "src/config/state.h"
#include "src/helper/api.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
// Posts of one placement that run at the same time.
constexpr size_t kParallelPosts = 16;

base::Error unexpectedStatus(int status) { return base::Error(base::sprintf("unexpected status code: %d", status)); }

LimitedBlock failed(int status, base::Error error) { return LimitedBlock{std::nullopt, status, std::move(error)}; }

// The blocks the helper node took lately (answered 201), by id. Several placements of one block
// (two changes that write the same DAG object) share its outgoing file, and the file goes once
// the last placement under way has been answered: a placement that starts after that finds no
// file, and its block is placed when the helper took it already.
class TakenByHelper {
 public:
  void add(const std::string& cid) {
    std::lock_guard lock(mu_);
    if (!ids_.insert(cid).second) return;
    order_.push_back(cid);
    if (order_.size() > kRemembered) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool contains(const std::string& cid) {
    std::lock_guard lock(mu_);
    return ids_.contains(cid);
  }

 private:
  static constexpr size_t kRemembered = 4096;
  std::mutex mu_;
  std::set<std::string> ids_;       // guarded by mu_
  std::deque<std::string> order_;   // guarded by mu_; oldest first
};

TakenByHelper& takenByHelper() {
  static auto* taken = new TakenByHelper();  // lives for the whole process
  return *taken;
}

}  // namespace

std::string settledStorageStatus(const base::Context& ctx) {
  std::string status = monitoring::GetStorageStatus();
  if (status != monitoring::READY_LIMITED || monitoring::DataPlaneStatus.get() != monitoring::READY ||
      config::AgentConfig().ForceLimitedConnectivity.value_or(false)) {
    return status;  // limited for a reason that does not pass in a moment
  }
  const auto ready = monitoring::lastReadyAt();
  if (!ready) return status;
  const auto until = *ready + kStatusSettle;
  bool waited = false;
  for (auto now = std::chrono::steady_clock::now(); status == monitoring::READY_LIMITED && now < until && !ctx.done();
       now = std::chrono::steady_clock::now()) {
    if (!waited) log().Info(ctx, "The node is READY_LIMITED since a moment: waiting for the planes' status to settle");
    waited = true;
    (void)ctx.waitFor(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), until - now));
    status = monitoring::GetStorageStatus();
  }
  return status;
}

LimitedBlock LimitedConnectivityGetBlock(const base::Context& ctx, const std::string& cid, bool) {
  auto parsed = mf::Cid::parse(cid);
  if (!parsed) {
    log().Error(ctx, "limitedconnectivity: ", parsed.error().text());
    return failed(500, parsed.error());
  }
  auto answer = mutablelayer::HelperClient()->GetP2pStorageBlockBlockCidWithResponse(ctx, parsed->toString(), {});
  if (!answer) {
    log().Error(ctx, "limitedconnectivity: ", answer.error().text());
    return failed(500, answer.error());
  }
  if (answer->StatusCode() != 200) {
    return failed(answer->StatusCode(), base::Error(base::sprintf("Could not retrieve the Block for BlockCid  %s", cid)));
  }
  std::vector<uint8_t> bytes(answer->Body.begin(), answer->Body.end());
  auto block = ipfs::Block::verified(*parsed, std::move(bytes));
  if (!block) {
    base::Error error = base::Error::withCause(base::sprintf("block bytes do not match CID %s", cid), block.error());
    log().Error(ctx, "limitedconnectivity: ", error.text());
    return failed(500, error);
  }
  return LimitedBlock{std::move(*block), 200, std::nullopt};
}

base::Result<void> pinBlockWithLimitedConnectivity(const base::Context& ctx, std::string_view blockType,
                                                   const tolmtypes::CidDesc& desc) {
  // The file is held while this placement reads and posts it: another placement of the block
  // that is answered first leaves it in place.
  holdOutgoingBlocks({desc.Cid});
  bool placed = false;
  struct LetGo {
    const base::Context& ctx;
    const std::string& cid;
    const bool& placed;
    // Also after a failed post, when another placement got the block to the helper meanwhile.
    ~LetGo() {
      releaseOutgoingBlock(cid, placed || takenByHelper().contains(cid),
                           [&] { (void)LocalBlockStore().RemoveBlock(ctx, cid); });
    }
  } letGo{ctx, desc.Cid, placed};
  base::Result<std::vector<uint8_t>> bytes = std::unexpected(base::Error("no block"));
  if (auto parsed = mf::Cid::parse(desc.Cid); !parsed) {
    bytes = std::unexpected(parsed.error());
  } else {
    bytes = LocalBlockStore().GetBlock(ctx, desc.Cid);
  }
  if (!bytes) {
    if (takenByHelper().contains(desc.Cid)) return base::ok();
    log().Error(ctx, "Unable to getBlock from Local Block Store: ", bytes.error().text());
    return std::unexpected(bytes.error());
  }
  helper::PostP2pStorageBlockParams params;
  params.BlockType = std::string(blockType);
  params.XTraceId = misc::GetTraceIdFromcontext(ctx);
  if (!desc.MPTR.empty()) params.MPTR = desc.MPTR;
  auto answer = mutablelayer::HelperClient()->PostP2pStorageBlockWithBodyWithResponse(
      ctx, params, kOctetStream, std::string(bytes->begin(), bytes->end()));
  if (!answer) {
    log().Error(ctx, "Unable to post block", answer.error().text());
    return std::unexpected(answer.error());
  }
  if (answer->StatusCode() == 201) {
    takenByHelper().add(desc.Cid);
    placed = true;  // the file goes once no other placement holds it
    return base::ok();
  }
  base::Error error = unexpectedStatus(answer->StatusCode());
  log().Error(ctx, "Error in response when posting block", error.text());
  return std::unexpected(error);
}

base::Result<void> LimitedConnectivityPinRemoteMetaDataBlocks(const base::Context& ctx,
                                                              const std::vector<tolmtypes::CidDesc>& chunkDags,
                                                              const std::vector<tolmtypes::CidDesc>& fileDags,
                                                              int64_t,
                                                              const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                                              const std::vector<tolmtypes::CidDesc>& workspaceDags) {
  struct Post {
    std::string_view type;
    const tolmtypes::CidDesc* desc;
  };
  std::vector<Post> posts;
  for (const auto& d : chunkDags) posts.push_back({HelperBlockType::FileChunk, &d});
  for (const auto& d : fileDags) posts.push_back({HelperBlockType::File, &d});
  for (const auto& d : namespaceDags) posts.push_back({HelperBlockType::Volume, &d});
  for (const auto& d : workspaceDags) posts.push_back({HelperBlockType::Workspace, &d});
  if (posts.empty()) return base::ok();

  std::mutex errorsMu;
  std::vector<base::Error> errors;  // guarded by errorsMu, in the order the posts ended
  base::parallelFor(posts.size(), std::min(posts.size(), kParallelPosts), [&](size_t i) {
    auto posted = pinBlockWithLimitedConnectivity(ctx, posts[i].type, *posts[i].desc);
    if (!posted) {
      std::lock_guard lock(errorsMu);
      errors.push_back(posted.error());
    }
  });  // every post has ended here
  if (errors.empty()) return base::ok();
  return std::unexpected(base::Error::withCause(
      base::sprintf("encountered errors while pinning blocks: %s", errors.front().text()), errors.front()));
}

base::Result<ChunkPlacement> LimitedConnectivityAddChunk(const base::Context& ctx, std::span<const uint8_t> chunk,
                                                         const std::string& mptr, const std::string& hashCid,
                                                         int64_t chunkIndex) {
  helper::PostP2pStorageChunkParams params;
  const std::string traceId = misc::GetTraceIdFromcontext(ctx) + "#" + std::to_string(chunkIndex);
  params.XTraceId = traceId;
  params.MPTR = mptr;
  params.HashCID = hashCid;
  // The client's trace-id editor writes "X-Trace-Id" from the context: the request's context
  // carries the chunk's own id.
  const base::Context requestCtx = ctx.withValue(std::string(misc::kTraceIdKey), traceId);
  auto answer = mutablelayer::HelperClient()->PostP2pStorageChunkWithBodyWithResponse(
      requestCtx, params, kOctetStream, std::string(chunk.begin(), chunk.end()));
  if (!answer) {
    log().Error(ctx, "Unable to post chunk", answer.error().text());
    return std::unexpected(answer.error());
  }
  if (answer->StatusCode() != 201) {
    base::Error error = unexpectedStatus(answer->StatusCode());
    log().Error(ctx, "Error in response when posting chunk", error.text());
    return std::unexpected(error);
  }
  const auto& info = answer->JSON201;
  if (!info || !info->Cid || !info->Size || !mf::Cid::parse(*info->Cid)) {
    log().Error(ctx, "Error in response when posting chunk", ErrInvalidHelperAnswer.text());
    return std::unexpected(ErrInvalidHelperAnswer);
  }
  return ChunkPlacement{*info->Cid, *info->Size};
}

}  // namespace tolm::transfer
