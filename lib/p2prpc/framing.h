// The RPC framing on a stream: every frame is one MessagePack value, written back to back.
//   client -> server: header {"Name": service, "Method": method}, then the argument;
//   server -> client: answer {"Service": {"Name", "Method"}, "Error": text, "ErrType": int},
//                     then the reply (also when the call failed).
// Empty fields of the answer are left out. Text fields are read from MessagePack str and bin.
// Reading is bounded: a frame longer than its cap fails with ErrFrameTooLarge as soon as its
// length is known, before the rest is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/msgpack/msgpack.h"
#include "lib/p2prpc/stream.h"

namespace p2prpc {

using Bytes = std::vector<uint8_t>;

inline const Error ErrFrameTooLarge = Error::sentinel("rpc: frame too large");
inline const Error ErrBadFrame = Error::sentinel("rpc: malformed frame");
inline const Error ErrUnexpectedEof = Error::sentinel("rpc: unexpected end of stream");

// Kinds of failure carried in the answer's "ErrType".
enum class ErrType : int64_t {
  NonRpc = 0,         // the method itself returned the error
  Server = 1,         // the server could not run the call (unknown service or method, bad input)
  Client = 2,         // the client could not make the call
  Authorization = 3,  // the caller may not call the method
};

struct Header {
  std::string service;
  std::string method;
};

struct Answer {
  Header service;
  std::string error;
  ErrType errType = ErrType::NonRpc;
};

Bytes encodeHeader(const Header& h);
Result<Header> decodeHeader(std::span<const uint8_t> frame);
Bytes encodeAnswer(const Answer& a);
Result<Answer> decodeAnswer(std::span<const uint8_t> frame);

// A text field written as MessagePack str or bin.
Result<std::string> readText(base::msgpack::Reader& r);

// Length of the first complete MessagePack value in `data`: nullopt when `data` ends before the
// value does; ErrFrameTooLarge once the value is known to exceed `maxSize`; ErrBadFrame for bytes
// that are no MessagePack or nest deeper than `maxDepth`.
Result<std::optional<size_t>> completeValueLength(std::span<const uint8_t> data, size_t maxSize, int maxDepth = 64);

// Reads frames from a stream, keeping bytes read past one frame for the next.
class FrameReader {
 public:
  explicit FrameReader(ByteStream& s) : s_(s) {}
  // The next frame, at most `maxSize` bytes. Fails with ErrUnexpectedEof when the stream ends
  // before the frame does.
  Result<Bytes> next(const base::Context& ctx, size_t maxSize);

 private:
  ByteStream& s_;
  Bytes buf_;
};

}  // namespace p2prpc
