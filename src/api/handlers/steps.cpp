/*
 * Carries a request through the steps the handlers share: its token is handed on, the storage
 * status is checked, the read key header is decoded and the body is read. A gate or key step that
 * refuses writes the answer itself, so its caller just returns; the body readers return an error
 * for the caller to word. It also limits concurrent network reads: a slot puts a callback on its
 * context that takes a place, and the slot's destructor gives it back. Local and remote reads are
 * counted apart under one mutex.
 */
#include "src/api/handlers/steps.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/random.h"
#include "src/api/handlers/services.h"
#include "src/api/identity/identity.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/namespace/midlock.h"
#include "src/transfer/download.h"
#include "src/transfer/routing.h"

namespace tolm::api {

// Accepts both letter cases: "4aF0" gives the bytes 74 and 240, and empty text gives an empty
// vector. A bad character is reported before an odd length: "abz" fails at position 2, while "abc"
// fails as odd.
base::Result<std::vector<uint8_t>> decodeHex(const std::string& text) {
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    if (nibble(text[i]) < 0) return base::fail("invalid hexadecimal character at position " + std::to_string(i));
    if (i + 1 == text.size()) return base::fail("odd length hexadecimal text");
    if (nibble(text[i + 1]) < 0) {
      return base::fail("invalid hexadecimal character at position " + std::to_string(i + 1));
    }
    out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

std::optional<mutablelayer::ReadKey> decodeReadKeyOrRefuse(const base::Context& ctx, openapi::server::RouteContext& c,
                                                           const std::string& headerValue) {
  auto key = decodeHex(headerValue);
  if (key) return *key;
  // handleError leaves the header's value out of its log line.
  (void)handleError(ctx, c, 400, "Error decoding readKey :" + headerValue + " " + key.error().text());
  return std::nullopt;
}

namespace {

// A request over TCP keeps its token to itself: it goes to the request's own identity, which its
// calls carry, and never becomes the node's. True when the request is such one (handed over or,
// without an identity on its context, dropped).
bool keptToTheRequest(const http::ServerRequest& request, const std::string& token) {
  // False tells the caller to go on and make the token the node's own.
  if (isLocalClient(request)) return false;
  if (auto identity = mutablelayer::requestIdentityOf(request.ctx)) identity->handOver(token);
  return true;
}

}  // namespace

void handTokenOn(const http::ServerRequest& request) {
  const std::string token = GetJWSFromRequest(request);
  if (keptToTheRequest(request, token)) return;
  mutablelayer::SetUserJWT(token);
}

// A TCP request returns before either process-wide setter, so the v2 client sees local tokens
// alone.
void handTokenOnWithV2(const http::ServerRequest& request) {
  const std::string token = GetJWSFromRequest(request);
  if (keptToTheRequest(request, token)) return;
  mutablelayer::SetUserJWT(token);
  // Binding to a member of the returned temporary keeps that copy alive until the if statement
  // ends.
  if (const auto& v2 = apiHooks().setUserJWTV2) v2(token);
}

bool userDataGateRefuses(const base::Context& ctx, openapi::server::RouteContext& c) {
  return refusedByStorageStatus(ctx, c, {monitoring::READY, monitoring::READY_LIMITED});
}

// The token is handed on before the gate, so this happens even for a request the gate then
// refuses. True means go on; false means the answer is written.
bool admitUserDataRequest(const base::Context& ctx, openapi::server::RouteContext& c) {
  handTokenOn(c.request());
  return !userDataGateRefuses(ctx, c);
}

std::optional<mutablelayer::ReadKey> admitWithReadKey(const base::Context& ctx, openapi::server::RouteContext& c,
                                                      const std::string& readKeyHeader) {
  if (!admitUserDataRequest(ctx, c)) return std::nullopt;
  return decodeReadKeyOrRefuse(ctx, c, readKeyHeader);
}

namespace {
std::mutex readPlacesMu;
std::condition_variable readPlaceFreed;
int localReads = 0;   // guarded by readPlacesMu
int remoteReads = 0;  // guarded by readPlacesMu
// Set per thread by ReadTransportScope; a thread outside such a scope counts as local.
thread_local bool servingLocal = true;
}  // namespace

// Keeps the earlier value so that scopes can nest. The object must end on the thread that made it,
// since the flag is thread-local.
ReadTransportScope::ReadTransportScope(bool local) : before_(servingLocal) { servingLocal = local; }

ReadTransportScope::~ReadTransportScope() { servingLocal = before_; }

// Shared between the slot and the callback on its context, so a fetch that outlives the slot still
// finds valid state.
struct NetworkReadSlot::State {
  bool local = true;
  bool taken = false;      // guarded by readPlacesMu
  bool refused = false;    // guarded by readPlacesMu
  bool answering = false;  // guarded by readPlacesMu
  bool released = false;   // guarded by readPlacesMu: fetches that outlive the read take nothing
  // Each kind is held to kNetworkReads separately, so remote reads can't use up the places of
  // local ones.
  int& reads() const { return local ? localReads : remoteReads; }
  // Call with readPlacesMu held and after checking `taken`: a second take would raise the count
  // twice, while the destructor lowers it once.
  bool takeFree() {
    if (released || reads() >= kNetworkReads) return false;
    ++reads();
    taken = true;
    return true;
  }
};

NetworkReadSlot::NetworkReadSlot(const base::Context& ctx) : state_(std::make_shared<State>()) {
  // Copied here because the callback may run on another thread, where servingLocal can differ.
  state_->local = servingLocal;
  ctx_ = transfer::withNetworkWait(ctx, [state = state_](const base::Context& c) { return enter(*state, c); });
}

NetworkReadSlot::~NetworkReadSlot() {
  {
    std::lock_guard lock(readPlacesMu);
    // Set even when no place was taken, so that a late fetch can't take one that nobody would give
    // back.
    state_->released = true;
    if (!state_->taken) return;
    --state_->reads();
  }
  // Wakes all waiters because local and remote ones share this condition variable; a single
  // wake-up could reach one whose own count is still full.
  readPlaceFreed.notify_all();
}

// A read holds at most one place, shared by its fetches. With none free, a read whose answer has
// not begun is refused at once, and one that is answering waits up to the shard fetch timeout.
base::Result<void> NetworkReadSlot::enter(State& s, const base::Context& ctx) {
  {
    std::lock_guard lock(readPlacesMu);
    if (s.taken || s.takeFree()) return base::ok();
    if (s.released) return std::unexpected(transfer::ErrNetworkWaitRefused);
    // An earlier refusal also rules out waiting after answering() is called, though a place that
    // happens to be free is still given above.
    if (s.refused || !s.answering) {
      s.refused = true;
      return std::unexpected(transfer::ErrNetworkWaitRefused);
    }
  }
  // The answer has begun: wait for a place rather than break it off.
  auto wake = ctx.onDone([] {
    { std::lock_guard lock(readPlacesMu); }
    // The lock was taken and dropped just before, so this wake-up can't fall between a waiter's
    // check of ctx.done() and its going to sleep.
    readPlaceFreed.notify_all();
  });
  const auto until = std::chrono::steady_clock::now() + transfer::shardFetchTimeout();
  std::unique_lock lock(readPlacesMu);
  // `taken` is checked again because another fetch of the same read may have got the place during
  // the wait.
  readPlaceFreed.wait_until(lock, until, [&] { return s.taken || s.released || s.reads() < kNetworkReads || ctx.done(); });
  // Still under the lock, so the place seen free can't be lost in between. A cancelled read takes
  // no new place, but one it already holds counts.
  const bool placed = s.taken || (!ctx.done() && s.takeFree());
  lock.unlock();
  if (placed) return base::ok();
  // Cancellation is reported as the context's own error; a timeout or a released slot counts as a
  // refusal.
  if (ctx.done()) return std::unexpected(ctx.err().value_or(base::ErrCanceled));
  return std::unexpected(transfer::ErrNetworkWaitRefused);
}

base::Result<void> NetworkReadSlot::take() { return enter(*state_, ctx_); }

void NetworkReadSlot::answering() {
  std::lock_guard lock(readPlacesMu);
  state_->answering = true;
}

bool NetworkReadSlot::taken() const {
  std::lock_guard lock(readPlacesMu);
  return state_->taken;
}

bool NetworkReadSlot::refused() const {
  std::lock_guard lock(readPlacesMu);
  return state_->refused;
}

// The pause between tries is 150 ms plus a random part, for example 150 + 40 = 190 ms, which keeps
// competing requests from retrying in step.
MidLockWait::MidLockWait(const base::Context& ctx, std::vector<std::string> mids, int tries) : mids_(std::move(mids)) {
  auto added = fsnamespace::AddMIDLocksWaiting(ctx, mids_, tries, [] {
    return std::chrono::milliseconds(150 + static_cast<int64_t>(base::randomBelow(150)));
  });
  taken_ = bool(added);
  if (!added) refusal_ = added.error().text();
}

MidLockWait::~MidLockWait() {
  // Without this check a failed wait would remove locks that another request holds.
  if (taken_) fsnamespace::RemoveMIDLocks(mids_);
}

// Parser exceptions become failures here. Any JSON value is accepted, arrays and numbers included,
// so callers check for an object themselves.
base::Result<nlohmann::json> bodyJson(const http::ServerRequest& request, bool emptyIsObject) {
  if (request.body.empty()) {
    if (emptyIsObject) return nlohmann::json::object();
    return base::fail("the request has no body");
  }
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(e.what());
  }
}

// A missing, null or non-text member gives nothing, while an empty text is returned as "".
std::optional<std::string> textMember(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Stops at the first name that is missing or not a text, in the order given. `values` may then be
// partly filled, so test `error` first.
Fields readFields(const http::ServerRequest& request, std::initializer_list<const char*> names) {
  Fields out;
  auto body = bodyJson(request);
  if (!body) {
    out.error = body.error().text();
    return out;
  }
  if (!body->is_object()) {
    out.error = "the body is not a JSON object";
    return out;
  }
  for (const char* n : names) {
    auto v = textMember(*body, n);
    if (!v) {
      out.error = std::string(n) + " is not provided";
      return out;
    }
    out.values[n] = *v;
  }
  return out;
}

void sendOctets(openapi::server::RouteContext& c, const std::vector<uint8_t>& bytes) {
  auto& w = c.response();
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Length", std::to_string(bytes.size()));
  w.writeHeader(200);
  // Sends the headers ahead of the bytes; if that fails, the body is not written.
  if (!w.flush()) return;
  (void)w.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tolm::api
