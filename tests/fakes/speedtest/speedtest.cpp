#include "tests/fakes/speedtest/speedtest.h"

#include <charconv>

namespace tolm::fakes {
namespace {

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

}  // namespace

FakeSpeedTest::FakeSpeedTest() {
  router().handle("GET", "/user", [this](http::ServerRequest&, http::ResponseWriter& w) {
    count("/user");
    std::lock_guard lock(mu_);
    w.json(200, nlohmann::json{{"ip", user_.ip}, {"lat", user_.lat}, {"lon", user_.lon}, {"isp", user_.isp}}.dump());
  });
  router().handle("GET", "/servers", [this](http::ServerRequest&, http::ResponseWriter& w) {
    count("/servers");
    nlohmann::json list;
    {
      std::lock_guard lock(mu_);
      list = servers_ ? *servers_
                      : nlohmann::json::array({{{"url", "%SELF%"},
                                                {"lat", "48.8584"},
                                                {"lon", "2.2945"},
                                                {"name", "Paris"},
                                                {"country", "France"},
                                                {"sponsor", "Fake Sponsor"},
                                                {"id", "4242"},
                                                {"host", "%HOST%"}}});
    }
    replaceSelf(list, serverUrl(), "127.0.0.1:" + std::to_string(port()));
    w.json(200, list.dump());
  });
  router().handle("GET", "/server/latency", [this](http::ServerRequest&, http::ResponseWriter& w) {
    count("/server/latency");
    w.send(200, "text/plain", "pong");
  });
  router().handle("GET", "/server/download", [this](http::ServerRequest& r, http::ResponseWriter& w) {
    count("/server/download");
    size_t bytes = 0;
    const std::string q = r.rawQuery;
    const size_t at = q.find("bytes=");
    if (at != std::string::npos) {
      const char* begin = q.data() + at + 6;
      std::from_chars(begin, q.data() + q.size(), bytes);
    }
    if (bytes > (64u << 20)) return sendError(w, 400, "at most 64 MiB per request");
    w.send(200, "application/octet-stream", std::string(bytes, '\x5a'));
  });
  router().handle("POST", "/server/upload", [this](http::ServerRequest& r, http::ResponseWriter& w) {
    count("/server/upload");
    w.json(200, "{\"bytes\":" + std::to_string(r.body.size()) + "}");
  });
}

void FakeSpeedTest::setUser(FakeSpeedTestUser user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

void FakeSpeedTest::setServers(nlohmann::json servers) {
  std::lock_guard lock(mu_);
  servers_ = std::move(servers);
}

std::string FakeSpeedTest::serverUrl() const { return baseUrl() + "server"; }

int FakeSpeedTest::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void FakeSpeedTest::count(const std::string& path) {
  std::lock_guard lock(mu_);
  ++hits_[path];
}

}  // namespace tolm::fakes
