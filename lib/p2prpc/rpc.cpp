/*
 * Carries one RPC per stream, from both sides. On the server, serve() passes a stream through
 * admit() to start(), which gives it a thread running serveNow(): read header and argument, find
 * and run the method, write the answer and then the reply. Client::call does the mirror image, and
 * both sides put the stream behind StallBounded so that they can give up on a silent peer. One
 * mutex guards the server's services and threads, and it is not held while a method runs. A worker
 * can't join itself, so it parks its thread handle for a later start() or close().
 */
#include "lib/p2prpc/rpc.h"

namespace p2prpc {

namespace msgpack = base::msgpack;

namespace {

// A stream whose every read must make progress within `stall` (each read gets its own deadline).
class StallBounded final : public ByteStream {
 public:
  StallBounded(ByteStream& s, std::chrono::milliseconds stall) : s_(s), stall_(stall) {}
  // Client::call switches the bound off (0) while it waits for the answer and on again for the
  // reply, so it may change between two reads.
  void setStall(std::chrono::milliseconds stall) { stall_ = stall; }
  Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (stall_.count() <= 0) return s_.read(ctx, buf);
    base::CancelScope step(ctx, stall_);
    return s_.read(step.ctx, buf);
  }
  Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) override {
    if (stall_.count() <= 0) return s_.write(ctx, data);
    // In steps, each of which the peer must take within the stall bound.
    constexpr size_t kStep = 64 * 1024;
    // One bound over the whole write would fail a large message to a slow peer that still makes
    // progress. 150000 bytes go as steps of 65536, 65536 and 18928, each with a fresh deadline.
    for (size_t at = 0; at < data.size(); at += kStep) {
      base::CancelScope step(ctx, stall_);
      if (auto w = s_.write(step.ctx, data.subspan(at, std::min(kStep, data.size() - at))); !w) return w;
    }
    return {};
  }
  Result<void> closeWrite(const base::Context& ctx) override { return s_.closeWrite(ctx); }
  void reset() override { s_.reset(); }
  mf::PeerId remotePeer() const override { return s_.remotePeer(); }
  std::string remoteAddress() const override { return s_.remoteAddress(); }

 private:
  // Not owned: the wrapped stream has to outlive this object.
  ByteStream& s_;
  std::chrono::milliseconds stall_;
};

}  // namespace

Result<void> Server::registerService(const std::string& service, std::map<std::string, Method> methods) {
  if (service.empty()) return base::fail("rpc: service name is empty");
  if (methods.empty()) return base::fail("rpc: service " + service + " has no methods");
  std::lock_guard lock(mu_);
  if (services_.contains(service)) return base::fail("rpc: service already defined: " + service);
  services_.emplace(service, std::move(methods));
  return {};
}

// Returns a copy of the method, so that it can run after the lock is dropped. When nothing is
// found, `answer` already holds the error to send.
std::optional<Method> Server::find(const Header& h, Answer& answer) const {
  std::lock_guard lock(mu_);
  auto s = services_.find(h.service);
  if (s == services_.end()) {
    answer.error = "rpc: can't find service " + h.service;
    answer.errType = ErrType::Server;
    return std::nullopt;
  }
  auto m = s->second.find(h.method);
  if (m == s->second.end()) {
    answer.error = "rpc: can't find method " + h.service + "." + h.method;
    answer.errType = ErrType::Server;
    return std::nullopt;
  }
  return m->second;
}

// The deadlines are nested: headerTimeout within readTimeout within callTimeout. Until the header
// is decoded there is no call to answer, so a failure just resets the stream; once the argument is
// in, failures travel back in the answer.
void Server::serveNow(ByteStream& s, const base::Context& parent, Admission::Ticket* ticket) {
  base::CancelScope call(parent, opts_.callTimeout);
  StallBounded bounded(s, opts_.stallTimeout);
  FrameReader reader(bounded);
  Header header;
  Bytes arg;
  {
    base::CancelScope reading(call.ctx, opts_.readTimeout);
    base::Result<Bytes> h = std::unexpected(ErrUnexpectedEof);
    if (opts_.headerTimeout.count() > 0) {
      base::CancelScope first(reading.ctx, opts_.headerTimeout);
      h = reader.next(first.ctx, opts_.maxHeaderSize);
    } else {
      h = reader.next(reading.ctx, opts_.maxHeaderSize);
    }
    if (!h) return s.reset();
    auto decoded = decodeHeader(*h);
    if (!decoded) return s.reset();
    header = std::move(*decoded);
    auto a = reader.next(reading.ctx, opts_.maxMessageSize);
    if (!a) {
      // An argument beyond the cap is answered, so that the caller learns why.
      if (a.error().is(ErrFrameTooLarge)) {
        Answer answer{header, "rpc: argument too large", ErrType::Server};
        auto bytes = encodeAnswer(answer);
        // 0xc0 is MessagePack nil: the client reads one value after the answer, so even a refused
        // call carries a reply.
        bytes.push_back(0xc0);
        (void)bounded.write(call.ctx, bytes);
        (void)bounded.closeWrite(call.ctx);
      }
      return s.reset();
    }
    arg = std::move(*a);
  }
  if (ticket) ticket->prove();
  // NonRpc stands for an error of the method itself; find() and the size check below change it to
  // Server for errors of the RPC layer.
  Answer answer{header, "", ErrType::NonRpc};
  msgpack::Writer reply;
  if (auto method = find(header, answer)) {
    CallInfo info{s.remotePeer(), header.service, header.method, s.remoteAddress()};
    auto res = (*method)(call.ctx, info, arg, reply);
    if (!res) {
      answer.error = res.error().text();
      // The client tells failure from success only by a non-empty error text, so a failure without
      // a text has to be given one.
      if (answer.error.empty()) answer.error = "rpc: call failed";
    }
  }
  if (reply.bytes().empty()) reply.nil();
  // The reply is measured once the method is done. One beyond the cap is replaced by nil, and its
  // error takes the place of any text the method returned.
  if (reply.bytes().size() > opts_.maxMessageSize) {
    answer.error = "rpc: reply too large";
    answer.errType = ErrType::Server;
    reply = msgpack::Writer();
    reply.nil();
  }
  Bytes out = encodeAnswer(answer);
  out.insert(out.end(), reply.bytes().begin(), reply.bytes().end());
  // The reply goes under the stall bound of the reads: a caller that stops taking it frees the call.
  if (!bounded.write(call.ctx, out)) return s.reset();
  (void)bounded.closeWrite(call.ctx);
}

void Server::serve(std::unique_ptr<ByteStream> s) {
  std::shared_ptr<ByteStream> stream(std::move(s));
  auto ticket = admit(stream);
  if (ticket) start(std::move(stream), std::move(*ticket));
}

std::optional<Admission::Ticket> Server::admit(const std::shared_ptr<ByteStream>& stream) {
  if (!admission_) return Admission::Ticket();
  const mf::PeerId peer = stream->remotePeer();
  const bool privileged = opts_.privileged && opts_.privileged(peer);
  // The callback may outlive the call, so it holds the stream weakly: it neither keeps a finished
  // stream alive nor touches a destroyed one.
  auto ticket = admission_->admit(peer, stream->remoteAddress(), privileged, [weak = std::weak_ptr<ByteStream>(stream)] {
    if (auto pushed = weak.lock()) pushed->reset();
  });
  if (!ticket) {
    stream->reset();
    return std::nullopt;
  }
  return ticket;
}

std::chrono::milliseconds Server::firstBytesTimeout() const {
  if (opts_.headerTimeout.count() > 0) return opts_.headerTimeout;
  return std::chrono::duration_cast<std::chrono::milliseconds>(opts_.readTimeout);
}

// The lock is held from the check of the count until the thread is in workers_. Two starts can't
// both take the last place, and a worker that finishes at once has to wait for mu_ before it looks
// up its own entry.
void Server::start(std::shared_ptr<ByteStream> stream, Admission::Ticket ticket) {
  std::lock_guard lock(mu_);
  reapFinished();
  if (closed_ || workers_.size() >= opts_.maxConcurrentCalls) {
    stream->reset();
    return;
  }
  uint64_t id = nextWorker_++;
  auto ctx = scope_.ctx;
  workers_.emplace(id, std::thread([this, id, ctx, stream, ticket = std::move(ticket)]() mutable {
    serveNow(*stream, ctx, admission_ ? &ticket : nullptr);
    // The ticket goes back before the worker leaves workers_, so once activeCalls() is 0 these
    // calls hold no admission either.
    ticket.release();
    std::lock_guard l(mu_);
    auto it = workers_.find(id);
    // The handle is moved out before the erase, because destroying a std::thread that is still
    // joinable ends the process.
    finished_.push_back(std::move(it->second));
    workers_.erase(it);
    idle_.notify_all();
  }));
}

// A worker puts its handle here in its last section under mu_, so whoever holds the lock can join
// it without a deadlock.
void Server::reapFinished() {
  for (auto& t : finished_) t.join();
  finished_.clear();
}

Admission::Counts Server::admissionCounts() const { return admission_ ? admission_->counts() : Admission::Counts{}; }

size_t Server::activeCalls() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

// closed_ is set first so that start() turns new streams away. The wait gives up mu_, which the
// workers need to retire, and lasts until each running method has returned: one that ignores its
// context delays it. A second call finds nothing left to do.
void Server::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  scope_.cancel();
  idle_.wait(lock, [&] { return workers_.empty(); });
  reapFinished();
}

Result<void> Client::call(const base::Context& ctx, const mf::PeerId& peer, const std::string& service,
                          const std::string& method, std::span<const uint8_t> arg, Bytes* reply,
                          CallOptions opts) const {
  if (arg.size() > opts_.maxMessageSize) return std::unexpected(Error::withCause("rpc: argument too large", ErrFrameTooLarge));
  // No MessagePack value has zero bytes, so the server would wait for an argument that never
  // comes.
  if (arg.empty()) return base::fail("rpc: empty argument");
  auto opened = [&] {
    if (opts.openTimeout.count() <= 0) return opener_->open(ctx, peer, protocol_, opts.allowLimited);
    base::CancelScope opening(ctx, opts.openTimeout);
    return opener_->open(opening.ctx, peer, protocol_, opts.allowLimited);
  }();
  if (!opened) return std::unexpected(opened.error());
  auto& raw = **opened;
  StallBounded s(raw, opts.stallTimeout);
  // The header and the argument go as two writes: the argument is not copied once more.
  Bytes head0 = encodeHeader({service, method});
  auto w = s.write(ctx, head0);
  if (w) w = s.write(ctx, arg);
  if (!w) {
    s.reset();
    return std::unexpected(w.error().wrap("rpc: sending call"));
  }
  FrameReader reader(s);
  base::Result<Bytes> head = std::unexpected(ErrUnexpectedEof);
  {
    // The answer's first bytes may take as long as the method runs: no stall bound on them.
    s.setStall(std::chrono::milliseconds(0));
    // The optional keeps the scope alive until the answer is read; without an answerTimeout the
    // caller's context is used as it is.
    std::optional<base::CancelScope> answer;
    if (opts.answerTimeout.count() > 0) answer.emplace(ctx, opts.answerTimeout);
    head = reader.next(answer ? answer->ctx : ctx, opts_.maxHeaderSize);
    s.setStall(opts.stallTimeout);
  }
  if (!head) {
    s.reset();
    return std::unexpected(head.error().wrap("rpc: reading answer"));
  }
  auto answer = decodeAnswer(*head);
  if (!answer) {
    s.reset();
    return std::unexpected(answer.error());
  }
  auto body = reader.next(ctx, opts_.maxMessageSize);
  if (!body) {
    s.reset();
    // An error the server has already reported says more than the broken reply after it, so it
    // wins.
    if (!answer->error.empty()) return std::unexpected(Error::withCause(answer->error, ErrRemote));
    return std::unexpected(body.error().wrap("rpc: reading reply"));
  }
  (void)s.closeWrite(ctx);
  // Handed over before the error check, because a failed method may still have written a reply.
  if (reply) *reply = std::move(*body);
  if (!answer->error.empty()) return std::unexpected(Error::withCause(answer->error, ErrRemote));
  return {};
}

}  // namespace p2prpc
