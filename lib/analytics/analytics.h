// A client of a product-analytics service with two operations: track an event of a user, and
// update a user's profile.
//
//   POST <base>/track  [{"event": <name>, "properties": {"token": T, "distinct_id": <id>, ...}}]
//   POST <base>/engage [{"$token": T, "$distinct_id": <id>, "<operation>": {...}}]
//
// Bodies are JSON; success is status 200 with the body "1". The client adds neither a time nor a
// client address. The project token is sent in the bodies only and never appears in an error
// text. Thread-safe: one client serves concurrent calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/client/client.h"

namespace analytics {

// One property value; floats are written in their shortest single-precision form.
using Value = std::variant<std::string, int64_t, uint64_t, double, float, bool>;
using Properties = std::map<std::string, Value>;

struct ClientOptions {
  std::string baseUrl;  // without a trailing "/"
  std::string token;    // the project token
  std::shared_ptr<http::HttpRequestDoer> doer;  // the process's default sender when null
};

class Client {
 public:
  explicit Client(ClientOptions options);

  base::Result<void> Track(const base::Context& ctx, std::string_view distinctId, std::string_view event,
                           const Properties& properties) const;
  // `operation` is a profile operation such as "$set" or "$set_once".
  base::Result<void> UpdateUser(const base::Context& ctx, std::string_view distinctId, std::string_view operation,
                                const Properties& properties) const;

 private:
  base::Result<void> post(const base::Context& ctx, std::string_view endpoint, std::string body) const;
  ClientOptions options_;
};

// The JSON text of a property map (keys in order).
std::string propertiesJson(const Properties& properties);

}  // namespace analytics
