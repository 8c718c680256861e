/*
 * Measures the round-trip time to a peer by sending random bytes on a new stream and waiting for
 * the same bytes to come back, and answers such pings from others. Constructing a Service
 * registers the echo handler on the host. The blocking ping() drives pingAsync(), which opens the
 * stream and then runs the exchange on that stream's own executor.
 */
#include "lib/libp2p/ping/ping.h"

#include "lib/asio/run_on.h"
#include "lib/base/random.h"
#include "lib/libp2p/core/blocking.h"
#include "lib/libp2p/core/timeout.h"

namespace p2p::ping {

namespace {
std::vector<std::string> pingProtocol() { return {std::string(kProtocolId)}; }

// Answers any number of pings on one stream, until a read fails or times out or a write fails. The
// shared pointer is taken by value so that the coroutine keeps the stream alive.
Task<void> echo(std::shared_ptr<Stream> s) {
  uint8_t buf[kPingSize];
  for (;;) {
    // A stream on which no ping comes holds nothing for long.
    auto r = co_await withTimeout(readFull(*s, std::span<uint8_t>(buf)), kIdleTimeout, "ping");
    if (!r) {
      s->close();
      co_return;
    }
    auto w = co_await s->write(buf);
    if (!w) break;
  }
  co_await s->closeWrite();
}
Task<Result<std::chrono::nanoseconds>> roundTrip(std::shared_ptr<Stream> stream, std::shared_ptr<Host> host, mf::PeerId peer) {
  std::array<uint8_t, kPingSize> out, in;
  base::randomBytes(out);
  auto start = std::chrono::steady_clock::now();
  if (auto w = co_await stream->write(out); !w) co_return std::unexpected(w.error());
  if (auto r = co_await readFull(*stream, in); !r) co_return std::unexpected(r.error());
  // The clock is read before closeWrite() and the comparison, so neither adds to the measured
  // time.
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  co_await stream->closeWrite();
  // A wrong answer returns here, before recordLatency, so its time never reaches the peer store.
  if (in != out) co_return std::unexpected(Error::withCause("ping: wrong answer", ErrProtocol));
  host->peerStore().recordLatency(peer, rtt);
  co_return rtt;
}
}  // namespace

Service::Service(std::shared_ptr<Host> host) : host_(std::move(host)) {
  host_->setStreamHandler(std::string(kProtocolId), echo);
}

Task<Result<std::chrono::nanoseconds>> Service::pingAsync(mf::PeerId peer) {
  auto s = co_await host_->newStreamAsync(peer, pingProtocol());
  if (!s) co_return std::unexpected(s.error());
  auto stream = *s;
  co_return co_await asio_util::runOn(stream->executor(), roundTrip(stream, host_, peer));
}

Result<std::chrono::nanoseconds> Service::ping(const base::Context& ctx, const mf::PeerId& peer) {
  return runBlocking(ctx, asio::make_strand(host_->ioContext()), pingAsync(peer));
}

}  // namespace p2p::ping
