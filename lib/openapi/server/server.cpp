/*
 * Runs route handlers, binds request parameters for them and answers their refusals. Registration
 * wraps each handler so that every request gets its own RouteContext; the binders take raw text
 * from that context and decode it, and the conversions turn text into integers or booleans.
 * Failures travel back as return values: path and query binding give only a reason, header binding
 * a finished 400. A refusal that leaves the handler is written as the answer unless one has
 * already begun. The sole state kept between calls is the parsed query inside the context.
 */
#include "lib/openapi/server/server.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "lib/base/json/writer.h"

namespace openapi::server {
namespace {

// Returns -1 for a character that is no hex digit, which callers must test before combining two
// digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient query decoding: "+" is a space, a malformed escape stays as written.
std::string queryUnescapeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "100%" and "%4" fall through and are copied
    // literally. With "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Gives at least one piece, even for empty input, and keeps empty pieces: "a//b" yields "a", ""
// and "b", so positions stay comparable between two paths. The pieces are views into `s` and must
// not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

void writeHttpError(const http::ServerRequest& request, http::ResponseWriter& writer, const HttpError& error) {
  // An internal error loses both its own status and its message here, so that its text does not
  // reach the client.
  const int status = error.internal ? 500 : error.status;
  if (request.method == "HEAD") {
    // Headers have to be set before `writeHeader` sends them off with the status.
    writer.header().set("Content-Length", "0");
    writer.writeHeader(status);
    return;
  }
  base::json::Writer w;
  w.beginObject().key("message").value(error.internal ? std::string_view("Internal Server Error")
                                                      : std::string_view(error.message));
  w.endObject();
  std::string body = w.str();
  body.push_back('\n');
  writer.send(status, "application/json; charset=UTF-8", body);
}

// Pairs pattern and path segments by position: "/files/:mid" against "/files/a%2Fb" gives "a%2Fb"
// for mid. Splitting the path before decoding is what keeps the escaped slash inside its segment.
std::optional<std::string> RouteContext::rawPathParam(std::string_view name) const {
  if (request_.route.empty()) return std::nullopt;
  std::string_view pattern = request_.route;
  std::string_view path = request_.rawPath;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto ps = split(pattern, '/');
  const auto ss = split(path, '/');
  for (size_t i = 0; i < ps.size() && i < ss.size(); ++i) {
    // The length test comes first, so `front()` is never called on an empty segment.
    if (ps[i].size() == name.size() + 1 && ps[i].front() == ':' && ps[i].substr(1) == name) {
      return std::string(ss[i]);
    }
  }
  return std::nullopt;
}

// The returned reference points into the cached query, or to a shared empty list when the name is
// absent. It stays valid as long as the context, because the cache is filled once and not changed
// afterwards.
const std::vector<std::string>& RouteContext::queryValues(std::string_view name) {
  if (!query_) {
    query_.emplace();
    std::string_view q = request_.rawQuery;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view part = q.substr(0, amp);
      if (!part.empty()) {
        size_t eq = part.find('=');
        std::string key = queryUnescapeLenient(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : queryUnescapeLenient(part.substr(eq + 1));
        // Names are compared after decoding, so "%61=1&a=2" yields one entry "a" with the values
        // "1" and "2". A part without "=" counts as present with an empty value.
        auto it = std::find_if(query_->begin(), query_->end(), [&](const auto& e) { return e.first == key; });
        if (it == query_->end()) query_->emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
        else it->second.push_back(std::move(value));
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  static const std::vector<std::string> kNone;
  for (const auto& [k, v] : *query_) {
    if (k == name) return v;
  }
  return kNone;
}

// The wrapper owns the handler, while the context lives on the stack of one call; a handler must
// not keep a reference to it after returning.
void HttpRouterRegistrar::add(std::string_view method, std::string pattern, RouteHandler handler) {
  router_.handle(std::string(method), pattern,
                 [handler = std::move(handler)](http::ServerRequest& request, http::ResponseWriter& writer) {
                   RouteContext ctx(request, writer);
                   HandlerResult result = handler(ctx);
                   // Once the header is out, the status can no longer change, so a late refusal is
                   // dropped instead of being appended to a started answer.
                   if (!result && !writer.headerSent()) writeHttpError(request, writer, result.error());
                 });
}

// Strict where query decoding is lenient: a single bad or cut-off escape rejects the whole
// segment, and "+" is left alone.
std::optional<std::string> unescapePathSegment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexDigit(raw[i + 1]);
    int lo = hexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::expected<std::string, std::string> bindPathParameter(const RouteContext& ctx, std::string_view name) {
  std::optional<std::string> raw = ctx.rawPathParam(name);
  // Emptiness is judged on the raw text; a segment of "%20" passes and decodes to one space.
  if (!raw || raw->empty()) return std::unexpected("parameter '" + std::string(name) + "' is empty, can't bind its value");
  std::optional<std::string> decoded = unescapePathSegment(*raw);
  if (!decoded) {
    return std::unexpected("error unescaping path parameter '" + std::string(name) + "': invalid URL escape");
  }
  return std::move(*decoded);
}

std::expected<std::optional<std::string>, std::string> bindQueryValue(RouteContext& ctx, std::string_view name,
                                                                      bool required) {
  const auto& values = ctx.queryValues(name);
  // Only a missing name counts as absent. "q=" or a bare "q" has one empty value, which satisfies
  // `required` and is returned as an empty string.
  if (values.empty()) {
    if (required) return std::unexpected("query parameter '" + std::string(name) + "' is required");
    return std::optional<std::string>();
  }
  if (values.size() > 1) {
    return std::unexpected("multiple values for single value parameter '" + std::string(name) + "'");
  }
  return std::optional<std::string>(values.front());
}

std::expected<std::optional<std::string>, HttpError> bindHeaderValue(const RouteContext& ctx, std::string_view name,
                                                                     bool required) {
  std::vector<std::string> values = ctx.request().header.values(name);
  const std::string n(name);
  if (values.empty()) {
    if (required) return std::unexpected(httpError(400, "Header parameter " + n + " is required, but not found"));
    return std::optional<std::string>();
  }
  // Counts the values as the header container lists them; a comma inside a value is not split
  // here.
  if (values.size() != 1) {
    return std::unexpected(httpError(400, "Expected one value for " + n + ", got " + std::to_string(values.size())));
  }
  if (values.front().empty()) {
    return std::unexpected(
        httpError(400, "Invalid format for parameter " + n + ": parameter '" + n + "' is empty, can't bind its value"));
  }
  return std::optional<std::string>(std::move(values.front()));
}

// Collects the digits in an unsigned magnitude and applies the sign last, because the negative
// range reaches one further than the positive.
std::expected<int64_t, std::string> convertInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("error binding string parameter: invalid integer syntax");
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("error binding string parameter: invalid integer syntax");
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The division
    // rearranges magnitude * 10 + d <= max so that no step can overflow.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::unexpected("error binding string parameter: integer out of the 64-bit range");
    }
    magnitude = magnitude * 10 + d;
  }
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  if (magnitude > limit) return std::unexpected("error binding string parameter: integer out of the 64-bit range");
  // The magnitude 9223372036854775808 does not fit in int64_t, so it cannot be cast and negated
  // like the others; the minimum is returned directly.
  if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
  return int64_t(magnitude);
}

// Accepts exactly these spellings; mixed forms such as "tRUE", surrounding spaces and empty text
// are errors.
std::expected<bool, std::string> convertBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected("error binding string parameter: invalid boolean syntax");
}

}  // namespace openapi::server
