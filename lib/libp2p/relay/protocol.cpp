/*
 * Carries out the relay's, the client's and the target's part of the reservation and connect
 * exchanges. For a connect, handleHop admits the circuit, asks the target over a stop stream, and
 * tells the client OK only after the target has said OK; then it pumps bytes between the two
 * streams. connectVia and acceptStop are the two ends of that exchange and hand their stream on as
 * the connection. Each exchange is one request and one status message.
 */
#include "lib/libp2p/relay/protocol.h"

namespace p2p::relay {

namespace {

base::Error refused(Status s) { return base::Error::withCause(ErrRefused.text() + ": " + statusName(s), ErrRefused); }

HopMessage hopStatus(Status s) {
  HopMessage m;
  m.type = HopMessage::Type::Status;
  m.status = s;
  return m;
}

}  // namespace

void handleHop(const base::Context& ctx, RelayService& svc, const HopEnvironment& env, std::unique_ptr<BlockingStream> s,
               const HopPeer& from) {
  // The time limit ends with this lambda. Answers and the circuit itself run under ctx, so a long
  // circuit is not cut off by kRequestTimeout.
  auto raw = [&] {
    base::CancelScope request(ctx, kRequestTimeout);
    return readMessage(request.ctx, *s);
  }();
  if (!raw) {
    s->reset();
    return;
  }
  // Answers end with a half-close, so that the answer is read before the stream goes away.
  auto answer = [&](const HopMessage& m) {
    if (writeMessage(ctx, *s, encode(m))) (void)s->closeWrite(ctx);
  };
  auto msg = decodeHop(*raw);
  if (!msg) {
    answer(hopStatus(Status::MalformedMessage));
    return;
  }
  switch (msg->type) {
    case HopMessage::Type::Reserve: {
      // The service builds the whole answer, status included; without a selfAddrs callback it gets
      // an empty address list.
      answer(svc.reserve(from.id, from.remoteAddr, from.relayed, env.selfAddrs ? env.selfAddrs() : std::vector<mf::Multiaddr>{}));
      return;
    }
    case HopMessage::Type::Status: answer(hopStatus(Status::UnexpectedMessage)); return;
    case HopMessage::Type::Connect: break;
  }
  if (!msg->peer) {
    answer(hopStatus(Status::MalformedMessage));
    return;
  }
  const mf::PeerId target = msg->peer->id;
  // Admission comes before openStop, so a refused request never reaches the target. The result
  // stays in scope until the function returns, past relayCircuit, although only its error is read
  // below.
  auto slot = svc.admitCircuit(from.id, target, from.relayed);
  if (!slot) {
    answer(hopStatus(slot.error()));
    return;
  }
  const auto& limit = svc.resources().limit;
  // A missing callback becomes a failed result, so it is answered like a target that cannot be
  // reached.
  auto stop = env.openStop ? env.openStop(ctx, target) : base::Result<std::unique_ptr<BlockingStream>>(base::fail("no stop"));
  if (!stop) {
    answer(hopStatus(Status::ConnectionFailed));
    return;
  }
  StopMessage connect;
  connect.type = StopMessage::Type::Connect;
  // The target is told the id the caller supplied for this stream, not anything taken from the
  // request.
  connect.peer = PeerInfo{from.id, {}};
  connect.limit = limit;
  // Starts as an error, so a failed write, read or decode all end in the one check below.
  base::Result<StopMessage> reply = std::unexpected(base::Error("no answer"));
  if (writeMessage(ctx, **stop, encode(connect))) {
    auto r = readMessage(ctx, **stop);
    if (r) reply = decodeStop(*r);
  }
  // The client learns only CONNECTION_FAILED, whatever status the target gave.
  if (!reply || reply->type != StopMessage::Type::Status || reply->status != Status::Ok) {
    (*stop)->reset();
    answer(hopStatus(Status::ConnectionFailed));
    return;
  }
  HopMessage ok = hopStatus(Status::Ok);
  ok.limit = limit;
  // Written directly and not through `answer`, whose half-close would end the client's direction
  // before the circuit starts.
  if (!writeMessage(ctx, *s, encode(ok))) {
    (*stop)->reset();
    s->reset();
    return;
  }
  relayCircuit(ctx, *s, **stop, limit, svc.resources().bufferSize);
}

base::Result<ReservationResult> reserve(const base::Context& ctx, BlockingStream& s) {
  // A default HopMessage is a RESERVE request without further fields.
  if (auto w = writeMessage(ctx, s, encode(HopMessage{})); !w) return std::unexpected(w.error());
  auto raw = readMessage(ctx, s);
  if (!raw) return std::unexpected(raw.error());
  auto m = decodeHop(*raw);
  if (!m) return std::unexpected(m.error());
  if (m->type != HopMessage::Type::Status) return base::fail("relay answered a reservation with a request");
  // An absent status is unequal to Ok too, so it counts as a refusal and is reported as UNUSED.
  if (m->status != Status::Ok) return std::unexpected(refused(m->status.value_or(Status::Unused)));
  if (!m->reservation) return base::fail("relay accepted a reservation without giving it");
  return ReservationResult{std::move(*m->reservation), m->limit};
}

base::Result<RelayedStream> connectVia(const base::Context& ctx, std::unique_ptr<BlockingStream> hop,
                                       const mf::PeerId& target) {
  HopMessage connect;
  connect.type = HopMessage::Type::Connect;
  connect.peer = PeerInfo{target, {}};
  if (auto w = writeMessage(ctx, *hop, encode(connect)); !w) return std::unexpected(w.error());
  auto raw = readMessage(ctx, *hop);
  if (!raw) return std::unexpected(raw.error());
  auto m = decodeHop(*raw);
  if (!m) return std::unexpected(m.error());
  if (m->type != HopMessage::Type::Status) return base::fail("relay answered a connect with a request");
  if (m->status != Status::Ok) {
    hop->reset();
    return std::unexpected(refused(m->status.value_or(Status::Unused)));
  }
  // readMessage takes no byte beyond the status message, so whatever follows it is still in the
  // stream for the new owner.
  return RelayedStream{std::move(hop), target, m->limit};
}

base::Result<RelayedStream> acceptStop(const base::Context& ctx, std::unique_ptr<BlockingStream> stop,
                                       const std::function<bool(const mf::PeerId&)>& accept) {
  auto raw = [&] {
    base::CancelScope request(ctx, kRequestTimeout);
    return readMessage(request.ctx, *stop);
  }();
  if (!raw) return std::unexpected(raw.error());
  auto m = decodeStop(*raw);
  auto answer = [&](Status st) {
    StopMessage a;
    a.type = StopMessage::Type::Status;
    a.status = st;
    return writeMessage(ctx, *stop, encode(a));
  };
  // A refusal is written and the stream half-closed, so that the relay reads it.
  auto refuse = [&](Status st) {
    if (answer(st)) (void)stop->closeWrite(ctx);
  };
  if (!m) {
    refuse(Status::MalformedMessage);
    return std::unexpected(m.error());
  }
  if (m->type != StopMessage::Type::Connect || !m->peer) {
    // A wrong type is unexpected; a connect that names no peer is malformed.
    refuse(m->type != StopMessage::Type::Connect ? Status::UnexpectedMessage : Status::MalformedMessage);
    return base::fail("relay sent a stop message that is not a connect");
  }
  // With an empty `accept` every peer is taken.
  if (accept && !accept(m->peer->id)) {
    refuse(Status::ConnectionFailed);
    return base::fail("relayed connection from " + m->peer->id.toBase58() + " refused");
  }
  // No half-close after OK, because the same stream now becomes the connection.
  if (auto w = answer(Status::Ok); !w) return std::unexpected(w.error());
  return RelayedStream{std::move(stop), m->peer->id, m->limit};
}

}  // namespace p2p::relay
