// A fake of the helper node's block and chunk gateway: POST "/p2p/storage/block" and
// "/p2p/storage/chunk" store the body under its CIDv0 (the base58 SHA2-256 multihash of the
// bytes) and answer 201 {"cid","size"}; GET ".../<cid>" answers the bytes stored under that text
// (application/octet-stream) or 404 with a JSON error; OPTIONS on a chunk answers 204. A chunk over
// `maxChunkBytes` (by default what the super nodes' gateway takes: 20 MiB) answers 413. A test can have posts of given bytes refused, and the bytes of a
// stored block served altered. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

// The largest chunk the super nodes' chunk gateway takes (20 MiB).
inline constexpr size_t kGatewayChunkBytes = 20971520;

class FakeHelper : public FakeService {
 public:
  FakeHelper();
  // Stops serving before this fake's own state goes away.
  ~FakeHelper() override { stop(); }
  // Stores bytes as a post would; returns the content id.
  std::string put(const std::string& bytes);
  // The bytes stored under `cid`, if any.
  std::optional<std::string> stored(const std::string& cid) const;
  void setMaxChunkBytes(size_t n);
  // Posts (block or chunk) whose body has this content id answer `status` and store nothing.
  void refusePost(const std::string& cid, int status = 500);
  // Fetches of `cid` answer its bytes with the last byte changed.
  void alterServed(const std::string& cid);

  // The content id the fake gives to `bytes`: their CIDv0 text.
  static std::string contentId(const std::string& bytes);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;  // guarded by mu_
  std::map<std::string, int> refused_;        // guarded by mu_
  std::map<std::string, bool> altered_;       // guarded by mu_
  size_t maxChunkBytes_ = kGatewayChunkBytes;  // guarded by mu_
};

}  // namespace tolm::fakes
