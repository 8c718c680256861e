// Byte buffers and the error values shared by every layer of the libp2p stack (no I/O here, so
// parsers that need only these stay free of Asio).
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/error.h"

namespace p2p {

using Bytes = std::vector<uint8_t>;
using base::Error;
using base::Result;

// Errors of the stack; compare with err.is(...).
inline const Error ErrEof = Error::sentinel("end of stream");
inline const Error ErrClosed = Error::sentinel("connection closed");
inline const Error ErrReset = Error::sentinel("stream reset");
inline const Error ErrTimeout = Error::sentinel("i/o timeout");
inline const Error ErrTooLarge = Error::sentinel("message too large");
inline const Error ErrProtocol = Error::sentinel("protocol violation");
inline const Error ErrProtocolNotSupported = Error::sentinel("protocol not supported");
inline const Error ErrLimit = Error::sentinel("resource limit exceeded");
inline const Error ErrHandshake = Error::sentinel("handshake failed");
inline const Error ErrCanceled = Error::sentinel("operation canceled");

}  // namespace p2p
