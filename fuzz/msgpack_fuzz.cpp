// MessagePack decoder (stored task records, RPC frames from peers): no crash, bounded work, and
// whatever decodes re-encodes to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "lib/base/msgpack/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = base::msgpack::decode({data, size});
  if (!value) return 0;
  auto bytes = base::msgpack::encode(*value);
  auto again = base::msgpack::decode(bytes);
  if (!again || base::msgpack::encode(*again) != bytes) std::abort();
  return 0;
}
