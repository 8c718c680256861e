/*
 * Plays a speed-test service whose routes read their settings at request time, so a test can
 * change them while the server runs. Each route first passes through enter, which counts the hit,
 * holds it back and may answer with a failure instead. Settings and counters share this class's
 * own mutex, separate from the one in FakeService. A scripted answer is given before routing, so
 * it adds no hit unless it passes through.
 */
#include "tests/fakes/speedtest/speedtest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace tolm::fakes {
namespace {

// The search restarts at the front after each replacement, so `with` must not contain `what`, or
// the loop would not end.
void replace(std::string& s, std::string_view what, const std::string& with) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
}

void replaceSelf(nlohmann::json& j, const std::string& self, const std::string& host) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    replace(s, "%SELF%", self);
    replace(s, "%HOST%", host);
    j = s;
  } else if (j.is_structured()) {
    for (auto& e : j) replaceSelf(e, self, host);
  }
}

// A loopback port that refuses connections: bound by `fd`, which never listens, so that nobody
// else (this fake's own listener included) can take the port while `fd` is open.
uint16_t refusingPort(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 1;
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back; if either
  // fails, the fallback 1 stays.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return port;
}

}  // namespace

// refusedFd_ must stay declared before refusedPort_: members initialise in declaration order, so
// its -1 is set first and refusingPort then overwrites it. The other way round, the -1 would wipe
// out the open descriptor.
FakeSpeedTest::FakeSpeedTest() : refusedPort_(refusingPort(refusedFd_)) {
  router().handle("GET", "/config", [this](http::ServerRequest&, http::ResponseWriter& w) {
    if (!enter("/config", w)) return;
    std::lock_guard lock(mu_);
    w.json(200, nlohmann::json{{"ip", user_.ip}, {"lat", user_.lat}, {"lon", user_.lon}, {"isp", user_.isp}}.dump());
  });
  router().handle("GET", "/servers", [this](http::ServerRequest&, http::ResponseWriter& w) {
    if (!enter("/servers", w)) return;
    nlohmann::json list;
    {
      std::lock_guard lock(mu_);
      // Refusing changes only the default list; one given to setServers is used as it stands.
      const std::string url = refuse_ ? "http://127.0.0.1:" + std::to_string(refusedPort_) + "/server" : "%SELF%";
      list = servers_ ? *servers_
                      : nlohmann::json::array({{{"id", "4242"},
                                                {"name", "Paris"},
                                                {"country", "France"},
                                                {"sponsor", "Fake Sponsor"},
                                                {"host", "%HOST%"},
                                                {"url", url},
                                                {"lat", "48.8584"},
                                                {"lon", "2.2945"}}});
    }
    replaceSelf(list, serverUrl(), "127.0.0.1:" + std::to_string(port()));
    w.json(200, list.dump());
  });
  router().handle("GET", "/server/latency", [this](http::ServerRequest&, http::ResponseWriter& w) {
    if (!enter("/server/latency", w)) return;
    w.send(200, "text/plain", "pong");
  });
  router().handle("GET", "/server/download", [this](http::ServerRequest& r, http::ResponseWriter& w) {
    if (!enter("/server/download", w)) return;
    size_t bytes = 0;
    const std::string q = r.rawQuery;
    const size_t at = q.find("size=");
    if (at != std::string::npos) {
      const char* begin = q.data() + at + 5;
      // Parsing stops at the first non-digit, so "size=1000&x=1" gives 1000. A missing, malformed
      // or overflowing number leaves 0, an empty body.
      std::from_chars(begin, q.data() + q.size(), bytes);
    }
    // Checked before the cap, so an oversized request gets 400 even when the cap would have
    // shortened it.
    if (bytes > (64u << 20)) return sendError(w, 400, "at most 64 MiB per request");
    {
      std::lock_guard lock(mu_);
      if (downloadCap_ != 0) bytes = std::min(bytes, downloadCap_);
    }
    w.send(200, "application/octet-stream", std::string(bytes, '\x5a'));
  });
  router().handle("POST", "/server/upload", [this](http::ServerRequest& r, http::ResponseWriter& w) {
    if (!enter("/server/upload", w)) return;
    {
      std::lock_guard lock(mu_);
      uploaded_ += r.body.size();
    }
    w.send(200, "text/plain", "ok");
  });
}

FakeSpeedTest::~FakeSpeedTest() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a handler about to wait cannot miss it. Waking the delayed
    // handlers comes before stop(), and the refused port is released last.
    stopping_ = true;
  }
  stopCv_.notify_all();
  stop();
  if (refusedFd_ >= 0) ::close(refusedFd_);
}

bool FakeSpeedTest::enter(const std::string& path, http::ResponseWriter& w) {
  std::unique_lock lock(mu_);
  // Counted before the delay and the failure check, so held back and failed requests are hits too.
  ++hits_[path];
  if (delay_.count() > 0 && path.starts_with(delayPrefix_)) {
    // The wait releases the mutex, so other requests and the setters carry on; a failure set
    // meanwhile applies to this request.
    stopCv_.wait_for(lock, delay_, [&] { return stopping_; });
  }
  if (failStatus_ != 0 && path.starts_with(failPrefix_)) {
    // Copied so that the answer can be written after unlocking.
    const int status = failStatus_;
    lock.unlock();
    sendError(w, status, "speed-test service failure");
    return false;
  }
  return true;
}

void FakeSpeedTest::setUser(FakeSpeedTestUser user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

void FakeSpeedTest::setServers(nlohmann::json servers) {
  std::lock_guard lock(mu_);
  servers_ = std::move(servers);
}

void FakeSpeedTest::failWith(std::string pathPrefix, int status) {
  std::lock_guard lock(mu_);
  // One prefix is kept, so a new call replaces the earlier one.
  failPrefix_ = std::move(pathPrefix);
  failStatus_ = status;
}

void FakeSpeedTest::capDownloads(size_t bytes) {
  std::lock_guard lock(mu_);
  downloadCap_ = bytes;
}

void FakeSpeedTest::refuseTestServer(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

void FakeSpeedTest::setDelay(std::string pathPrefix, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delayPrefix_ = std::move(pathPrefix);
  delay_ = delay;
}

std::string FakeSpeedTest::serverUrl() const { return baseUrl() + "server"; }

int FakeSpeedTest::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  // Looked up with find, so asking about a path never requested adds no entry.
  return it == hits_.end() ? 0 : it->second;
}

uint64_t FakeSpeedTest::uploadedBytes() const {
  std::lock_guard lock(mu_);
  return uploaded_;
}

}  // namespace tolm::fakes
