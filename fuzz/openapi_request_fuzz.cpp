// Request bodies as the local API's validation reads them (JSON checked in one pass against a
// schema, multipart forms scanned in place): no crash, bounded work, and a JSON body rewritten
// with defaults is valid JSON that passes the same check unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/openapi/document/document.h"
#include "lib/openapi/validator/validator.h"
#include "fuzz/fuzz.h"

namespace {

const openapi::Schema* schema() {
  static const auto doc = openapi::loadDocument(R"({"openapi":"3.0.0","paths":{},"components":{"schemas":{
    "S":{"type":"object","required":["name"],"properties":{"name":{"type":"string","maxLength":8},
      "kind":{"type":"string","enum":["a","b"]},"size":{"type":"integer","format":"int64"},
      "key":{"type":"string","format":"byte"},"tags":{"type":"array","items":{"type":"string"}},
      "inner":{"type":"object","properties":{"level":{"type":"string","default":"low"}}},
      "version":{"type":"integer","default":1},"self":{"$ref":"#/components/schemas/S"}}}}}})");
  if (!doc) std::abort();
  return (*doc)->schemas.at("S");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = openapi::detail::checkJson(text, schema());
  if (!check.syntaxError && !check.schemaError && !check.rewritten.empty()) {
    // Texts that are not UTF-8 pass the check as they pass a lenient decoder; a strict one must
    // read the rewritten body whenever it reads the original.
    if (!nlohmann::json::parse(text, nullptr, false).is_discarded() &&
        nlohmann::json::parse(check.rewritten, nullptr, false).is_discarded()) {
      std::abort();
    }
    auto again = openapi::detail::checkJson(check.rewritten, schema());
    if (again.syntaxError || again.schemaError || !again.rewritten.empty()) std::abort();
  }
  if (auto parts = openapi::detail::scanMultipart(text, "b")) {
    for (const auto& p : *parts) {
      if (p.data.data() < text.data() || p.data.data() + p.data.size() > text.data() + text.size()) std::abort();
    }
  }
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  return {{"object", bytesOf(R"({"name":"n","kind":"a","size":"12","key":"AAEC","tags":["x"],"inner":{}})")},
          {"multipart", bytesOf("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n--b--\r\n")}};
}
