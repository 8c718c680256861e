// Writing answers on a connection's socket from a worker: the blocking write of a whole buffer,
// the short fixed answers after which a connection closes, and the ResponseWriter that frames a
// handler's answer (buffered with a Content-Length, or chunked once the handler flushes).
//
// Threads: a ConnectionWriter belongs to the one worker running the request; it is not shared.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/http/server/server.h"

namespace http::detail {

// How long a write of answer bytes may take: no more than `idle` without a byte moving, and the
// whole write no more than `base` plus its length at `minBytesPerSecond`. A client that does not
// read its answers is thereby let go, whatever it asked for.
struct WriteLimits {
  std::chrono::milliseconds idle{60'000};
  std::chrono::milliseconds base{10'000};
  size_t minBytesPerSecond = 32u << 10;
  // The time a write of `bytes` may take in all.
  std::chrono::milliseconds timeFor(size_t bytes) const {
    return base + std::chrono::milliseconds(uint64_t(bytes) * 1000 / std::max<size_t>(1, minBytesPerSecond));
  }
};

// Writes all of `data` on a connected socket, blocking the caller (a worker) until it is sent,
// the peer is gone, or the write passed its limits. Each call hands the kernel all that is left:
// asio::write cuts every call to 64 KiB, which cost a large answer a third of its speed.
bool writeAllFd(int fd, std::string_view data, const WriteLimits& limits);

template <typename Socket>
bool writeAll(Socket& sock, std::string_view data, const WriteLimits& limits) {
  return writeAllFd(sock.native_handle(), data, limits);
}

// A short fixed answer after which the connection closes.
std::string closingAnswer(int status, std::string_view text);

// The writer of one answer. An answer that is complete when the handler returns (no `flush()`)
// goes into the string given to `deferTo`, for the connection's coroutine to send without holding
// a worker; a flushed (streamed) answer is written synchronously through `send` from the worker.
// `send` writes bytes on the connection and returns false when the peer is gone; `head` (a HEAD
// request) sends the headers of the answer without its body.
class ConnectionWriter : public ResponseWriter {
 public:
  using Send = std::function<bool(std::string_view)>;
  ConnectionWriter(Send send, bool head) : send_(std::move(send)), head_(head) {}
  // Where `finish` puts an answer that was never flushed, instead of sending it.
  void deferTo(std::string* out) { deferred_ = out; }

  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<void> write(std::string_view data) override;
  base::Result<void> flush() override;
  bool headerSent() const override { return headerSent_; }
  int status() const override { return status_ == 0 ? 200 : status_; }

  // Completes the answer after the handler returned; false when the connection must close.
  bool finish();
  bool closeRequested() const { return header_.value("Connection") == "close"; }
  // True once anything was asked of the writer: a status, a header sent or a byte written.
  bool answered() const { return status_ != 0 || headerSent_ || !buffer_.empty(); }

 private:
  bool bodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }
  // The status line and headers of the answer.
  std::string headText() const;
  bool sendHeader(std::string_view body = {});

  Send send_;
  bool head_;
  Headers header_;
  int status_ = 0;
  std::string buffer_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string* deferred_ = nullptr;
};

}  // namespace http::detail
