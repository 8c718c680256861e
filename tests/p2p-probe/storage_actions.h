// The probe's control-plane storage actions, against an agent's control plane (dial mode):
//
//   --upload-pin FILE             one pin frame of FILE's bytes on an upload stream
//   --upload-proxy FILE --to PEER one proxy frame naming PEER as the destination
//   --cid CID                     the next frame names CID instead of the bytes' CIDv1
//   --declare-length N            the next frame's length field says N (its payload is unchanged)
//   --rpc METHOD JSON             calls METHOD of "StorageService"; JSON is the argument record,
//                                 byte fields ("Block", "Destination", "Key") in base64, "$SELF"
//                                 the probe's peer id
//   --idle-upload-streams N       opens N upload streams and sends nothing on them for --collect
//                                 seconds, printing {"event":"idleStreamsOpened","opened":..}; then
//                                 sends one pin frame on each and prints {"event":"idleStreams",
//                                 "opened":..,"answered":..}: how many still took a frame
//   --storage-request-copies N    publishes N copies of the next --storage-request, the i-th with
//                                 the last two hex digits of its "ID" replaced by i
//   --storage-request JSON        joins the storage-request topic, publishes JSON and prints the
//                                 answers that arrive over "ReceiveStorageRequestResponses"
//                                 during --collect seconds (default 10). In JSON, "$SELF" is the
//                                 probe's peer id, "$DATAPLANE_ID" and "$DATAPLANE_MADDRS" those
//                                 of a second host in the private network of --data-swarm-key
//
// Lines: {"event":"ack","cid":..,"accepted":..} per frame (or "ok":false with the error when the
// stream ended), {"event":"rpc","method":..,"ok":..,"error":..,"reply":..},
// {"event":"published","id":..}, {"event":"answer","from":..,"answer":..} and, with a second
// host, {"event":"dataPlaneConnection","peerId":..} for each peer that connected to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/host/host.h"
#include "tests/probe/probe.h"

namespace probe {

struct StorageActions {
  struct Frame {
    bool proxy = false;
    std::string file;
    std::string cid;
    std::string to;
    std::optional<uint64_t> declaredLength;
  };
  std::vector<Frame> frames;
  std::vector<std::pair<std::string, std::string>> rpcs;
  std::string storageRequest;
  int storageRequestCopies = 1;
  int idleStreams = 0;
  std::string dataSwarmKey;
  int hold = 10;

  void addTo(Flags& flags);
  bool any() const { return !frames.empty() || !rpcs.empty() || !storageRequest.empty() || idleStreams > 0; }
  // Runs the actions against `peer` (already connected); failures go to `out`.
  void run(const std::shared_ptr<p2p::Host>& host, const mf::PeerId& peer, Outcome& out) const;

 private:
  std::string pendingCid_;
  std::optional<uint64_t> pendingLength_;
};

}  // namespace probe
