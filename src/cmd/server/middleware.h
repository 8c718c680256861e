// The middleware every local API request passes through before its handler, in this order:
// request logger, gateway header clean-up, request validator, body limit (a server option),
// request metrics, and on storage and super nodes the bearer-token check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/http/server/server.h"

namespace tolm::cmd {

// The request's "X-Trace-Id", or a new time-based UUID stored into that header when empty.
std::string GenerateTraceIDusingRequest(http::ServerRequest& request);

// The client's address: the first of "X-Forwarded-For", else "X-Real-Ip", else the host part of
// the connection's remote address; square brackets dropped.
std::string clientIp(const http::ServerRequest& request);

// Logs "BeforeNextFunc Incoming request ..." before and "Incoming request ... status: %d  " after
// the rest of the chain, both with the request's trace id (made here when missing).
http::Middleware requestLogger();

// On gateway paths ("/p2p/storage/block", "/p2p/storage/chunk" anywhere in the path) removes an
// empty "MPTR" header and an empty "HashCID" header.
http::Middleware preprocessMPTRHeader();

// Counts requests and observes durations and sizes in the default registry:
// tolm_agent_api_requests_total, ..._request_duration_seconds, ..._request_size_bytes,
// ..._response_size_bytes, labelled by code, method, host and url. The label values never come
// from the request's own text, so the number of series stays bounded whatever clients send:
// "url" is the pattern of the matched route ("/metrics/network/:nodeId"), or kUnmatchedRoute;
// "host" is the listener the request arrived on (socket path, or TCP address and port), never
// the "Host" header; "method" is a standard method, or kOtherMethod.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";
inline constexpr std::string_view kOtherMethod = "OTHER";
http::Middleware requestMetrics();

// The body limit: total physical memory / 6000 followed by "K", or "2G" when unknown.
std::string generateBodyLimit();
// Bytes of a limit text: "K" is 1000 bytes, "M" 1000^2, "G" 1000^3; plain digits are bytes.
uint64_t bodyLimitBytes(std::string_view text);

}  // namespace tolm::cmd
