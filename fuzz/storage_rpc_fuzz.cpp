// The storage RPC's payloads from peers ("PutBlock", "ProxyBlock", "Heal", the storage-request
// answers) and the storage request published on its topic. What decodes encodes to bytes that
// decode again and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "fuzz/fuzz.h"
#include "src/p2p/storage/records.h"

namespace {

namespace st = tolm::p2p::storage;
using tolm::fuzz::bytesOf;

// Compares the two encodings, not the two records, so T needs no equality operator. The input
// itself is not compared with them: it may differ from what the encoder writes and still be
// accepted.
template <typename T>
void check(std::span<const uint8_t> in) {
  auto r = st::decodeRecord<T>(in);
  if (!r) return;
  auto bytes = st::encodeRecord(*r);
  auto again = st::decodeRecord<T>(bytes);
  if (!again || st::encodeRecord(*again) != bytes) std::abort();
}

// Works like check(), but here the encoder can fail too. That is tolerated on the first writing;
// once a text has been written, it must decode and be written again identically. Both writings
// pass the same zero duration, so that the texts can be compared.
void checkRequest(std::string_view text) {
  auto r = st::decodeStorageRequest(text);
  if (!r) return;
  auto json = st::encodeStorageRequest(*r, std::chrono::seconds(0));
  if (!json) return;  // a metrics float that is not finite
  auto again = st::decodeStorageRequest(*json);
  if (!again) std::abort();
  auto second = st::encodeStorageRequest(*again, std::chrono::seconds(0));
  if (!second || *second != *json) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  check<st::PinReqArgs>(in);
  check<st::PinProxyArgs>(in);
  check<st::StoreArgs>(in);
  check<st::StorageRequestResponse>(in);
  check<st::CidDesc>(in);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRequest(text);
  if (auto t = st::parseRfc3339(text)) {
    // Compares points in time, not texts, since one instant has several spellings: 01:00:00+01:00
    // and 00:00:00Z on the same day are equal.
    auto again = st::parseRfc3339(st::formatRfc3339Nano(*t, std::chrono::seconds(0)));
    if (!again || *again != *t) std::abort();
  }
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  st::CidDesc d{.Cid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", .Version = 1, .Size = 5,
                .Encryption = {.Key = bytesOf("0123456789abcdef")}, .Type = "Shard", .MPTR = std::string(64, 'c')};
  st::PinReqArgs pin{.CidDesc = d, .Block = bytesOf("shard")};
  st::StorageRequestResponse answer{.MessageType = "StorageRequestResponse", .MessageVersion = "1.0.0",
                                    .Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                                    .ValidUntil = std::chrono::system_clock::time_point(std::chrono::seconds(1700000060)),
                                    .ID = "6f1c1d4e-1111-4222-8333-944445555666", .Size = 1 << 20, .NodeClass = "storage"};
  // The metrics are held by pointer, so the object must exist before the next line reaches into
  // it. That mutable_ call is made for its effect alone: it marks the nested message as present
  // though it has no fields set.
  answer.TolmAgentMetrics = std::make_shared<st::TolmAgentMetrics>();
  answer.TolmAgentMetrics->mutable_host_system_metrics();
  st::StorageRequest request;
  request.Timestamp = base::WallTime(std::chrono::seconds(1700000000));
  // In milliseconds, to give the seed a fraction of a second: 1700000005500 ms is 5.5 s after
  // Timestamp.
  request.AnswerBefore = base::WallTime(std::chrono::milliseconds(1700000005500));
  request.ID = answer.ID;
  request.Size = 1 << 20;
  request.NodeClass = "user";
  request.DataPlaneMaddrs = {"/ip4/127.0.0.1/tcp/4001"};
  // The heal seed lists the same descriptor twice, so a repeated entry is in the corpus. The
  // request seed is written with 3600 seconds where the target passes zero, so its text takes
  // another path through the encoder than the target's own writings.
  return {{"pin", st::encodeRecord(pin)},
          {"proxy", st::encodeRecord(st::PinProxyArgs{.Req = pin, .Destination = bytesOf("peer")})},
          {"heal", st::encodeRecord(st::StoreArgs{.CidDescList = {d, d}})},
          {"answer", st::encodeRecord(answer)},
          {"request", bytesOf(st::encodeStorageRequest(request, std::chrono::seconds(3600)).value())}};
}
