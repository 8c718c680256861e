// A fake of the helper node's block and chunk gateway: POST "/p2p/storage/block" and
// "/p2p/storage/chunk" store the body under a made-up content id and answer 201 {"cid","size"};
// GET ".../<cid>" answers the bytes (application/octet-stream) or 404 with a JSON error;
// OPTIONS on a chunk answers 204. A chunk over `maxChunkBytes` answers 413. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

class FakeHelper : public FakeService {
 public:
  FakeHelper();
  // Stops serving before this fake's own state goes away.
  ~FakeHelper() override { stop(); }
  // Stores bytes as a post would; returns the content id.
  std::string put(const std::string& bytes);
  void setMaxChunkBytes(size_t n);

  // The content id the fake gives to `bytes` (not a real CID: tests compare ids only).
  static std::string contentId(const std::string& bytes);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;  // guarded by mu_
  size_t maxChunkBytes_ = 4u << 20;           // guarded by mu_
};

}  // namespace tolm::fakes
