/*
 * Splits the raw target first and decodes the pieces afterwards, so an escaped separator does not
 * act as one. fillRequest stores the path both raw and decoded but leaves the query raw;
 * queryPairs decodes it anew on each call, and query searches that result. Path parameters are
 * only looked up here: the Router fills them once it has chosen a route.
 */
#include "lib/http/server/percent.h"
#include "lib/http/server/server_impl.h"

// The request as handlers see it: built from the parsed line and headers, its path and query
// decoded.
namespace http {

namespace detail {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside s, so a cut-off escape such as "%4" at the end is copied
    // unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash. The output is not scanned again, so "%2541"
        // becomes "%41" and not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace detail

using detail::percentDecode;

// ---- ServerRequest ----

std::string ServerRequest::param(std::string_view name) const {
  auto it = pathParams.find(std::string(name));
  return it == pathParams.end() ? std::string() : it->second;
}

// "a=1&&b&c=x=y" gives (a, 1), (b, "") and (c, x=y): empty parts are skipped and the first "="
// splits.
std::vector<std::pair<std::string, std::string>> ServerRequest::queryPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string name = percentDecode(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
      out.emplace_back(std::move(name), std::move(value));
    }
    // Without this break, npos + 1 would wrap to 0, remove nothing and loop forever.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> ServerRequest::query(std::string_view name) const {
  for (auto& [n, v] : queryPairs()) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void ResponseWriter::send(int status, std::string_view contentType, std::string_view body) {
  header().set("Content-Type", std::string(contentType));
  writeHeader(status);
  (void)write(body);
}

// Expects a fresh req: headers are appended, and rawQuery is left as it was when the target has no
// "?".
void Server::Impl::fillRequest(ServerRequest& req, const bhttp::request<bhttp::string_body>& msg,
                               const std::string& remote, const std::string& listener) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  req.path = percentDecode(req.rawPath, false);
  for (const auto& f : msg) {
    req.rawHeaders.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.header.add(f.name_string(), std::string(f.value()));
  }
  req.remoteAddress = remote;
  req.listener = listener;
}

}  // namespace http
