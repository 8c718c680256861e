/*
 * Frames a handler's answer as HTTP/1.1 and pushes bytes onto a socket within a time limit. Until
 * the headers go out, write() only gathers the body; flush() then settles on the handler's own
 * Content-Length or on chunks, and later writes go straight to `send_`. finish() completes either
 * path: an unflushed answer takes its length from the buffer, a chunked one gets its last chunk. A
 * failed send of headers or body sets `failed_`, after which write, flush and finish all report
 * failure.
 */
#include "lib/http/server/connection_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace http::detail {

// The deadline is fixed once from the full size: with the default limits 1 MiB gets 10 s plus
// 1048576 * 1000 / 32768 ms = 32 s, so 42 s in all. It is checked only when the socket takes no
// more bytes.
bool writeAllFd(int fd, std::string_view data, const WriteLimits& limits) {
  const auto end = std::chrono::steady_clock::now() + limits.timeFor(data.size());
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE; MSG_DONTWAIT
    // leaves the waiting to the poll below, where the limits apply.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        ready = ::poll(&p, 1, int(std::min(left, limits.idle).count()));
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string closingAnswer(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

base::Result<void> ConnectionWriter::write(std::string_view data) {
  if (failed_) return base::fail("connection closed");
  if (status_ == 0) status_ = 200;
  if (!headerSent_) {
    buffer_.append(data);
    return base::ok();
  }
  // Empty data must not become a chunk, since a chunk of size 0 ends the body. For HEAD and
  // bodiless statuses the data is dropped and success reported.
  if (data.empty() || head_ || !bodyAllowed()) return base::ok();
  bool ok;
  if (chunked_) {
    char size[32];
    // The size line is in hex: 26 bytes go out as "1a", CRLF, the data, CRLF.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string frame(size, n);
    frame.append(data);
    frame.append("\r\n");
    ok = send_(frame);
  } else {
    ok = send_(data);
  }
  if (!ok) failed_ = true;
  return ok ? base::ok() : base::fail("connection closed");
}

base::Result<void> ConnectionWriter::flush() {
  if (failed_) return base::fail("connection closed");
  if (headerSent_) return base::ok();
  if (status_ == 0) status_ = 200;
  bool explicitLength = header_.has("Content-Length");
  chunked_ = !explicitLength && bodyAllowed();
  if (chunked_) header_.set("Transfer-Encoding", "chunked");
  if (!sendHeader()) return base::fail("connection closed");
  // sendHeader has set `headerSent_` by now, so this write() sends the gathered bytes instead of
  // buffering them again.
  std::string pending = std::move(buffer_);
  buffer_.clear();
  return write(pending);
}

bool ConnectionWriter::finish() {
  if (failed_) return false;
  if (status_ == 0) status_ = 200;
  if (!headerSent_) {
    if (bodyAllowed()) {
      // Overrides a length the handler set with the size really buffered. A HEAD answer keeps this
      // header although its body is withheld.
      header_.set("Content-Length", std::to_string(buffer_.size()));
    } else {
      header_.del("Content-Length");
    }
    // Header and body in one write: a second small write would wait for the peer's ACK.
    const std::string_view body = !head_ && bodyAllowed() ? std::string_view(buffer_) : std::string_view();
    if (deferred_) {
      deferred_->append(headText());
      deferred_->append(body);
      headerSent_ = true;
      return true;
    }
    return sendHeader(body);
  }
  if (chunked_ && !head_) return send_("0\r\n\r\n");
  return true;
}

std::string ConnectionWriter::headText() const {
  std::string text = statusText(status_).empty() ? std::string("status code ") + std::to_string(status_)
                                                   : std::string(statusText(status_));
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + text + "\r\n";
  for (const auto& [name, value] : header_.entries()) {
    if (!validHeaderName(name) || !validHeaderValue(value)) continue;  // never split a header
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  return out;
}

bool ConnectionWriter::sendHeader(std::string_view body) {
  std::string out = headText();
  out.append(body);
  headerSent_ = true;
  if (!send_(out)) {
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace http::detail
