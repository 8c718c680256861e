#include "tests/fakes/helper/helper.h"

#include <cstdio>

namespace tolm::fakes {

std::string FakeHelper::contentId(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "bafake%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string FakeHelper::put(const std::string& bytes) {
  std::string id = contentId(bytes);
  std::lock_guard lock(mu_);
  blobs_[id] = bytes;
  return id;
}

void FakeHelper::setMaxChunkBytes(size_t n) {
  std::lock_guard lock(mu_);
  maxChunkBytes_ = n;
}

FakeHelper::FakeHelper() {
  auto post = [this](bool chunk) {
    return [this, chunk](http::ServerRequest& req, http::ResponseWriter& w) {
      if (chunk) {
        std::lock_guard lock(mu_);
        if (req.body.size() > maxChunkBytes_) return sendError(w, 413, "chunk too large");
      }
      std::string id = put(req.body);
      w.json(201, "{\"cid\":\"" + id + "\",\"size\":" + std::to_string(req.body.size()) + "}");
    };
  };
  auto get = [this](http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(req.param("cid"));
    if (it == blobs_.end()) return sendError(w, 404, "not found");
    w.send(200, "application/octet-stream", it->second);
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
