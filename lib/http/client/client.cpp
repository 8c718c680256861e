/*
 * Sends one HTTP request per call through libcurl and returns the whole answer in memory. Do
 * checks the URL and headers, sets up an easy handle inside its own multi handle and drives it in
 * a loop that a cancelled context can wake. Meanwhile onHeader and onBody fill a Transfer on its
 * stack. Calls on one CurlDoer share connections, DNS results and TLS sessions through a
 * lock-guarded share handle. Failures come back with the method and the quoted URL in front.
 */
#include "lib/http/client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "lib/base/format.h"

namespace http {
namespace {

// libcurl's global setup has to come before its other calls; call_once makes concurrent first
// users wait until it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  Response response;
  bool statusSeen = false;
  size_t maxBody = 0;  // 0: no limit
  // Tells our own refusal of a long body from other write errors, as libcurl reports both alike.
  bool tooLarge = false;
  bool sized = false;  // the body's room was made from the declared length
};

// The most room a declared length makes before its bytes arrive, when the request sets no limit.
constexpr size_t kMaxUnboundedReserve = 16u << 20;

// libcurl calls this for each piece of the body. Returning anything but the piece's size aborts
// the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Compares with the room left, not with a sum, so nothing can overflow; the min keeps the
  // subtraction from going below zero. With a limit of 100 and 90 bytes held, 10 more fit and 11
  // are refused.
  if (t->maxBody != 0 && n > t->maxBody - std::min(t->maxBody, t->response.body.size())) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  if (!t->sized && t->response.body.empty()) {
    // One allocation for the whole body instead of a doubling string's copies; the declared
    // length is the peer's word, so the room stays within the request's own limit.
    t->sized = true;
    // Stays -1 when the server declares no length, in which case nothing is reserved.
    curl_off_t declared = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0) {
      const size_t bound = t->maxBody != 0 ? t->maxBody : kMaxUnboundedReserve;
      t->response.body.reserve(std::min(static_cast<size_t>(declared), bound));
    }
  }
  t->response.body.append(data, n);
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// libcurl calls this once per header line, line ending included and without a terminating zero,
// hence the view with an explicit length.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer) starts the answer afresh.
    t->response = Response{};
    std::string_view rest = trim(line);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = trim(rest.substr(sp + 1));
      int code = 0;
      // For "HTTP/1.1 200 OK" rest is "200 OK": the code is 200 and the status keeps the whole
      // text.
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
      t->response.statusCode = code;
      t->response.status = std::string(rest);
      // HTTP/2 carries no reason phrase, so a bare "404" is completed from our own table.
      if (rest.size() <= 3) {
        std::string_view text = statusText(code);
        if (!text.empty()) t->response.status += " " + std::string(text);
      }
    }
    t->statusSeen = true;
    return size * count;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over. The split is at the
  // first colon, so a value such as "a:80" stays whole.
  if (colon != std::string_view::npos) {
    t->response.header.add(trim(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Builds texts of the form Get "url": cause. The method keeps its first letter and the rest is
// lowered, so "POST" gives "Post" and an empty method counts as GET.
base::Error callError(const Request& r, const base::Error& cause) {
  std::string method = r.method.empty() ? "GET" : r.method;
  std::string m = method.substr(0, 1) + [&] {
    std::string s = method.substr(1);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  // The URL is quoted with its control characters escaped: it may come from outside, and the
  // text ends up in log lines.
  return base::Error::withCause(m + " " + base::quote(r.url) + ": " + cause.text(), cause);
}

}  // namespace

// Runs the editors in order, skipping empty ones, and stops at the first error. Changes made by
// earlier editors stay in the request.
base::Result<void> applyEditors(const base::Context& ctx, Request& request,
                                const std::vector<RequestEditorFn>& editors) {
  for (const auto& editor : editors) {
    if (!editor) continue;
    auto r = editor(ctx, request);
    if (!r) return r;
  }
  return base::ok();
}

// Owns the share handle and one mutex for each kind of shared data. Its address is registered with
// libcurl as the callbacks' user pointer, so the object must stay where it is.
struct CurlDoer::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The body runs before the members are destroyed, so the mutexes still exist if the cleanup
  // calls the lock functions.
  ~Shared() { curl_share_cleanup(share); }

  // The requested access mode is ignored: readers lock exclusively too, which std::mutex requires.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

CurlDoer::CurlDoer(CurlOptions options) : options_(std::move(options)) {
  globalInit();
  shared_ = std::make_unique<Shared>();
}

// Defined here because the unique_ptr needs the complete Shared type to delete it.
CurlDoer::~CurlDoer() = default;

base::Result<Response> CurlDoer::Do(const base::Context& ctx, const Request& request) {
  if (auto err = ctx.err()) return std::unexpected(callError(request, *err));
  for (unsigned char c : request.url) {
    // The loop variable is unsigned; as a signed char, bytes above 0x7f would be negative and
    // count as control characters.
    if (c <= 0x20 || c == 0x7f) {
      return std::unexpected(callError(request, base::Error::withCause("the URL holds a control character or a space", ErrInvalidUrl)));
    }
  }

  // Headers are checked before anything is set up: a refused header is never sent.
  struct curl_slist* headers = nullptr;
  auto freeHeaders = [&] { curl_slist_free_all(headers); };
  for (const auto& [name, value] : request.header.entries()) {
    if (!validHeaderName(name) || !validHeaderValue(value)) {
      freeHeaders();
      return std::unexpected(callError(
          request, base::Error::withCause("invalid header field " + base::quote(name), ErrInvalidHeader)));
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // libcurl copies the string into the list, so the temporary line may go.
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl adds these on its own otherwise; the caller's headers are all we send.
  if (!request.header.has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  if (!request.header.has("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (!request.header.has("Accept")) headers = curl_slist_append(headers, "Accept:");

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    freeHeaders();
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return std::unexpected(callError(request, base::Error("cannot create a transfer")));
  }

  Transfer transfer;
  transfer.easy = easy;
  transfer.maxBody = request.maxResponseBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method = request.method.empty() ? "GET" : request.method;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  // Fewer than one byte per second over the stall time ends the transfer. The time is in whole
  // seconds and at least 1, since 0 would switch the check off: 2500 ms gives 2 and 500 ms gives
  // 1.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, options_.stallTimeout.count() / 1000)));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.unixSocketPath.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options_.unixSocketPath.c_str());
  }
  if (method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD answer announces but never carries.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || request.body) {
    // POST, PUT and PATCH send an empty body when none is given; a DELETE without a body sends
    // none.
    if (request.body || method == "POST" || method == "PUT" || method == "PATCH") {
      static const char empty[1] = {0};
      const char* data = request.body ? request.body->data() : empty;
      size_t size = request.body ? request.body->size() : 0;
      // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
      // request must stay unchanged until the transfer is over.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    }
    // Setting the post fields implies POST; this puts the caller's own method on the request line.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Cancellation: the context's done-callback wakes the poll below, which then stops the transfer.
  // The callback may still be running on the cancelling thread after the registration is gone,
  // so it reaches the multi handle only through this guard, which outlives the call if need be.
  struct Wakeup {
    std::mutex mu;
    CURLM* multi = nullptr;  // guarded by mu; null once the transfer is over
    std::atomic<bool> cancelled{false};
  };
  auto wakeup = std::make_shared<Wakeup>();
  wakeup->multi = multi;
  std::atomic<bool>& cancelled = wakeup->cancelled;
  curl_multi_add_handle(multi, easy);
  base::DoneRegistration reg = ctx.onDone([wakeup] {
    // Set before the wakeup, so that the loop finds the flag once its poll returns.
    wakeup->cancelled = true;
    std::lock_guard lock(wakeup->mu);
    if (wakeup->multi) curl_multi_wakeup(wakeup->multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (cancelled || ctx.done()) break;
    // Sleeps until there is socket activity, a wakeup or one second has passed; the context is
    // then checked again.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (cancelled || ctx.done()) break;
  }
  reg.reset();
  {
    std::lock_guard lock(wakeup->mu);
    // Has to happen before the multi handle is freed. A callback that comes later takes the lock,
    // sees null and leaves the handle alone.
    wakeup->multi = nullptr;
  }

  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because libcurl refers to it without copying.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  freeHeaders();

  // The loop ended without a result: the context's error explains it if there is one.
  if (!finished) {
    auto err = ctx.err();
    return std::unexpected(callError(request, err ? *err : base::Error("transfer stopped")));
  }
  // Tested before result, which for a refused body holds only a general write error.
  if (transfer.tooLarge) {
    return std::unexpected(callError(
        request, base::Error::withCause("the answer is longer than " + std::to_string(request.maxResponseBytes) + " bytes",
                                        ErrResponseTooLarge)));
  }
  if (result != CURLE_OK) {
    // The error buffer is the more specific text, but libcurl may leave it empty.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return std::unexpected(callError(request, base::Error(text)));
  }
  // Any status counts as success here; a 404 comes back as a Response for the caller to judge.
  return std::move(transfer.response);
}

std::shared_ptr<HttpRequestDoer> defaultDoer() {
  // Built on first use, which the language makes thread-safe. Its users share one CurlDoer and
  // with it the open connections.
  static std::shared_ptr<HttpRequestDoer> doer = std::make_shared<CurlDoer>();
  return doer;
}

}  // namespace http
