// The send and password routes: creating and updating the send record of a file (answered in
// plain text with the send item id), and changing the user's master password.
#include <nlohmann/json.hpp>

#include "lib/multiformats/multibase.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/request.h"
#include "src/api/handlers/steps.h"
#include "src/monitoring/state.h"
#include "src/namespace/password.h"
#include "src/namespace/send.h"

namespace tolm::api {
namespace {

// {"derivedKey" (standard Base64), "mid", "zeroKnowledgeEncryption"}; null or absent members are
// empty.
struct SendBody {
  // Stays empty when the member is null or absent, and both routes then pass the empty vector on
  // without refusing it.
  std::vector<uint8_t> derivedKey;
  std::string mid;
  bool zeroKnowledge = false;
};
// A member of the wrong type fails the whole read instead of counting as absent: {"mid": 5} gives
// "mid is not a text", while {"mid": null} leaves mid empty. An empty "mid" is not refused here;
// acceptSend does that.
base::Result<SendBody> readSendBody(const http::ServerRequest& request) {
  auto body = bodyJson(request);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return base::fail("the body is not a JSON object");
  SendBody out;
  if (auto it = body->find("derivedKey"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return base::fail("derivedKey is not a text");
    auto key = mf::decodeBase(mf::Base::Base64Pad, it->get<std::string>());
    if (!key) return base::fail("derivedKey is not Base64: " + key.error().text());
    out.derivedKey = std::move(*key);
  }
  if (auto it = body->find("mid"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return base::fail("mid is not a text");
    out.mid = it->get<std::string>();
  }
  if (auto it = body->find("zeroKnowledgeEncryption"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::fail("zeroKnowledgeEncryption is not a boolean");
    out.zeroKnowledge = it->get<bool>();
  }
  return out;
}

// The steps both send routes share, up to the body: the token, the gate, the read key, the body
// and its "mid". Nothing when a step refused (its answer written).
struct SendRequest {
  mutablelayer::ReadKey readKey;
  SendBody body;
};
// The order decides which answer a doubly wrong request gets: the gate comes first, then the key
// header, then the body, so a bad key hides a bad body. Nothing has been created or changed when
// this returns, but the token has already been handed on. On nullopt the caller must return
// without writing a second answer.
std::optional<SendRequest> acceptSend(const base::Context& ctx, RouteContext& c, const std::string& readKeyHeader,
                                      const std::string& readErrorPrefix) {
  auto readKey = admitWithReadKey(ctx, c, readKeyHeader);
  if (!readKey) return std::nullopt;
  auto body = readSendBody(c.request());
  if (!body) {
    (void)handleError(ctx, c, 400, readErrorPrefix + body.error().text());
    return std::nullopt;
  }
  // An absent, a null and an empty "mid" all arrive here as "", so this one check refuses the
  // three.
  if (body->mid.empty()) {
    (void)handleError(ctx, c, 400, "mid should be provided");
    return std::nullopt;
  }
  return SendRequest{std::move(*readKey), std::move(*body)};
}

}  // namespace

HandlerResult TolmAgentImpl::PostTolmsend(RouteContext& c, const PostTolmsendParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  auto send = acceptSend(ctx, c, params.XTolmReadKey, "/post/tolmsend error ");
  if (!send) return {};
  auto created = fsnamespace::CreateTolmSendRecord(ctx, send->body.mid, send->readKey, send->body.zeroKnowledge,
                                                   send->body.derivedKey);
  if (!created) return handleError(ctx, c, 400, created.error().text());
  // The id is the whole body of the answer, so a creation that succeeded without one is reported
  // as a 500 rather than as an empty 200.
  if (!created->SendItemID || created->SendItemID->empty()) {
    return handleError(ctx, c, 500, "/post/tolmsend error the platform returned no send item id");
  }
  c.text(200, *created->SendItemID);
  return {};
}

// Answers the id taken from the path, since the update's result is used for its error alone.
HandlerResult TolmAgentImpl::PutTolmsendSendID(RouteContext& c, const std::string& sendID,
                                               const PutTolmsendSendIDParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  auto send = acceptSend(ctx, c, params.XTolmReadKey, "/put/tolmsend error ");
  if (!send) return {};
  // The derived key comes before the zero-knowledge flag here, the reverse of the order
  // CreateTolmSendRecord takes.
  if (auto updated = fsnamespace::UpdateTolmSendRecord(ctx, sendID, send->body.mid, send->readKey,
                                                       send->body.derivedKey, send->body.zeroKnowledge);
      !updated) {
    return handleError(ctx, c, 400, updated.error().text());
  }
  c.text(200, sendID);
  return {};
}

// Uses handTokenOn directly rather than acceptSend, as there is no read key or "mid" to check. The
// token must be handed on before UpdateUserProfile is called. A body that can't be used answers
// 400, a failed update 500.
HandlerResult TolmAgentImpl::PutUserprofilePassword(RouteContext& c, const PutUserprofilePasswordParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  handTokenOn(c.request());
  log().Info(ctx, "Starting master password update");
  const std::string prefix = "Error when attempting to update the master password, check the logs - error : ";
  // Both members must be texts: {"oldPassword": "a"} stops with "newPassword is not provided". The
  // values may be used once error is known to be empty.
  auto body = readFields(c.request(), {"oldPassword", "newPassword"});
  if (!body.error.empty()) return handleError(ctx, c, 400, prefix + body.error);
  if (auto changed = fsnamespace::UpdateUserProfile(ctx, params.XTolmUserID, body.values["oldPassword"],
                                                    body.values["newPassword"]);
      !changed) {
    return handleError(ctx, c, 500, prefix + changed.error().text());
  }
  c.noContent(204);
  return {};
}

}  // namespace tolm::api
