#include "src/p2p/upload/receiver.h"

#include "lib/base/log.h"
#include "lib/p2prpc/host/host.h"
#include "src/p2p/upload/stream.h"

namespace tolm::p2p::upload {
namespace {

base::Logger& log() {
  static base::Logger& l = base::logger("agent:p2p");
  return l;
}

uint32_t le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

}  // namespace

void sendFeedBack(const base::Context& ctx, p2prpc::ByteStream& stream, const std::string& cid, const base::Result<void>& intake) {
  const std::string peer = stream.remotePeer().toBase58();
  log().debugf("Sending feedback for CID %s to peer %s", cid, peer);
  (void)stream.write(ctx, encodeAck(cid, intake.has_value()));
  log().debugf("FeedBack Send for CID %s to peer %s", cid, peer);
}

void handleStream(const base::Context& ctx, p2prpc::ByteStream& stream, const BlockSinks& sinks) {
  BufferedReader reader(stream);
  const std::string peer = stream.remotePeer().toBase58();
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t word[4];
    if (auto c = reader.readFull(ctx, word); !c) {
      log().error("Error while reading from the stream ", c.error());
      (void)stream.closeWrite(ctx);
      return;
    }
    const uint32_t command = le32(word);
    if (command != kPinCommand && command != kProxyCommand) {
      log().debugf("Unkownn cmd %d", command);
      continue;
    }
    if (auto l = reader.readFull(ctx, word); !l) {
      log().error("Error while reading lenv from the stream ", l.error());
      continue;
    }
    const uint32_t length = le32(word);
    if (length > kMaxFrameLength) {
      log().errorf("Frame of %d bytes from peer %s is larger than %d bytes, closing the stream", length, peer, kMaxFrameLength);
      stream.reset();
      return;
    }
    // Keep the buffer of a stream of shards; let a rare large one go.
    if (payload.capacity() > (8u << 20)) payload = std::vector<uint8_t>();
    payload.clear();
    if (auto p = reader.readAppend(ctx, payload, length); !p) {
      log().error("Error while reading lenv from the stream ", payload.size(), " ", p.error());
      continue;
    }
    if (command == kPinCommand) {
      auto args = decodePinArgs(payload);
      if (!args) {
        log().error("Error while decodePinArgs from the stream ", args.error());
        continue;
      }
      log().debugf("Got from %s cmd=%d len=%d cid=%s ", peer, command, length, args->CidDesc.Cid);
      sendFeedBack(ctx, stream, args->CidDesc.Cid, sinks.pin(*args));
    } else {
      auto args = decodeProxyArgs(payload);
      if (!args) {
        log().error("Error while decodeProxyArgs from the stream  ", args.error());
        continue;
      }
      sendFeedBack(ctx, stream, args->Req.CidDesc.Cid, sinks.proxy(*args));
    }
  }
}

void UploadReceiver::handleIncompingUploadStream(std::shared_ptr<::p2p::Stream> stream) {
  log().debugf("Got new stream from %s %s %s", stream->remotePeer().toBase58(), stream->connection() ? stream->connection()->id : 0,
               stream->protocol());
  serve(p2prpc::wrapStream(std::move(stream)));
}

void UploadReceiver::serve(std::unique_ptr<p2prpc::ByteStream> stream) {
  std::shared_ptr<p2prpc::ByteStream> s(std::move(stream));
  const bool started = readers_->spawn([this, s](const base::Context& ctx) {
    // Reset the stream when the receiver stops, so a reader blocked in a read ends.
    auto stop = ctx.onDone([s] { s->reset(); });
    handleStream(ctx, *s, sinks_);
  });
  if (!started) s->reset();
}

void UploadReceiver::registerOn(::p2p::Host& host) {
  host.setStreamHandler(std::string(kUploadProtocol), [this](std::shared_ptr<::p2p::Stream> s) -> ::p2p::Task<void> {
    handleIncompingUploadStream(std::move(s));
    co_return;
  });
}

void UploadReceiver::close() {
  readers_->cancel();
  readers_->join();
}

}  // namespace tolm::p2p::upload
