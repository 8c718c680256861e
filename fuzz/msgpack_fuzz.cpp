// MessagePack decoder (stored task records, RPC frames from peers): no crash, bounded work, and
// whatever decodes re-encodes to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "lib/base/msgpack/msgpack.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = base::msgpack::decode({data, size});
  if (!value) return 0;
  auto bytes = base::msgpack::encode(*value);
  auto again = base::msgpack::decode(bytes);
  if (!again || base::msgpack::encode(*again) != bytes) std::abort();
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  base::msgpack::Writer w;
  w.mapHeader(3);
  w.str("name");
  w.str("seed");
  w.str("list");
  w.arrayHeader(3);
  w.integer(-5);
  w.float64(1.5);
  w.bin(bytesOf("bin"));
  w.str("when");
  w.timestamp({.seconds = 1700000000, .nanoseconds = 5});
  return {{"map", w.take()}};
}
