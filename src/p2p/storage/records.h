// The messages of the control plane's storage side and their encodings.
//
//  - The block records of the storage RPC service ("PutBlock", "ProxyBlock", "Heal") and the
//    storage-request answer ("ReceiveStorageRequestResponses"): MessagePack maps keyed by the
//    field names, written in field order. Byte strings are written as bin and read from bin or
//    str; times are written as the timestamp extension and read from it or from RFC 3339 text;
//    a reader takes the keys in any order, ignores unknown ones and reads nil as empty.
//  - The storage request published on the storage-request topic: one JSON object, byte-exact
//    (keys in field order, times in RFC 3339 with up to nine fractional digits and the local
//    offset, the metrics snapshot keyed by its snake-case field names without zero fields).
//
// All functions are pure apart from the local time zone the request's times are written in;
// they are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/msgpack/msgpack.h"
#include "src/tolmtypes/dag.h"
#include "src/tolmtypes/metrics.h"
#include "src/tolmtypes/peers.h"

namespace tolm::tolmtypes {

// The block descriptor: {Cid, Version, Size, Encryption {Key}, Type, MPTR, HashCID}.
void toMsgpack(base::msgpack::Writer& w, const CidDesc& d);
base::Result<void> fromMsgpack(base::msgpack::Reader& r, CidDesc& d);

// The storage-request answer: {MessageType, MessageVersion, Timestamp, ValidUntil, ID, Size,
// NodeClass, ControlPlaneNodeId, DataPlaneNodeId, TolmAgentMetrics, UploadPlaneNodeId,
// IpfsNodeId}; an absent metrics snapshot is nil.
void toMsgpack(base::msgpack::Writer& w, const StorageRequestResponse& a);
base::Result<void> fromMsgpack(base::msgpack::Reader& r, StorageRequestResponse& a);

}  // namespace tolm::tolmtypes

namespace tolm::p2p::storage {

using tolmtypes::CidDesc;
using tolmtypes::FinalPeersStruct;
using tolmtypes::StorageRequestResponse;
using tolmtypes::TolmAgentMetrics;

// "PutBlock": a block to keep, with its descriptor.
struct PinReqArgs {
  tolmtypes::CidDesc CidDesc;
  std::vector<uint8_t> Block;
  bool operator==(const PinReqArgs&) const = default;
};

// "ProxyBlock": a block to forward to `Destination` (a peer id in its binary form).
struct PinProxyArgs {
  PinReqArgs Req;
  std::vector<uint8_t> Destination;
  bool operator==(const PinProxyArgs&) const = default;
};

// "Heal": blocks to repair.
struct StoreArgs {
  std::vector<CidDesc> CidDescList;
  bool operator==(const StoreArgs&) const = default;
};

void toMsgpack(base::msgpack::Writer& w, const PinReqArgs& a);
base::Result<void> fromMsgpack(base::msgpack::Reader& r, PinReqArgs& a);
void toMsgpack(base::msgpack::Writer& w, const PinProxyArgs& a);
base::Result<void> fromMsgpack(base::msgpack::Reader& r, PinProxyArgs& a);
void toMsgpack(base::msgpack::Writer& w, const StoreArgs& a);
base::Result<void> fromMsgpack(base::msgpack::Reader& r, StoreArgs& a);

// Decodes exactly one encoded record (trailing bytes are an error).
template <typename T>
base::Result<T> decodeRecord(std::span<const uint8_t> bytes) {
  base::msgpack::Reader r(bytes);
  T out;
  if (auto d = fromMsgpack(r, out); !d) return std::unexpected(d.error());
  if (!r.atEnd()) return base::fail("msgpack: trailing bytes after the record");
  return out;
}
template <typename T>
base::msgpack::Bytes encodeRecord(const T& v) {
  base::msgpack::Writer w;
  toMsgpack(w, v);
  return w.take();
}

// Storage requests larger than this are dropped unread.
inline constexpr size_t kMaxStorageRequestBytes = 64 * 1024;

// A storage request as published on the topic.
struct StorageRequest {
  std::string MessageType = "StorageRequest";
  std::string MessageVersion = "1.0.0";
  base::WallTime Timestamp{};
  base::WallTime AnswerBefore{};
  std::string ID;
  int64_t CutOffDuration = 0;  // nanoseconds
  int64_t Size = 0;
  std::string NodeClass;
  std::string ControlPlaneNodeId;
  std::string DataPlaneNodeId;
  std::vector<std::string> DataPlaneMaddrs;
  std::shared_ptr<tolmtypes::TolmAgentMetrics> TolmAgentMetrics;  // null: written as null
  std::string UploadPlaneNodeId;
  std::string IpfsNodeId;
  std::vector<std::string> IpfsMaddrs;

  // The requester's ids and addresses: the first fields, or their legacy twins when empty.
  const std::string& controlPlanePeer() const { return ControlPlaneNodeId.empty() ? UploadPlaneNodeId : ControlPlaneNodeId; }
  const std::string& dataPlanePeer() const { return DataPlaneNodeId.empty() ? IpfsNodeId : DataPlaneNodeId; }
  const std::vector<std::string>& dataPlaneMaddrs() const { return DataPlaneMaddrs.empty() ? IpfsMaddrs : DataPlaneMaddrs; }
};

// The JSON text; the times are written in the local zone. Fails only when a float of the
// metrics is not finite.
base::Result<std::string> encodeStorageRequest(const StorageRequest& request);
// The same with the times written at `utcOffset` (tests).
base::Result<std::string> encodeStorageRequest(const StorageRequest& request, std::chrono::seconds utcOffset);
// Reads a request; fails on text that is not a JSON object, a member of the wrong type, or a
// text above kMaxStorageRequestBytes.
base::Result<StorageRequest> decodeStorageRequest(std::string_view text);

// RFC 3339 with up to nine fractional digits (trailing zeros left out) and the zone offset
// ("Z" for an offset of zero): the local zone's offset at `t`, or `utcOffset`.
std::string formatRfc3339Nano(base::WallTime t);
std::string formatRfc3339Nano(base::WallTime t, std::chrono::seconds utcOffset);
base::Result<base::WallTime> parseRfc3339(std::string_view text);

// The node kind of a class ("User", "Tolm"), empty for a class without one.
std::string nodeKindOf(std::string_view nodeClass);
// The peer key of an answer: ControlPlaneNodeId, or UploadPlaneNodeId when that is empty.
const std::string& peerKeyOf(const StorageRequestResponse& answer);

}  // namespace tolm::p2p::storage
