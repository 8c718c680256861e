// The steps the user-data routes share: the read key decoded from its header, the wait for MID
// locks (with their release on every way out), the token hand-over, the JSON of a request body
// and the octet-stream answer. Each step that refuses writes the answer itself and says so; the
// route then returns.
//
// Stateless; safe from concurrent requests.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/openapi/server/server.h"
#include "src/mutable/records.h"

namespace tolm::api {

// The read key of the "X-Tolm-Read-Key" header (hexadecimal, either case). A value that does not
// decode is answered 400 "Error decoding readKey :<value> <why>" (logged without the value).
std::optional<mutablelayer::ReadKey> decodeReadKeyOrRefuse(const base::Context& ctx, openapi::server::RouteContext& c,
                                                           const std::string& headerValue);

// The decoder of hexadecimal texts the routes use; its error says what is wrong.
base::Result<std::vector<uint8_t>> decodeHex(const std::string& text);

// Hands the request's bearer token to the mutable layer. A request over TCP (another user's)
// keeps it to itself: its token goes to the request identity of its context (see
// GetTraceIDAndRequestContext), whose calls then carry it, and the node's own token, account and
// clients stay as they are.
void handTokenOn(const http::ServerRequest& request);
// The same, then, for the local application, to the platform API v2 client (the workspace
// routes).
void handTokenOnWithV2(const http::ServerRequest& request);

// True, and answered by refusedByStorageStatus, unless the storage status is "READY" or
// "READY_LIMITED": the gate of the user-data routes.
bool userDataGateRefuses(const base::Context& ctx, openapi::server::RouteContext& c);
// The user-data routes' admission: the request's token handed on, then the gate. False once
// answered.
bool admitUserDataRequest(const base::Context& ctx, openapi::server::RouteContext& c);
// The same, then the read key of the "X-Tolm-Read-Key" header (decodeReadKeyOrRefuse); nothing
// once answered.
std::optional<mutablelayer::ReadKey> admitWithReadKey(const base::Context& ctx, openapi::server::RouteContext& c,
                                                      const std::string& readKeyHeader);

// The MID locks of one route, taken by waiting: up to `tries` tries of AddMIDLocks, each failed
// one followed by a pause of 150 ms plus 0 to 149 ms (base::clock()) that a release of one of the
// MIDs ends at once (AddMIDLocksWaiting); a single try never waits.
// Released by the destructor when they were taken.
inline constexpr int kLockTries = 50;
class MidLockWait {
 public:
  MidLockWait(const base::Context& ctx, std::vector<std::string> mids, int tries = kLockTries);
  ~MidLockWait();
  MidLockWait(const MidLockWait&) = delete;
  MidLockWait& operator=(const MidLockWait&) = delete;
  bool taken() const { return taken_; }
  // The last refusal of the lock table ("MID %s is already locked"), "" when taken.
  const std::string& refusal() const { return refusal_; }

 private:
  std::vector<std::string> mids_;
  bool taken_ = false;
  std::string refusal_;
};
inline constexpr const char* kLockRefused = "Failed to acquire the lock, please retry later";

// A read's place among the requests that wait on the network for stored files and folders
// (content, metadata, thumbnails, listings): such a read holds one of the server's workers for up
// to the block-fetch deadline, so no more than kNetworkReads of them run at once and the other
// routes (GET "/health" among them) always find workers. The read runs under context(), and its
// first fetch that the node cannot serve from its own blocks takes the place: a read of what the
// node holds takes none and is never refused. The Unix socket and TCP have places of their own
// (the transport is the constructing worker's ReadTransportScope), so remote readers never take
// the local application's places. A read that finds none is refused at once (refused(): answer
// 429 kReadsRefused), unless its answer has begun (answering()): it then waits for a place,
// within its context and the block-fetch deadline, rather than break the answer off. Released by
// the destructor.
inline constexpr int kNetworkReads = 48;
inline constexpr const char* kReadsRefused = "Too many reads in progress, please retry later";
// Names the transport of the request the calling worker serves, for the read places, while it
// lives (the socket's when none is named).
class ReadTransportScope {
 public:
  explicit ReadTransportScope(bool local);
  ~ReadTransportScope();
  ReadTransportScope(const ReadTransportScope&) = delete;
  ReadTransportScope& operator=(const ReadTransportScope&) = delete;

 private:
  bool before_;
};
// The context key under which the head check leaves a block this node holds for the block route
// (a std::shared_ptr<const ::ipfs::Block>).
inline constexpr std::string_view kHeldBlockKey = "heldBlock";
// The largest held block answered that way.
inline constexpr size_t kMaxHeldBlockAnswerBytes = 256u << 10;
class NetworkReadSlot {
 public:
  explicit NetworkReadSlot(const base::Context& ctx);
  ~NetworkReadSlot();
  NetworkReadSlot(const NetworkReadSlot&) = delete;
  NetworkReadSlot& operator=(const NetworkReadSlot&) = delete;
  // The read's context: its network fetches take the place.
  const base::Context& context() const { return ctx_; }
  // Takes the place now, as a network fetch of the read does.
  base::Result<void> take();
  void answering();
  bool taken() const;
  bool refused() const;

 private:
  struct State;
  static base::Result<void> enter(State& state, const base::Context& ctx);
  std::shared_ptr<State> state_;
  base::Context ctx_;
};

// The bytes as one 200 "application/octet-stream" answer, sent from where they are (no copy into
// the answer's buffer).
void sendOctets(openapi::server::RouteContext& c, const std::vector<uint8_t>& bytes);

// The request body as JSON: an empty body is an empty object when `emptyIsObject`, else fails.
base::Result<nlohmann::json> bodyJson(const http::ServerRequest& request, bool emptyIsObject = false);
// The text member `key` of an object: nothing when absent or not a text.
std::optional<std::string> textMember(const nlohmann::json& object, const std::string& key);

// The named text members of a JSON object body. `error` is the reader's error, "the body is not a
// JSON object", or "<name> is not provided" for the first member missing (or not a text).
struct Fields {
  std::map<std::string, std::string> values;
  std::string error;  // "" when every field is there
};
Fields readFields(const http::ServerRequest& request, std::initializer_list<const char*> names);

}  // namespace tolm::api
