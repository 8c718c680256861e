// multistream-select 1.0: agreeing on the protocol of a connection or stream. Messages are a
// varint length, the text, and "\n". The initiator proposes protocols in order of preference
// (the header and its first proposal in one write); the responder echoes the one it takes or
// answers "na". Messages are bounded (kMaxMessage) so a peer cannot make us buffer more.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/conn.h"
#include "lib/libp2p/multistream/codec.h"

namespace p2p::multistream {

// Reads one message, byte by byte up to its end so nothing past it is consumed.
Task<Result<std::string>> readMessage(Conn& c);

// As initiator: proposes `protocols` in order until the responder takes one; returns it. Fails
// with ErrProtocolNotSupported when every proposal was refused.
Task<Result<std::string>> select(Conn& c, std::vector<std::string> protocols);

// As responder: answers proposals with the protocols `supported` takes; "ls" is answered with
// `listed`. Returns the protocol agreed on.
Task<Result<std::string>> handle(Conn& c, std::function<bool(const std::string&)> supported,
                                 std::vector<std::string> listed = {});

}  // namespace p2p::multistream
