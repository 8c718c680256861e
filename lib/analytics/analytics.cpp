/*
 * Sends events and user updates to an analytics service as JSON over HTTP POST. Track and
 * UpdateUser each build an array holding one object, then hand the text to post, which adds the
 * endpoint to the base URL and turns the service's answer into success or an error. The
 * constructor prepares the options that post relies on: a base URL without a trailing slash and a
 * doer to send with. A body that cannot be written is returned as an error before any request is
 * made.
 */
#include "lib/analytics/analytics.h"

#include "lib/base/format.h"
#include "lib/base/json/writer.h"

namespace analytics {
namespace {

void writeValue(base::json::Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Strings are passed as a view; the other alternatives go to the writer's overload for
        // their own type.
        if constexpr (std::is_same_v<T, std::string>) {
          w.value(std::string_view(x));
        } else {
          w.value(x);
        }
      },
      v);
}

void writeProperties(base::json::Writer& w, const Properties& properties) {
  w.beginObject();
  for (const auto& [k, v] : properties) {
    w.key(k);
    writeValue(w, v);
  }
  w.endObject();
}

}  // namespace

std::string propertiesJson(const Properties& properties) {
  base::json::Writer w;
  writeProperties(w, properties);
  auto text = w.finish();
  // A writing error is not reported: the caller gets an empty object, the same text as for no
  // properties.
  return text ? *text : std::string("{}");
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  while (!options_.baseUrl.empty() && options_.baseUrl.back() == '/') options_.baseUrl.pop_back();
  // post calls the doer without checking it, so a default must be in place from here on.
  if (!options_.doer) options_.doer = http::defaultDoer();
}

base::Result<void> Client::Track(const base::Context& ctx, std::string_view distinctId, std::string_view event,
                                 const Properties& properties) const {
  Properties all = properties;
  // Set after the copy, so these two replace any properties the caller passed under the same
  // names.
  all["token"] = options_.token;
  all["distinct_id"] = std::string(distinctId);
  base::json::Writer w;
  w.beginArray().beginObject().key("event").value(event).key("properties");
  writeProperties(w, all);
  w.endObject().endArray();
  auto body = w.finish();
  if (!body) return std::unexpected(body.error());
  return post(ctx, "/track", std::move(*body));
}

base::Result<void> Client::UpdateUser(const base::Context& ctx, std::string_view distinctId, std::string_view operation,
                                      const Properties& properties) const {
  base::json::Writer w;
  w.beginArray().beginObject().key("$token").value(options_.token).key("$distinct_id").value(distinctId);
  // The operation becomes a key beside $token, with the properties as its object: "$set" gives
  // {"$token":…,"$distinct_id":…,"$set":{…}}. Unlike in Track, the properties are sent just as
  // given.
  w.key(operation);
  writeProperties(w, properties);
  w.endObject().endArray();
  auto body = w.finish();
  if (!body) return std::unexpected(body.error());
  return post(ctx, "/engage", std::move(*body));
}

base::Result<void> Client::post(const base::Context& ctx, std::string_view endpoint, std::string body) const {
  http::Request request;
  request.method = "POST";
  request.url = options_.baseUrl + std::string(endpoint);
  request.header.set("Content-Type", "application/json");
  request.header.set("Accept", "text/plain");
  request.body = std::move(body);
  request.maxResponseBytes = 4096;  // the answer is "1" or "0"
  auto answer = options_.doer->Do(ctx, request);
  if (!answer) return std::unexpected(answer.error().wrap("analytics request failed"));
  if (answer->statusCode != 200) {
    return base::fail(base::sprintf("analytics service answered status %d", answer->statusCode));
  }
  // Status 200 alone is not success; the body must be exactly "1". The message drops the
  // endpoint's leading slash, so "/track" reads as "track".
  if (answer->body != "1") return base::fail(base::sprintf("analytics service refused the %s request", endpoint.substr(1)));
  return {};
}

}  // namespace analytics
