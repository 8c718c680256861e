// Identify ("/ipfs/id/1.0.0") and identify-push ("/ipfs/id/push/1.0.0"). On every new connection
// the service asks the peer for its identify message (public key, listen addresses, protocols,
// the address it sees us at, versions, and a signed peer record) and records it in the peer
// store; it answers the peer's requests with ours, and pushes ours to every connected peer when
// our protocols or addresses change. Messages are one varint-length-prefixed protobuf of at most
// kMaxMessage bytes. Publishes EvtPeerIdentificationCompleted / EvtPeerIdentificationFailed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/libp2p/host/host.h"
#include "lib/libp2p/identify/message.h"

namespace p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
struct Options {
  std::string protocolVersion = "ipfs/0.1.0";
  std::string agentVersion = "tolm-agent";
};

class Service {
 public:
  // Installs the handlers and the connection hook on `host`. Close the host before destroying the
  // service: its coroutines run on the host's threads.
  Service(std::shared_ptr<Host> host, Options opts = {});
  ~Service();
  // Runs identify on `c` (the hook does this for every new connection).
  Task<Result<Message>> identifyConn(std::shared_ptr<Connection> c);
  // Our current message for `c`.
  Message ourMessage(const Connection* c) const;

 private:
  Task<void> handleRequest(std::shared_ptr<Stream> s);
  Task<void> handlePush(std::shared_ptr<Stream> s);
  void consume(const Connection& c, const Message& m, bool push);
  void pushAll();

  std::shared_ptr<Host> host_;
  Options opts_;
  std::jthread pusher_;
  std::shared_ptr<Subscription> sub_;
};

// Reads one length-prefixed message of at most `max` bytes.
Task<Result<Bytes>> readDelimited(Conn& c, size_t max);
Bytes delimited(const Bytes& msg);

}  // namespace p2p::identify
