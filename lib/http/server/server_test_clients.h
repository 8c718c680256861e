// Clients of a test server, shared by the server's test files: a request through the HTTP
// client, and raw TCP exchanges for what a client library would hide (malformed requests, slow
// or departing clients, a chosen source address). Every socket has a receive timeout, so a
// server that never answers fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/client/client.h"

namespace http::testclients {

inline Response get(const std::string& url, std::string method = "GET", std::optional<std::string> body = {},
             CurlOptions opts = {}) {
  CurlDoer doer(opts);
  Request r{std::move(method), url, {}, std::move(body)};
  auto res = doer.Do(base::Context::background(), r);
  EXPECT_TRUE(res) << (res ? "" : res.error().text());
  return res ? *res : Response{};
}

// One request written raw over TCP (`send` whole, then the write side kept open); the answer read
// until the server closes or `until` appears.
inline std::string rawExchange(uint16_t port, const std::string& send) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, send.data(), send.size());
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// A connected TCP client of 127.0.0.1:port with a receive timeout.
inline int connectTcp(uint16_t port, int timeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What the server sends until it closes (or the receive timeout passes: then "<timeout>" ends it).
inline std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  if (n < 0) out += "<timeout>";
  return out;
}

// A TCP connection to the server from one loopback address (127.0.0.x).
inline int connectFrom(uint16_t port, const char* from, int timeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
}

}  // namespace http::testclients
