// Whole sessions from a peer, beyond single messages: the first byte picks the layer, the rest
// is what the peer sends before it closes. Yamux: every stream the peer opens is read to its
// end, the session ends once the connection does and lets go of every stream. Noise: the
// responder's handshake fails or secures, and never outlives the peer's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/keys.h"
#include "lib/libp2p/noise/noise.h"
#include "lib/libp2p/yamux/yamux.h"

namespace {

using tolm::fuzz::bytesOf;

// The peer's bytes in pieces of varying size, then the end of the stream; what we write is
// dropped.
class BytesConn final : public p2p::Conn {
 public:
  BytesConn(asio::any_io_executor ex, std::span<const uint8_t> in) : ex_(ex), in_(in.begin(), in.end()) {}
  p2p::Task<p2p::Result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (at_ == in_.size()) co_return std::unexpected(p2p::ErrEof);
    size_t n = std::min({buf.size(), in_.size() - at_, size_t{1} + (at_ * 7919 % 1500)});
    std::memcpy(buf.data(), in_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  p2p::Task<p2p::Result<void>> write(std::span<const uint8_t>) override { co_return base::ok(); }
  p2p::Task<p2p::Result<void>> closeWrite() override { co_return base::ok(); }
  void close() override { at_ = in_.size(); }
  asio::any_io_executor executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::vector<uint8_t> in_;
  size_t at_ = 0;
};

void pump(asio::io_context& io, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

void yamuxSession(std::span<const uint8_t> in, bool client) {
  asio::io_context io;
  auto session = p2p::yamux::Session::create(std::make_unique<BytesConn>(io.get_executor(), in), client);
  std::weak_ptr<p2p::yamux::Session> weak = session;
  session->start(
      [&io](std::shared_ptr<p2p::yamux::Stream> s) {
        asio::co_spawn(io, [s]() -> p2p::Task<void> {
          std::vector<uint8_t> buf(4096);
          while (co_await s->readSome(buf)) {
          }
        }, asio::detached);
      },
      [](const p2p::Error&) {});
  pump(io, 100000);
  if (!session->isClosed()) std::abort();  // the connection ended: so must the session
  session.reset();
  pump(io, 1000);
}

void noiseHandshake(std::span<const uint8_t> in) {
  static const auto key = tolm::fuzz::fixedKey(3);
  p2p::noise::Options opts{
      .identity = {.publicKey = key.publicKey().marshal(), .sign = [](std::span<const uint8_t> d) { return key.sign(d); }},
      .verify = [](std::span<const uint8_t> publicKey, std::span<const uint8_t> data,
                   std::span<const uint8_t> sig) -> p2p::Result<p2p::Bytes> {
        auto k = p2p::crypto::PublicKey::unmarshal(publicKey);
        if (!k || !k->verify(data, sig)) return base::fail("bad identity signature");
        return k->peerId().bytes();
      },
      .muxers = {"/yamux/1.0.0"}};
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> p2p::Task<void> {
    auto secured = co_await p2p::noise::secureInbound(std::make_unique<BytesConn>(io.get_executor(), in), opts);
    (void)secured;
    done = true;
  }, asio::detached);
  pump(io, 100000);
  if (!done) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: yamuxSession(in, false); break;
    case 1: yamuxSession(in, true); break;
    case 2: noiseHandshake(in); break;
  }
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  using namespace p2p::yamux;
  std::vector<uint8_t> wire{0};
  uint8_t h[12];
  auto put = [&](Header hd, std::string_view payload) {
    encodeHeader(hd, h);
    wire.insert(wire.end(), h, h + 12);
    wire.insert(wire.end(), payload.begin(), payload.end());
  };
  put({.type = FrameType::WindowUpdate, .flags = SYN, .streamId = 1}, "");
  put({.type = FrameType::Data, .streamId = 1, .length = 5}, "hello");
  put({.type = FrameType::Data, .flags = FIN, .streamId = 1}, "");
  put({.type = FrameType::Ping, .flags = SYN, .length = 7}, "");
  put({.type = FrameType::WindowUpdate, .flags = SYN, .streamId = 3, .length = 1024}, "");
  put({.type = FrameType::WindowUpdate, .flags = RST, .streamId = 3}, "");
  put({.type = FrameType::GoAway}, "");
  // The initiator's first handshake message: its length, then an ephemeral key.
  std::vector<uint8_t> noise{2, 0, 32};
  noise.insert(noise.end(), 32, 9);
  return {{"yamux-streams", wire}, {"noise-first-message", noise}};
}
