// RPC frames as callers and servers send them: the frame scanner never crashes, agrees with the
// MessagePack reader on where a complete value ends, and headers and answers decode safely.
#include <cstdint>
#include <cstdlib>

#include "lib/base/msgpack/msgpack.h"
#include "lib/p2prpc/framing.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto len = p2prpc::completeValueLength(in, 1 << 16);
  if (len && *len) {
    if (**len > size) std::abort();
    base::msgpack::Reader r(in.first(**len), {.maxDepth = 64});
    if (r.skip() && r.offset() != **len) std::abort();
    (void)p2prpc::decodeHeader(in.first(**len));
    (void)p2prpc::decodeAnswer(in.first(**len));
  }
  (void)p2prpc::decodeHeader(in);
  if (auto a = p2prpc::decodeAnswer(in)) {
    auto again = p2prpc::decodeAnswer(p2prpc::encodeAnswer(*a));
    if (!again || again->error != a->error || again->service.service != a->service.service) std::abort();
  }
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  return {{"header", p2prpc::encodeHeader({.service = "Storage", .method = "Pin"})},
          {"answer", p2prpc::encodeAnswer({.service = {.service = "Storage", .method = "Pin"}, .error = "no room"})}};
}
