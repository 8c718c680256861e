/*
 * Takes one chunk through a fixed sequence: select peers, open a handler on them, write the shards
 * and the chunk DAG to the local block store, stamp the blocks, assign them, then wait for the
 * feedback. Each step works on what the one before produced, with `shards` and `dags` carrying the
 * block descriptions between them. A failing step returns at once, and scope guards undo what was
 * set up by then.
 */
#include "src/transfer/upload_proxy_chunk.h"

#include "src/p2p/storage/instruments.h"
#include "src/transfer/files.h"
#include "src/transfer/storage.h"

namespace tolm::transfer {
namespace {

// The step name becomes part of the label, so "assignShards" is counted under
// "CreateDataChunkWithProxy::assignShards".
void countFailure(std::string_view step, const base::Error& e) {
  p2p::storage::CounterInc("uploader_count", {std::string("CreateDataChunkWithProxy::") + std::string(step), "true", e.text()});
}

}  // namespace

base::Result<ProxiedChunk> CreateDataChunkWithProxy(const base::Context& ctx, const std::string& mptr,
                                                    const std::string& hashCid, std::span<const uint8_t> chunk,
                                                    metrics::FileUploadEvent* event, UploadHandlerOptions options) {
  auto net = uploadNetwork();
  if (!net) {
    log().Error(ctx, "p2p.SelectPeers ", ErrNoUploadNetwork.text());
    return base::fail("peers selection failed");
  }
  auto selected = net->SelectPeers(ctx, int64_t(chunk.size()), false);
  if (!selected) {
    log().Error(ctx, "p2p.SelectPeers ", selected.error().text());
    return base::fail("peers selection failed");
  }
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(std::move(*selected));
  auto handler = CreateUploadHandler(ctx, peers, options);
  // Closes the handler on every return path. Declared after `handler`, it is destroyed first, so
  // the raw pointer is still valid when the close runs.
  struct Closer {
    const base::Context& ctx;
    UploadHandler* h;
    ~Closer() { CloseUploaderHandler(ctx, h); }
  } closer{ctx, handler.get()};

  // The handler has purged the peers it could not reach; read what is left.
  const tolmtypes::FinalPeersStruct current = handler->peersSnapshot();
  log().Infof(ctx, "Number of metadata peers: %v", current.Metadata.size());
  log().Infof(ctx, "Number of data shards peers: %v", current.DataShards.size());
  log().Infof(ctx, "Number of parity shards peers: %v", current.ParityShards.size());

  // The only chunk, so its index is 0 in the handler calls below.
  std::vector<Bytes> chunks{Bytes(chunk.begin(), chunk.end())};
  // The chunk's block files go when the call returns, placed or not.
  OutgoingBlocksGuard files(ctx);
  ShardTable shards;
  auto generated = GenerateAndAddAllShardsToLocalBlockStore(ctx, mptr, chunks, current, false, event, shards);
  // Runs before the result is checked, so that shards written ahead of a failure are held for
  // removal too.
  for (const auto& [_, list] : shards) {
    std::vector<std::string> cids;
    for (const auto& d : list) cids.push_back(d.Cid);
    files.hold(std::move(cids));
  }
  if (auto& r = generated; !r) {
    countFailure("GenerateAndAddAllShardsToLocalBlockStore", r.error());
    log().Error(ctx, "GenerateAndAddAllShardsToLocalBlockStore ", r.error().text());
    return base::fail("GenerateAndAddAllShardsToLocalBlockStore failed");
  }
  std::vector<tolmtypes::CidDesc> dags;
  auto built = BuildChunkCidDescList(ctx, mptr, chunks, shards, false, dags);
  for (const auto& d : dags) {
    if (!d.Cid.empty()) files.hold({d.Cid});
  }
  if (auto& r = built; !r || dags.size() != 1) {
    // A build that succeeds with zero or several descriptions has no error to read, so one is made
    // here.
    base::Error e = r ? base::Error("chunkCidDescList has size != 1") : r.error();
    countFailure("BuildChunkCidDescList", e);
    log().Error(ctx, "BuildChunkCidDescList ", e.text());
    return base::fail("BuildChunkCidDescList failed");
  }
  // Stamping has to come before assignShards, which is handed these descriptions.
  dags[0].HashCID = hashCid;
  for (auto& [_, list] : shards) {
    for (auto& d : list) {
      d.MPTR = mptr;
      d.HashCID = hashCid;
    }
  }
  auto assigned = handler->assignShards(0, shards, dags);
  if (!assigned) {
    countFailure("assignShards", assigned.error());
    log().Error(ctx, "uploadHandler.assignShards ", assigned.error().text());
    return std::unexpected(assigned.error());
  }
  handler->increaseNumberOfBlocks(assigned->jobs);
  if (auto w = handler->waitForShardsToUpload(0, assigned->jobs, assigned->pending, assigned->feedback); !w) {
    countFailure("waitForShardsToUpload", w.error());
    log().Error(ctx, "uploadHandler.waitForShardsToUpload ", w.error().text());
    return std::unexpected(w.error());
  }
  // The result is built before the locals go; then `files` is released first, `closer` next and
  // `handler` after them.
  return ProxiedChunk{dags[0].Cid, dags[0].Size};
}

}  // namespace tolm::transfer
