/*
 * Sets up the shared client record, builds requests and sends them. Options run once, in
 * initClient; afterwards newRequest makes a request from the server URL, and send passes it
 * through the editors to the client's sender. newRequest's result goes into send unopened, so a
 * build error surfaces there.
 */
#include "lib/openapi/client/client.h"

namespace openapi {

ClientOption WithHTTPClient(std::shared_ptr<http::HttpRequestDoer> doer) {
  return [doer = std::move(doer)](ClientCore& c) -> base::Result<void> {
    // Copied, not moved, so that one option can be applied to several clients.
    c.client = doer;
    return base::ok();
  };
}

ClientOption WithRequestEditorFn(http::RequestEditorFn editor) {
  return [editor = std::move(editor)](ClientCore& c) -> base::Result<void> {
    c.requestEditors.push_back(editor);
    return base::ok();
  };
}

base::Result<void> initClient(ClientCore& core, std::string server, const std::vector<ClientOption>& options) {
  core.server = std::move(server);
  for (const auto& option : options) {
    if (!option) continue;
    auto r = option(core);
    if (!r) return r;
  }
  // Runs after the options, so a server set by an option gets its slash as well. An empty server
  // becomes "/".
  if (core.server.empty() || core.server.back() != '/') core.server.push_back('/');
  // Also covers an option that set a null sender.
  if (!core.client) core.client = http::defaultDoer();
  return base::ok();
}

base::Result<http::Request> newRequest(std::string_view server, std::string_view method, std::string_view path,
                                       const Query* query, std::optional<std::string_view> contentType,
                                       std::optional<std::string> body) {
  std::string encodedQuery = query ? query->encode() : std::string();
  // The dot makes the path relative: "/pets" becomes "./pets", which under a base path of "/v1/"
  // gives "/v1/pets", where "/pets" would replace the base path.
  auto url = resolveReference(server, "." + std::string(path), encodedQuery);
  if (!url) return std::unexpected(url.error());
  http::Request r;
  r.method = std::string(method);
  r.url = std::move(*url);
  r.body = std::move(body);
  if (contentType) r.header.add("Content-Type", std::string(*contentType));
  return r;
}

base::Result<http::Response> send(const ClientCore& core, const base::Context& ctx,
                                  base::Result<http::Request> request,
                                  const std::vector<http::RequestEditorFn>& editors) {
  if (!request) return std::unexpected(request.error());
  // Editors change the request in place, so the call's own editors see, and can override, what the
  // client's editors set.
  if (auto r = http::applyEditors(ctx, *request, core.requestEditors); !r) return std::unexpected(r.error());
  if (auto r = http::applyEditors(ctx, *request, editors); !r) return std::unexpected(r.error());
  return core.client->Do(ctx, *request);
}

bool isJsonAnswer(const http::Response& response) {
  const std::string* ct = response.header.get("Content-Type");
  // A substring test, so "application/problem+json" counts too; a missing header gives false.
  return ct && ct->find("json") != std::string::npos;
}

}  // namespace openapi
