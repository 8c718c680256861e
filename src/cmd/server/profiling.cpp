/*
 * Serves a small set of /proc/self files as plain-text pages over HTTP on the loopback address,
 * with an HTML index linking to them. Starting it builds a router, hands the router's handler to a
 * new server, binds the port and then moves both objects into process-wide vectors so they outlive
 * the call. The vectors are changed only under their mutex.
 */
#include "src/cmd/server/profiling.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/base/log.h"
#include "lib/http/server/server.h"

namespace tolm::cmd {
namespace {

std::string readProc(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // /proc/self/cmdline separates its arguments with NUL bytes; as spaces they read as one command
  // line.
  for (auto& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The pages: what the kernel knows about this process.
void addPages(http::Router& router) {
  struct Page {
    const char* name;
    const char* source;
  };
  // Static, so the index handler can use the table without capturing it and long after addPages
  // has returned.
  static const Page pages[] = {{"status", "/proc/self/status"},
                               {"cmdline", "/proc/self/cmdline"},
                               {"limits", "/proc/self/limits"},
                               {"io", "/proc/self/io"},
                               {"maps", "/proc/self/maps"}};
  router.handle("GET", "/debug/pprof/", [](http::ServerRequest&, http::ResponseWriter& w) {
    std::string index = "<html><body><p>/debug/pprof/</p><ul>\n";
    for (const auto& p : pages) index += std::string("<li><a href=\"") + p.name + "\">" + p.name + "</a></li>\n";
    index += "</ul></body></html>\n";
    w.send(200, "text/html; charset=utf-8", index);
  });
  for (const auto& p : pages) {
    router.handle("GET", std::string("/debug/pprof/") + p.name, [source = p.source](http::ServerRequest&, http::ResponseWriter& w) {
      // The file is read anew for each request, so the page shows the current state of the
      // process.
      w.send(200, "text/plain; charset=utf-8", readProc(source));
    });
  }
}

std::mutex serversMutex;
std::vector<std::unique_ptr<http::Server>> servers;  // guarded by serversMutex; serve until exit
std::vector<std::unique_ptr<http::Router>> routers;  // guarded by serversMutex

}  // namespace

base::Result<uint16_t> startProfilingServer(uint16_t port) {
  auto& log = base::logger("agent:cmd");
  auto router = std::make_unique<http::Router>();
  addPages(*router);
  auto server = std::make_unique<http::Server>(router->handler());
  auto bound = server->listenTcp("127.0.0.1", port);
  // On failure nothing has been stored yet, so the server and its router are released on return.
  if (!bound) {
    log.error("profiling serve cannot start (maybe duplicate)", bound.error());
    return std::unexpected(bound.error());
  }
  log.infof("Starting profiling [OK]");
  std::lock_guard lock(serversMutex);
  // Both are kept because the server goes on using the router's handler after this function
  // returns.
  routers.push_back(std::move(router));
  servers.push_back(std::move(server));
  return *bound;
}

}  // namespace tolm::cmd
