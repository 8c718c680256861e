// The debug block routes: read any block through the content node, push a block to a peer over
// the control plane's upload stream, or have a proxy peer pass it on to another.
#include <sys/stat.h>

#include <fstream>

#include "lib/base/json/writer.h"
#include "lib/http/server/multipart.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/multiformats/peer_id.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/request.h"
#include "src/monitoring/state.h"
#include "src/mutable/records.h"
#include "src/p2p/placement/remote.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_handler.h"

namespace tolm::api {
namespace {

bool notReady(const base::Context& ctx, RouteContext& c) {
  return refusedByStorageStatus(ctx, c, {monitoring::READY});
}

// A JSON string answer (the push routes' failures).
HandlerResult jsonText(RouteContext& c, int status, const std::string& text) {
  base::json::Writer w;
  w.value(text);
  c.json(status, w.str() + "\n");
  return {};
}

// The joined "blockContent" file parts (at least one: a text part or none is refused before; so
// are parts that join to nothing).
std::optional<std::vector<uint8_t>> blockContent(const http::MultipartForm& form) {
  std::vector<uint8_t> out;
  auto it = form.files.find("blockContent");
  if (it == form.files.end()) return out;
  for (const auto& part : it->second) {
    std::ifstream in(part.path, std::ios::binary);
    if (!in) return std::nullopt;
    out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  }
  return out;
}

enum class Push { Put, Proxy };

HandlerResult pushBlock(RouteContext& c, Push kind) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (notReady(ctx, c)) return {};
  auto form = http::parseMultipartForm(c.request());
  if (!form) return handleError(ctx, c, 400, form.error().text());
  // Without a file part the block would be empty: a text part or none is the caller's mistake.
  if (auto it = form->files.find("blockContent"); it == form->files.end() || it->second.empty()) {
    return handleError(ctx, c, 400,
                       form->value("blockContent") ? "blockContent must be sent as a file part" : "blockContent is missing");
  }
  auto content = blockContent(*form);
  if (!content) return jsonText(c, 500, "Error getting block content");
  // Empty file parts make no block either: an empty staged file stands for a block already sent,
  // so it would be answered as pushed while nothing went out.
  if (content->empty()) return handleError(ctx, c, 400, "blockContent is empty");
  const std::string cid = ::ipfs::Block::raw(*content).cid().toString();
  const std::string* mid = form->value("mid");
  tolmtypes::CidDesc desc{.Cid = cid, .Version = 1, .Size = static_cast<int64_t>(content->size()), .Encryption = {},
                          .Type = "EncDataDag", .MPTR = mid ? *mid : "", .HashCID = mutablelayer::hashCidOf(cid)};
  auto peerOf = [&](const char* name) -> base::Result<mf::PeerId> {
    const std::string* text = form->value(name);
    return mf::PeerId::parse(text ? *text : "");
  };
  std::optional<mf::PeerId> peer, destination;
  if (kind == Push::Put) {
    auto p = peerOf("peerId");
    if (!p) return jsonText(c, 500, p.error().text());
    peer = *p;
  } else {
    auto d = peerOf("destinationPeerId");
    if (!d) return jsonText(c, 500, d.error().text());
    destination = *d;
    auto p = peerOf("proxyPeerId");
    if (!p) return jsonText(c, 500, p.error().text());
    peer = *p;
  }
  // Staged once in the outgoing-block directory, from which the stream reads it.
  const std::string dir = transfer::dataLocation() + "/tmpStorage/";
  const std::string staged = dir + cid;
  struct stat st {};
  if (::stat(staged.c_str(), &st) != 0) {
    std::ofstream(staged, std::ios::binary).write(reinterpret_cast<const char*>(content->data()),
                                                  static_cast<std::streamsize>(content->size()));
    ::chmod(staged.c_str(), 0644);
  }
  auto network = transfer::uploadNetwork();
  if (!network) return jsonText(c, 500, transfer::ErrNoUploadNetwork.text());
  auto stream = network->OpenUploadStream(ctx, *peer);
  if (!stream) return jsonText(c, 500, stream.error().text());
  // Reset (not closed) once the answer is written.
  struct ResetAtEnd {
    std::shared_ptr<p2prpc::ByteStream> s;
    ~ResetAtEnd() { s->reset(); }
  } resetAtEnd{*stream};
  // The transfer does not stop when the client goes away.
  const base::Context transferCtx = base::Context::background();
  auto& remote = p2p::placement::RemoteStorageService();
  p2p::upload::SendResult sent = kind == Push::Put
                                     ? remote.StreamObjects(transferCtx, {desc}, *peer, **stream)
                                     : remote.ProxyObjectWithStream(transferCtx, {desc}, *peer, *destination, **stream);
  if (sent.error) return jsonText(c, 500, sent.error->text());
  // -2: the staged file is empty, the block went out earlier; the push answers it as sent.
  if (kind == Push::Proxy && sent.code != 0 && sent.code != -2) {
    return jsonText(c, 500, "proxying the block failed with result " + std::to_string(sent.code));
  }
  base::json::Writer w;
  w.beginObject().key("cid").value(cid).key("hashCID").value(desc.HashCID).endObject();
  c.json(200, w.str() + "\n");
  return {};
}

}  // namespace

HandlerResult TolmAgentImpl::GetDebugBlockBlockCid(RouteContext& c, const std::string& blockCid) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (notReady(ctx, c)) return {};
  auto [fetchCtx, cancel] = base::withTimeout(ctx, kBlockFetchTimeout);
  auto block = contentnode::IpfsService().GetBlock(fetchCtx, blockCid);
  cancel();
  if (!block) {
    return handleError(ctx, c, 404, "Could not find block for cid :" + blockCid + " - " + block.error().text());
  }
  c.response().send(200, "application/octet-stream",
                    std::string_view(reinterpret_cast<const char*>(block->data().data()), block->data().size()));
  return {};
}

HandlerResult TolmAgentImpl::PostDebugPutBlock(RouteContext& c) { return pushBlock(c, Push::Put); }
HandlerResult TolmAgentImpl::PostDebugProxyBlock(RouteContext& c) { return pushBlock(c, Push::Proxy); }

}  // namespace tolm::api
