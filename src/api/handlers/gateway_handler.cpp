// The block and chunk gateway of super nodes: blocks and encrypted chunks stored for agents in
// limited connectivity and served back to them (and, for chunks, to send recipients), with the
// batch chunk fetch that streams one item per chunk as soon as it is rebuilt.
#include <cstring>
#include <future>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/base/json/writer.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/request.h"
#include "src/api/handlers/steps.h"
#include "src/config/state.h"
#include "src/monitoring/state.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/dag.h"
#include "src/transfer/download.h"
#include "src/transfer/routing.h"
#include "src/transfer/upload_proxy_chunk.h"

namespace tolm::api {
namespace {

constexpr size_t kMaxBatchIds = 20;
// Items of one batch fetched at once.
constexpr size_t kBatchFetchesAhead = 4;

// G1: only super nodes serve the gateway; others answer a plain "Not found".
bool notSuper(const base::Context& ctx, RouteContext& c) {
  if (config::AgentConfig().Class == "super") return false;
  log().Error(ctx, "user trying to reach a super-only endpoint");
  c.text(400, "Not found");
  return true;
}

bool invalidMode(const base::Context& ctx, RouteContext& c) {
  (void)handleError(ctx, c, 500, "agent is not in a valid mode - " + monitoring::GetStorageStatus());
  return true;
}

// G2: both planes and the mutable layer ready.
bool planesNotReady(const base::Context& ctx, RouteContext& c) {
  const std::string ready(monitoring::READY);
  if (monitoring::ControlPlaneStatus.get() == ready && monitoring::DataPlaneStatus.get() == ready &&
      monitoring::MutableLayerStatus.get() == ready) {
    return false;
  }
  return invalidMode(ctx, c);
}

// G3: the node itself ready.
bool nodeNotReady(const base::Context& ctx, RouteContext& c) {
  if (monitoring::GetStorageStatus() == monitoring::READY) return false;
  return invalidMode(ctx, c);
}

struct ChunkFailure {
  std::string prefix;  // of the download's answer
  base::Error error;
};

// The encrypted chunk of chunk DAG `cid`: its data shards, fetched (and rebuilt when some are
// missing), copied in order into a zero-filled buffer of the chunk's size.
std::variant<std::vector<uint8_t>, ChunkFailure> getChunk(const base::Context& requestCtx, const std::string& cid,
                                                          bool logSteps) {
  auto [ctx, cancel] = base::withTimeout(requestCtx, kChunkFetchTimeout);
  struct CancelAtEnd {
    base::CancelFunc cancel;
    ~CancelAtEnd() { cancel(); }
  } cancelAtEnd{cancel};
  auto dag = transfer::GetChunkDag(ctx, cid);
  if (!dag) return ChunkFailure{"Could not retrieve the chunk for :", dag.error()};
  if (logSteps) log().Infof(ctx, "Getting shards for chunk cid:%s", cid);
  auto shards = transfer::GetChunkData(ctx, nullptr, dag->Type, dag->Version, dag->EccParam.Data, dag->EccParam.Parity,
                                       dag->Shards, dag->Size);
  if (!shards) return ChunkFailure{"Could not retrieve the chunk data for :", shards.error()};
  if (logSteps) {
    log().Infof(ctx, "Done getting shards for chunk cid:%s", cid);
    log().Infof(ctx, "Building shards for chunk cid:%s", cid);
  }
  std::vector<uint8_t> chunk(static_cast<size_t>(std::max<int64_t>(dag->Size, 0)), 0);
  size_t at = 0;
  for (int64_t i = 0; i < dag->EccParam.Data && i < static_cast<int64_t>(shards->size()) && at < chunk.size(); ++i) {
    const auto& shard = (*shards)[static_cast<size_t>(i)];
    const size_t n = std::min(shard.size(), chunk.size() - at);
    if (n > 0) std::memcpy(chunk.data() + at, shard.data(), n);
    at += n;
  }
  return chunk;
}

}  // namespace

HandlerResult TolmAgentImpl::PostP2pStorageBlock(RouteContext& c, const PostP2pStorageBlockParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (notSuper(ctx, c) || planesNotReady(ctx, c)) return {};
  const std::string& body = c.request().body;
  if (body.empty()) {
    log().Errorf(ctx, "Error reading file bytes in http body: %s", "empty body");
    return handleError(ctx, c, 400, "Could not read content");
  }
  auto stored = transfer::AddBlock(ctx, std::vector<uint8_t>(body.begin(), body.end()));
  if (!stored) return handleError(ctx, c, 500, "Could not store the content in IPFS - " + stored.error().text());
  const std::string cid = stored->cid().toString();
  tolmtypes::CidDesc desc{.Cid = cid, .Version = 1, .Size = static_cast<int64_t>(body.size()), .Encryption = {},
                          .Type = "EncDataDag", .MPTR = params.MPTR.value_or(""),
                          .HashCID = mutablelayer::hashCidOf(cid)};
  const std::string type = params.BlockType.value_or(std::string(PostP2pStorageBlockParamsBlockTypeWORKSPACE));
  std::vector<tolmtypes::CidDesc> chunkDags, fileDags, namespaceDags, workspaceDags;
  if (type == PostP2pStorageBlockParamsBlockTypeFILECHUNK) chunkDags.push_back(desc);
  else if (type == PostP2pStorageBlockParamsBlockTypeFILE) fileDags.push_back(desc);
  else if (type == PostP2pStorageBlockParamsBlockTypeVOLUME) namespaceDags.push_back(desc);
  else if (type == PostP2pStorageBlockParamsBlockTypeWORKSPACE) workspaceDags.push_back(desc);
  if (!chunkDags.empty() || !fileDags.empty() || !namespaceDags.empty() || !workspaceDags.empty()) {
    auto placed = transfer::AdaptiveMetaDataBlockPinning(ctx, chunkDags, fileDags, static_cast<int64_t>(body.size()),
                                                         namespaceDags, workspaceDags);
    if (!placed) {
      log().Error(ctx, placed.error().text());
      return handleError(ctx, c, 500, "Could not disseminate the content in IPFS - " + placed.error().text());
    }
  }
  base::json::Writer w;
  w.beginObject().key("cid").value(cid).endObject();
  c.json(201, w.str() + "\n");
  return {};
}

HandlerResult TolmAgentImpl::GetP2pStorageBlockBlockCid(RouteContext& c, const std::string& blockCid,
                                                        const GetP2pStorageBlockBlockCidParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (notSuper(ctx, c) || planesNotReady(ctx, c)) return {};
  if (auto held = c.request().ctx.valueAs<std::shared_ptr<const ::ipfs::Block>>(kHeldBlockKey); held && *held) {
    // Buffered, not streamed: the server sends it without holding a worker, however slowly the
    // client reads (this request took no turn among those that may hold one).
    const auto& bytes = (*held)->data();
    auto& w = c.response();
    w.header().set("Content-Type", "application/octet-stream");
    w.writeHeader(200);
    (void)w.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return {};
  }
  auto [fetchCtx, cancel] = base::withTimeout(ctx, kBlockFetchTimeout);
  auto block = contentnode::IpfsService().GetBlock(fetchCtx, blockCid);
  cancel();
  if (!block) {
    return handleError(ctx, c, 404, "Could not find block for cid :" + blockCid + " - " + block.error().text());
  }
  sendOctets(c, block->data());
  return {};
}

HandlerResult TolmAgentImpl::PostP2pStorageChunk(RouteContext& c, const PostP2pStorageChunkParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (notSuper(ctx, c) || nodeNotReady(ctx, c)) return {};
  const std::string& body = c.request().body;
  if (body.empty()) {
    log().Errorf(ctx, "Error reading file bytes in http body: %s", "empty body");
    return handleError(ctx, c, 400, "Could not read content");
  }
  // The server refuses longer bodies before reading them; this holds for any other way in.
  if (body.size() > kMaxGatewayChunkBytes) return handleError(ctx, c, 413, "chunk size is too large");
  auto placed = transfer::CreateDataChunkWithProxy(
      ctx, params.MPTR.value_or(""), params.HashCID.value_or(""),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!placed) return handleError(ctx, c, 400, placed.error().text());
  base::json::Writer w;
  w.beginObject().key("cid").value(placed->cid).key("size").value(placed->size).endObject();
  c.json(201, w.str() + "\n");
  return {};
}

HandlerResult TolmAgentImpl::GetP2pStorageChunkChunkCid(RouteContext& c, const std::string& chunkCid,
                                                        const GetP2pStorageChunkChunkCidParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (notSuper(ctx, c) || planesNotReady(ctx, c)) return {};
  auto chunk = getChunk(ctx, chunkCid, true);
  if (auto* failed = std::get_if<ChunkFailure>(&chunk)) {
    return handleError(ctx, c, 404, failed->prefix + chunkCid + " - " + failed->error.text());
  }
  sendOctets(c, std::get<std::vector<uint8_t>>(chunk));
  return {};
}

HandlerResult TolmAgentImpl::OptionsP2pStorageChunkChunkCid(RouteContext& c, const std::string&,
                                                            const OptionsP2pStorageChunkChunkCidParams&) {
  c.noContent(204);
  return {};
}

HandlerResult TolmAgentImpl::OptionsP2pStorageChunks(RouteContext& c, const OptionsP2pStorageChunksParams&) {
  c.noContent(204);
  return {};
}

HandlerResult TolmAgentImpl::PostP2pStorageChunks(RouteContext& c, const PostP2pStorageChunksParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  const nlohmann::json body = nlohmann::json::parse(c.request().body, nullptr, false);
  std::vector<std::string> cids;
  bool parsed = body.is_object();
  if (parsed && body.contains("cids") && !body["cids"].is_null()) {
    parsed = body["cids"].is_array();
    for (const auto& v : parsed ? body["cids"] : nlohmann::json::array()) {
      if (!v.is_string()) {
        parsed = false;
        break;
      }
      cids.push_back(v.get<std::string>());
    }
  }
  if (!parsed) return handleError(ctx, c, 400, "Error occured unmarshaling the request body");
  if (cids.size() > kMaxBatchIds) {
    return handleError(ctx, c, 400, "More than 20 Cid's sent as part of the request body. Limit: 20");
  }
  if (cids.empty()) return handleError(ctx, c, 400, "Zero CID's sent in the request body, atleast one required");
  auto& w = c.response();
  w.writeHeader(200);
  // One deadline for the whole batch; a few items are fetched side by side, ahead of the one being
  // written, so that neither the wait nor the chunks held grow with the number of ids.
  auto [batchCtx, cancelBatch] = base::withTimeout(ctx, kChunkFetchTimeout);
  using Fetched = std::variant<std::vector<uint8_t>, ChunkFailure>;
  std::vector<std::future<Fetched>> fetches(cids.size());
  // Declared after the fetches: however the batch ends, they are cancelled before being awaited.
  struct CancelAtEnd {
    base::CancelFunc cancel;
    ~CancelAtEnd() { cancel(); }
  } cancelAtEnd{cancelBatch};
  size_t started = 0;
  auto startUpTo = [&](size_t end) {
    for (; started < std::min(end, cids.size()); ++started) {
      fetches[started] = std::async(std::launch::async, [ctx = batchCtx, cid = cids[started]] {
        return getChunk(ctx, cid, false);
      });
    }
  };
  for (size_t i = 0; i < cids.size(); ++i) {
    startUpTo(i + kBatchFetchesAhead);
    auto chunk = fetches[i].get();
    base::json::Writer item;
    item.beginObject().key("chunk");
    std::string error;
    if (auto* failed = std::get_if<ChunkFailure>(&chunk)) {
      if (failed->prefix.find("data") != std::string::npos) {
        log().Errorf(ctx, "%s error occured fetching chunkdata", failed->error.text());
      } else {
        log().Errorf(ctx, "%s error occured fetching chunkdag", failed->error.text());
      }
      error = failed->error.text();
      item.null();
    } else {
      item.bytes(std::get<std::vector<uint8_t>>(chunk));
    }
    item.key("cid").value(cids[i]).key("error").value(error).endObject();
    std::string piece = (i == 0 ? "[" : "") + item.str() + (i + 1 < cids.size() ? "," : "]");
    // A client that went away ends the batch (the fetches under way end with its context).
    if (!w.write(piece) || !w.flush()) {
      cancelBatch();
      return {};
    }
  }
  return {};
}

}  // namespace tolm::api
