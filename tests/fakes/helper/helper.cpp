/*
 * Keeps blobs in memory under an id computed from their bytes, so posting the same content twice
 * leaves one entry. Blocks and chunks share the one map: what was posted through either route can
 * be read through both. Refusals and alterations are keyed by the same id, so a test can set them
 * before the content arrives by calling contentId().
 */
#include "tests/fakes/helper/helper.h"

#include <span>

#include "lib/multiformats/cid.h"

namespace tolm::fakes {

// The id is a version 0 CID over the SHA-256 of the raw bytes.
std::string FakeHelper::contentId(const std::string& bytes) {
  auto hash = mf::Multihash::sha2_256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return mf::Cid::v0(std::move(hash))->toString();
}

std::string FakeHelper::put(const std::string& bytes) {
  std::string id = contentId(bytes);
  std::lock_guard lock(mu_);
  blobs_[id] = bytes;
  return id;
}

std::optional<std::string> FakeHelper::stored(const std::string& cid) const {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(cid);
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

void FakeHelper::setMaxChunkBytes(size_t n) {
  std::lock_guard lock(mu_);
  maxChunkBytes_ = n;
}

void FakeHelper::refusePost(const std::string& cid, int status) {
  std::lock_guard lock(mu_);
  refused_[cid] = status;
}

void FakeHelper::alterServed(const std::string& cid) {
  std::lock_guard lock(mu_);
  altered_[cid] = true;
}

FakeHelper::FakeHelper() {
  auto post = [this](bool chunk) {
    return [this, chunk](http::ServerRequest& req, http::ResponseWriter& w) {
      std::string id = contentId(req.body);
      {
        std::lock_guard lock(mu_);
        // Only the chunk route has the limit, and a body of exactly maxChunkBytes_ still passes.
        if (chunk && req.body.size() > maxChunkBytes_) return sendError(w, 413, "chunk too large");
        if (auto it = refused_.find(id); it != refused_.end()) return sendError(w, it->second, "refused");
      }
      // put() locks mu_ itself, and a std::mutex cannot be locked twice by one thread, so the
      // checks' lock has to end first.
      put(req.body);
      w.json(201, "{\"cid\":\"" + id + "\",\"size\":" + std::to_string(req.body.size()) + "}");
    };
  };
  auto get = [this](http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(req.param("cid"));
    if (it == blobs_.end()) return sendError(w, 404, "not found");
    std::string bytes = it->second;
    // Flips the lowest bit of the last byte, for example 0x61 to 0x60, in the copy only. The
    // length stays the same, but the bytes no longer match the requested id.
    if (altered_.count(it->first) && !bytes.empty()) bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    w.send(200, "application/octet-stream", bytes);
  };
  router().handle("POST", "/p2p/storage/block", post(false));
  router().handle("POST", "/p2p/storage/chunk", post(true));
  router().handle("GET", "/p2p/storage/block/:cid", get);
  router().handle("GET", "/p2p/storage/chunk/:cid", get);
  router().handle("OPTIONS", "/p2p/storage/chunk/:cid", [](http::ServerRequest&, http::ResponseWriter& w) {
    w.header().set("Allow", "GET, OPTIONS");
    w.writeHeader(204);
  });
}

}  // namespace tolm::fakes
