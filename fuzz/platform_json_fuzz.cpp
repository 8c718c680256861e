// Answers of outside services as the generated clients decode them (platform v1 and v2,
// events), and the v2 signed records' checks. The first byte picks the type, the rest is the
// JSON text. A value that decodes encodes to a text that decodes again, and from the second
// writing on the text stays the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "fuzz/fuzz.h"
#include "src/api/tolmevents/api.h"
#include "src/api/tolmplatformv1/api.h"
#include "src/api/tolmplatformv2/api.h"
#include "src/api/tolmplatformv2/signed.h"

namespace {

namespace v1 = tolm::tolmplatformv1;
namespace v2 = tolm::tolmplatformv2;
namespace ev = tolm::tolmevents;

using Types = std::tuple<v1::MutableRecord, v1::BatchMutableRecordResponseBody, v1::UserProfile, v1::Device, v1::Volume,
                         v1::Workspace, v1::Swarm, v1::Error, std::vector<v1::Event>, v2::Account, v2::MutableRecord,
                         v2::KeyStore, v2::Volume, v2::Identity, v2::PermissionRecord, ev::HeartbeatEvent>;

template <typename T>
void check(std::string_view text) {
  T value{};
  if (!openapi::decodeJson(text, value)) return;
  if constexpr (std::is_same_v<T, v2::PermissionRecord>) {
    // A signed record as the platform hands it back: its signatures checked against its keys.
    (void)v2::Verify(base::Context::background(), value, "fuzz", v2::AnyValue::text(""));
  }
  auto json = openapi::encodeJson(value);
  if (!json) return;
  // The first text may differ once: bytes that are not UTF-8 are written as "\ufffd", which
  // reads back as the character itself and is written as such from then on.
  for (int round = 0; round < 2; ++round) {
    T again{};
    if (!openapi::decodeJson(*json, again)) std::abort();
    auto next = openapi::encodeJson(again);
    if (!next || (round == 1 && *next != *json)) std::abort();
    json = std::move(next);
  }
}

template <size_t... I>
void dispatch(size_t which, std::string_view text, std::index_sequence<I...>) {
  ((which == I ? check<std::tuple_element_t<I, Types>>(text) : void()), ...);
}

template <size_t... I>
void seedsOf(std::vector<tolm::fuzz::Seed>& out, std::index_sequence<I...>) {
  (
      [&] {
        auto json = openapi::encodeJson(std::tuple_element_t<I, Types>{});
        if (!json) return;
        std::vector<uint8_t> bytes{static_cast<uint8_t>(I)};
        bytes.insert(bytes.end(), json->begin(), json->end());
        out.push_back({"type-" + std::to_string(I), std::move(bytes)});
      }(),
      ...);
}

constexpr auto kTypes = std::make_index_sequence<std::tuple_size_v<Types>>{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)v2::AnyValue::json(std::string_view(reinterpret_cast<const char*>(data), size));
  dispatch(data[0] % std::tuple_size_v<Types>, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), kTypes);
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  std::vector<Seed> out;
  seedsOf(out, kTypes);
  v1::MutableRecord record{.CreatedAt = 1700000000, .EncryptedBlockKey = "a2V5", .EncryptedCid = "Y2lk", .HashCid = "00ff",
                           .MutableId = std::string(64, 'a'), .Size = 12};
  auto json = openapi::encodeJson(record).value();
  std::vector<uint8_t> bytes{0};
  bytes.insert(bytes.end(), json.begin(), json.end());
  out.push_back({"mutable-record", bytes});
  return out;
}
