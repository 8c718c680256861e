/*
 * Adapts libp2p streams to the blocking ByteStream of the RPC layer, for both sides. Client calls
 * get theirs from HostStreamOpener::open, which turns away limited connections unless the call
 * allows them. On the server side, serveOn admits an incoming stream, waits for its first bytes
 * and hands it over with its ticket.
 */
#include "lib/p2prpc/host/host.h"

namespace p2prpc {

namespace {

class HostStream final : public ByteStream {
 public:
  explicit HostStream(std::shared_ptr<p2p::Stream> s) : s_(std::move(s)) {}
  ~HostStream() override {
    // A stream dropped before the end is aborted; one closed normally goes quietly.
  }
  Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto n = s_->read(ctx, buf);
    // The end of the stream becomes a read of 0 bytes, which is what FrameReader::next tests for;
    // other errors pass through.
    if (!n && n.error().is(p2p::ErrEof)) return size_t{0};
    return n;
  }
  Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) override { return s_->write(ctx, data); }
  Result<void> closeWrite(const base::Context& ctx) override { return s_->closeWrite(ctx); }
  void reset() override { s_->reset(); }
  mf::PeerId remotePeer() const override { return s_->remotePeer(); }
  std::string remoteAddress() const override { return s_->connection() ? addressKey(s_->connection()->remoteAddr) : ""; }

 private:
  std::shared_ptr<p2p::Stream> s_;
};

}  // namespace

std::unique_ptr<ByteStream> wrapStream(std::shared_ptr<p2p::Stream> s) { return std::make_unique<HostStream>(std::move(s)); }

Result<std::unique_ptr<ByteStream>> HostStreamOpener::open(const base::Context& ctx, const mf::PeerId& peer,
                                                           const std::string& protocol, bool allowLimited) {
  if (!allowLimited) {
    auto conns = host_->connsToPeer(peer);
    // Without any connection there is nothing to rule out yet, so newStream gets its try.
    bool direct = conns.empty();
    for (const auto& c : conns) direct = direct || !c->transient;
    if (!direct) return std::unexpected(ErrLimitedConnection);
  }
  auto s = host_->newStream(ctx, peer, {protocol});
  if (!s) return std::unexpected(s.error());
  // The check above saw only the connections of that moment, and the stream may still have landed
  // on a limited one.
  if (!allowLimited && (*s)->connection() && (*s)->connection()->transient) {
    (*s)->reset();
    return std::unexpected(ErrLimitedConnection);
  }
  return wrapStream(std::move(*s));
}

void serveOn(p2p::Host& host, const std::string& protocol, Server& server) {
  host.setStreamHandler(protocol, [&server](std::shared_ptr<p2p::Stream> s) -> p2p::Task<void> {
    std::shared_ptr<ByteStream> call = wrapStream(s);
    // Admission comes before the wait, so the ticket is already held while the stream is silent;
    // an early return destroys it.
    auto ticket = server.admit(call);
    if (!ticket) co_return;
    // The call's thread starts once its header begins to arrive.
    if (!co_await p2p::firstBytes(*s, server.firstBytesTimeout())) co_return;
    server.start(std::move(call), std::move(*ticket));
  });
}

}  // namespace p2prpc
