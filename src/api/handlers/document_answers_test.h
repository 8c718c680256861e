// The success statuses the API document declares for a request, so that the route tests check
// every success they see against the document: a client generated from it rejects a status it
// does not declare.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/api/server/swagger.h"

namespace tolm::api::apitest {

struct DeclaredRoute {
  std::vector<std::string> segments;  // "{mid}" stands for any one segment
  std::map<std::string, std::set<int>> successByMethod;  // "POST" -> {201}
};

inline std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  for (std::string s; std::getline(in, s, '/');) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

inline const std::vector<DeclaredRoute>& declaredRoutes() {
  static const std::vector<DeclaredRoute> routes = [] {
    std::vector<DeclaredRoute> out;
    auto json = decodeSpec();
    EXPECT_TRUE(json) << json.error().text();
    if (!json) return out;
    const auto doc = nlohmann::json::parse(*json);
    for (const auto& [path, item] : doc["paths"].items()) {
      DeclaredRoute r{pathSegments(path), {}};
      for (const auto& [method, op] : item.items()) {
        if (!op.is_object() || !op.contains("responses")) continue;
        std::string upper = method;
        for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        auto& statuses = r.successByMethod[upper];
        for (const auto& [status, _] : op["responses"].items()) {
          if (status.size() == 3 && status[0] == '2') statuses.insert(std::stoi(status));
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }();
  return routes;
}

// The success statuses declared for `method` on `path` (a request path, "/tasks/t1/cancel"): of
// the document's path that matches with the fewest templated segments. Null when none matches.
inline const std::set<int>* declaredSuccessStatuses(const std::string& method, const std::string& path) {
  const auto segments = pathSegments(path);
  const std::set<int>* best = nullptr;
  int bestTemplated = 1 << 30;
  for (const auto& r : declaredRoutes()) {
    if (r.segments.size() != segments.size()) continue;
    int templated = 0;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; i++) {
      if (r.segments[i].starts_with("{")) templated++;
      else match = r.segments[i] == segments[i];
    }
    auto op = r.successByMethod.find(method);
    if (match && op != r.successByMethod.end() && templated < bestTemplated) {
      best = &op->second;
      bestTemplated = templated;
    }
  }
  return best;
}

// Fails the test when a success answer (2xx) to `method` `path` is not declared by the document.
inline void expectDeclaredSuccess(const std::string& method, const std::string& path, int status) {
  if (status < 200 || status > 299) return;
  const std::set<int>* declared = declaredSuccessStatuses(method, path);
  if (!declared) return;  // no route of the document: the router's own answer
  EXPECT_TRUE(declared->contains(status)) << method << " " << path << " answered " << status
                                          << ", which the API document does not declare";
}

}  // namespace tolm::api::apitest
