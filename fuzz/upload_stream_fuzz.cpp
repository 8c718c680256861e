// The upload stream from a peer: a whole stream of frames through the receiver (each decoded
// block handed to the sinks and acknowledged), the payload decoders on their own (what decodes
// encodes and decodes again to the same arguments), and the acknowledgement reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/keys.h"
#include "src/p2p/upload/frames.h"
#include "src/p2p/upload/receiver.h"
#include "src/p2p/upload/stream.h"

namespace {

namespace up = tolm::p2p::upload;
using tolm::fuzz::bytesOf;
using tolm::fuzz::fixedKey;

// A stream whose peer wrote `in` and then closed; what the receiver writes is kept.
class BytesStream final : public p2prpc::ByteStream {
 public:
  explicit BytesStream(std::span<const uint8_t> in) : in_(in) {}
  base::Result<size_t> read(const base::Context&, std::span<uint8_t> buf) override {
    // Short reads, so that frames cross the reader's buffer at every place.
    size_t n = std::min({buf.size(), in_.size(), size_t{1} + (in_.size() % 977)});
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  base::Result<void> write(const base::Context&, std::span<const uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    return base::ok();
  }
  base::Result<void> closeWrite(const base::Context&) override { return base::ok(); }
  void reset() override {}
  mf::PeerId remotePeer() const override {
    static const auto peer = tolm::fuzz::fixedKey(1).peerId();
    return peer;
  }
  std::vector<uint8_t> written;

 private:
  std::span<const uint8_t> in_;
};

void checkPayloads(std::span<const uint8_t> in) {
  if (auto pin = up::decodePinArgs(in)) {
    auto again = up::decodePinArgs(up::encodePinArgs(pin->CidDesc, pin->Block));
    if (!again || !(*again == *pin)) std::abort();
  }
  if (auto proxy = up::decodeProxyArgs(in)) {
    auto dest = mf::PeerId::fromBytes(proxy->Destination);
    if (!dest) std::abort();  // the decoder promises a peer id
    auto again = up::decodeProxyArgs(up::encodeProxyArgs(proxy->Req.CidDesc, proxy->Req.Block, *dest));
    if (!again || !(*again == *proxy)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto ctx = base::Context::background();
  {
    BytesStream stream(in);
    size_t blocks = 0;
    up::BlockSinks sinks{
        .pin = [&](const up::PinReqArgs&) -> base::Result<void> { ++blocks; return base::ok(); },
        .proxy = [&](const up::PinProxyArgs&, const mf::PeerId&, const std::string&) -> base::Result<void> {
          ++blocks;
          return base::fail("refused");
        }};
    up::handleStream(ctx, stream, sinks);
    // One acknowledgement per decoded frame, each readable by the sender's reader.
    BytesStream acks(stream.written);
    up::BufferedReader r(acks);
    for (size_t i = 0; i < blocks; ++i) {
      if (!up::readAck(ctx, r)) std::abort();
    }
  }
  checkPayloads(in);
  if (size > 8) checkPayloads(in.subspan(8));  // a frame's payload after its command and length
  {
    BytesStream stream(in);
    up::BufferedReader r(stream);
    for (int i = 0; i < 64 && up::readAck(ctx, r); ++i) {
    }
  }
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  up::CidDesc d{.Cid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", .Version = 1, .Size = 5,
                .Type = "Shard", .MPTR = std::string(64, 'c'), .HashCID = std::string(64, 'a')};
  auto block = bytesOf("shard");
  auto stream = up::pinFrame(d, block);
  auto proxy = up::proxyFrame(d, block, fixedKey(2).peerId());
  stream.insert(stream.end(), proxy.begin(), proxy.end());
  auto acks = up::encodeAck(d.Cid, true);
  auto refused = up::encodeAck(d.Cid, false);
  acks.insert(acks.end(), refused.begin(), refused.end());
  return {{"pin-and-proxy-frames", stream}, {"acks", acks}, {"pin-payload", up::encodePinArgs(d, block)}};
}
