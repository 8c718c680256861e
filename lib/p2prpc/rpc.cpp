#include "lib/p2prpc/rpc.h"

namespace p2prpc {

namespace msgpack = base::msgpack;

Result<void> Server::registerService(const std::string& service, std::map<std::string, Method> methods) {
  if (service.empty()) return base::fail("rpc: service name is empty");
  if (methods.empty()) return base::fail("rpc: service " + service + " has no methods");
  std::lock_guard lock(mu_);
  if (services_.contains(service)) return base::fail("rpc: service already defined: " + service);
  services_.emplace(service, std::move(methods));
  return {};
}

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

void Server::serveNow(ByteStream& s, const base::Context& parent) {
  base::CancelScope call(parent, opts_.callTimeout);
  FrameReader reader(s);
  Header header;
  Bytes arg;
  {
    base::CancelScope reading(call.ctx, opts_.readTimeout);
    auto h = reader.next(reading.ctx, opts_.maxHeaderSize);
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
        bytes.push_back(0xc0);
        (void)s.write(call.ctx, bytes);
        (void)s.closeWrite(call.ctx);
      }
      return s.reset();
    }
    arg = std::move(*a);
  }
  Answer answer{header, "", ErrType::NonRpc};
  msgpack::Writer reply;
  if (auto method = find(header, answer)) {
    CallInfo info{s.remotePeer(), header.service, header.method};
    auto res = (*method)(call.ctx, info, arg, reply);
    if (!res) {
      answer.error = res.error().text();
      if (answer.error.empty()) answer.error = "rpc: call failed";
    }
  }
  if (reply.bytes().empty()) reply.nil();
  if (reply.bytes().size() > opts_.maxMessageSize) {
    answer.error = "rpc: reply too large";
    answer.errType = ErrType::Server;
    reply = msgpack::Writer();
    reply.nil();
  }
  Bytes out = encodeAnswer(answer);
  out.insert(out.end(), reply.bytes().begin(), reply.bytes().end());
  if (!s.write(call.ctx, out)) return s.reset();
  (void)s.closeWrite(call.ctx);
}

void Server::serve(std::unique_ptr<ByteStream> s) {
  std::lock_guard lock(mu_);
  reapFinished();
  if (closed_ || workers_.size() >= opts_.maxConcurrentCalls) {
    s->reset();
    return;
  }
  uint64_t id = nextWorker_++;
  auto ctx = scope_.ctx;
  workers_.emplace(id, std::thread([this, id, ctx, stream = std::shared_ptr<ByteStream>(std::move(s))] {
    serveNow(*stream, ctx);
    std::lock_guard l(mu_);
    auto it = workers_.find(id);
    finished_.push_back(std::move(it->second));
    workers_.erase(it);
    idle_.notify_all();
  }));
}

void Server::reapFinished() {
  for (auto& t : finished_) t.join();
  finished_.clear();
}

size_t Server::activeCalls() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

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
  if (arg.empty()) return base::fail("rpc: empty argument");
  auto opened = opener_->open(ctx, peer, protocol_, opts.allowLimited);
  if (!opened) return std::unexpected(opened.error());
  auto& s = **opened;
  Bytes out = encodeHeader({service, method});
  out.insert(out.end(), arg.begin(), arg.end());
  if (auto w = s.write(ctx, out); !w) {
    s.reset();
    return std::unexpected(w.error().wrap("rpc: sending call"));
  }
  FrameReader reader(s);
  auto head = reader.next(ctx, opts_.maxHeaderSize);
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
    if (!answer->error.empty()) return std::unexpected(Error::withCause(answer->error, ErrRemote));
    return std::unexpected(body.error().wrap("rpc: reading reply"));
  }
  (void)s.closeWrite(ctx);
  if (reply) *reply = std::move(*body);
  if (!answer->error.empty()) return std::unexpected(Error::withCause(answer->error, ErrRemote));
  return {};
}

}  // namespace p2prpc
