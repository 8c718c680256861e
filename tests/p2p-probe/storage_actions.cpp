/*
 * Turns command-line flags into storage actions against a connected peer and prints what happens
 * as one JSON line per event. addTo() fills the action lists while flags are parsed, and run()
 * then carries them out: upload frames, idle streams, RPC calls, and finally a published storage
 * request with a wait for answers. Upload frames go through OpenUploadStream and readAck. RPC
 * arguments and answers cross between JSON and msgpack through jsonToMsgpack and msgpackToJson,
 * while the published request stays JSON text.
 */
#include "tests/p2p-probe/storage_actions.h"

#include <fstream>
#include <mutex>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/msgpack/msgpack.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/multiformats/multibase.h"
#include "lib/p2prpc/host/host.h"
#include "lib/pubsub/net/network.h"
#include "src/p2p/storage/records.h"
#include "src/p2p/upload/sender.h"
#include "src/p2p/upload/stream.h"

namespace probe {
namespace {

using nlohmann::json;
namespace msgpack = base::msgpack;

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Matches on the field name alone, at any depth, so a string under one of these keys must be
// base64 wherever it appears in the argument.
bool isBytesField(std::string_view key) { return key == "Block" || key == "Destination" || key == "Key"; }

// Recurses with the name of the enclosing field in key, because JSON has no byte type and only the
// name tells bytes from text. Arrays hand their own key down, so each string in a "Block" array is
// decoded too. Msgpack is length-prefixed: a container's count goes out first, and exactly that
// many entries must follow.
void jsonToMsgpack(msgpack::Writer& w, const json& j, std::string_view key) {
  switch (j.type()) {
    case json::value_t::object:
      w.mapHeader(uint32_t(j.size()));
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.str(it.key());
        jsonToMsgpack(w, it.value(), it.key());
      }
      break;
    case json::value_t::array:
      w.arrayHeader(uint32_t(j.size()));
      for (const auto& e : j) jsonToMsgpack(w, e, key);
      break;
    case json::value_t::string:
      if (isBytesField(key)) {
        auto b = mf::base64Decode(j.get<std::string>());
        if (!b) throw std::runtime_error("field " + std::string(key) + " is not base64");
        w.bin(*b);
      } else {
        w.str(j.get<std::string>());
      }
      break;
    case json::value_t::boolean: w.boolean(j.get<bool>()); break;
    case json::value_t::number_integer: w.integer(j.get<int64_t>()); break;
    // The parser stores 5 as unsigned and -5 as signed, so both cases are needed; values above
    // INT64_MAX survive only on this path.
    case json::value_t::number_unsigned: w.uinteger(j.get<uint64_t>()); break;
    case json::value_t::number_float: w.float64(j.get<double>()); break;
    default: w.nil(); break;
  }
}

// Each dereference relies on the case having just checked the type. Byte strings come out as
// base64, the same form jsonToMsgpack accepts for its byte fields.
json msgpackToJson(const msgpack::Value& v) {
  switch (v.type()) {
    case msgpack::Type::Nil: return nullptr;
    case msgpack::Type::Bool: return *v.asBool();
    case msgpack::Type::Int: return *v.asInt();
    case msgpack::Type::Uint: return *v.asUint();
    case msgpack::Type::Float32:
    case msgpack::Type::Float64: return *v.asFloat();
    case msgpack::Type::Str: return std::string(*v.asStr());
    case msgpack::Type::Bin: return mf::base64Encode(*v.asBin());
    case msgpack::Type::Array: {
      json a = json::array();
      for (const auto& e : *v.asArray()) a.push_back(msgpackToJson(e));
      return a;
    }
    case msgpack::Type::Map: {
      json o = json::object();
      for (const auto& [k, e] : *v.asMap()) {
        auto name = k.asStr();
        // JSON keys must be strings, so other msgpack keys all become "?"; when a map has several
        // of them, the last value wins.
        o[name ? std::string(*name) : "?"] = msgpackToJson(e);
      }
      return o;
    }
    case msgpack::Type::Ext: {
      // Timestamps are the one extension that is rendered, as RFC 3339 text at offset zero; other
      // extensions show up only as "ext".
      if (auto t = v.asTimestamp()) {
        return tolm::p2p::storage::formatRfc3339Nano(
            base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::seconds(t->seconds) +
                                                                               std::chrono::nanoseconds(t->nanoseconds))),
            std::chrono::seconds(0));
      }
      return "ext";
    }
  }
  return nullptr;
}

// Replaces the placeholders of a storage request's text.
void substitute(json& j, const std::map<std::string, json>& values) {
  if (j.is_string()) {
    // The whole string has to equal a placeholder: "$SELF" is replaced, "id=$SELF" is not. The
    // replacement may be any JSON value, such as an array, and is not searched again.
    auto it = values.find(j.get<std::string>());
    if (it != values.end()) j = it->second;
    return;
  }
  if (j.is_object() || j.is_array()) {
    for (auto& e : j) substitute(e, values);
  }
}

// Sends all frames over one stream in order, waiting for each ack before the next write. Only a
// failed open is reported through out; a later write or ack failure appears in that frame's line.
// An unreadable file or a bad destination throws and ends the run.
void runFrames(const std::vector<StorageActions::Frame>& frames, const std::shared_ptr<p2p::Host>& host,
               const mf::PeerId& peer, Outcome& out) {
  auto stream = tolm::p2p::upload::OpenUploadStream(host, peer, std::chrono::seconds(10));
  if (!stream) {
    out.fail("ack", stream.error());
    return;
  }
  tolm::p2p::upload::BufferedReader reader(**stream);
  bool closed = false;
  for (const auto& f : frames) {
    auto bytes = readFileBytes(f.file);
    tolm::p2p::storage::CidDesc d;
    d.Cid = f.cid.empty() ? ipfs::Block::raw(bytes).cid().toString() : f.cid;
    d.Version = 1;
    // Size stays the true payload size even when a declared length is given; only the frame's own
    // length field is altered below.
    d.Size = int64_t(bytes.size());
    d.Type = "Shard";
    std::vector<uint8_t> frame;
    if (f.proxy) {
      auto to = mf::PeerId::parse(f.to);
      if (!to) throw std::runtime_error("--to " + f.to + ": " + to.error().text());
      frame = tolm::p2p::upload::proxyFrame(d, bytes, *to);
    } else {
      frame = tolm::p2p::upload::pinFrame(d, bytes);
    }
    if (f.declaredLength) {
      // Overwrites bytes 4 to 7 of the finished frame, little-endian, after clamping to 32 bits. A
      // declared 300 (0x12C) is written as 2C 01 00 00.
      const uint32_t n = uint32_t(std::min<uint64_t>(*f.declaredLength, UINT32_MAX));
      for (int i = 0; i < 4; i++) frame[4 + size_t(i)] = uint8_t(n >> (8 * i));
    }
    base::CancelScope scope(base::Context::background(), std::chrono::seconds(20));
    json line = {{"event", "ack"}, {"cid", d.Cid}};
    // After a failure the stream is not used again, but every remaining frame still gets its own
    // line, so lines and frames match one to one.
    if (closed) {
      line["ok"] = false;
      line["error"] = "the stream is closed";
      emit(line);
      continue;
    }
    if (auto w = (*stream)->write(scope.ctx, frame); !w) {
      line["ok"] = false;
      line["error"] = w.error().text();
      closed = true;
      emit(line);
      continue;
    }
    auto ack = tolm::p2p::upload::readAck(scope.ctx, reader);
    if (!ack) {
      line["ok"] = false;
      line["error"] = ack.error().text();
      closed = true;
    } else {
      line["ok"] = true;
      // On success the cid the peer named in its ack replaces the one that was sent, so a mismatch
      // is visible in the output.
      line["cid"] = ack->cid;
      line["accepted"] = ack->accepted;
    }
    emit(line);
  }
  (void)(*stream)->closeWrite(base::Context::background());
}

// Streams that fail to open are dropped, so "opened" can be below count. They are then served one
// after another with 10 seconds each for write and ack: six silent streams can take a minute.
void runIdleStreams(int count, int holdSeconds, const std::shared_ptr<p2p::Host>& host, const mf::PeerId& peer) {
  std::vector<std::shared_ptr<p2prpc::ByteStream>> streams;
  for (int i = 0; i < count; i++) {
    auto s = tolm::p2p::upload::OpenUploadStream(host, peer, std::chrono::seconds(10));
    if (s) streams.push_back(std::move(*s));
  }
  emit({{"event", "idleStreamsOpened"}, {"opened", streams.size()}});
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  const std::string text = "a frame after a long silence";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  tolm::p2p::storage::CidDesc d;
  d.Cid = ipfs::Block::raw(bytes).cid().toString();
  d.Version = 1;
  d.Size = int64_t(bytes.size());
  d.Type = "Shard";
  const auto frame = tolm::p2p::upload::pinFrame(d, bytes);
  size_t answered = 0;
  for (auto& s : streams) {
    base::CancelScope scope(base::Context::background(), std::chrono::seconds(10));
    if (!s->write(scope.ctx, frame)) continue;
    tolm::p2p::upload::BufferedReader reader(*s);
    // Any readable ack counts, whether or not it accepted the frame.
    if (tolm::p2p::upload::readAck(scope.ctx, reader)) answered++;
    s->reset();
  }
  emit({{"event", "idleStreams"}, {"opened", streams.size()}, {"answered", answered}});
}

// The method's text must be valid JSON, otherwise parsing throws before anything is sent. Here
// "$SELF" is the only placeholder that is filled in.
void runRpc(const p2prpc::Client& client, const mf::PeerId& self, const mf::PeerId& peer, const std::string& method,
            const std::string& text) {
  json arg = json::parse(text);
  substitute(arg, {{"$SELF", self.toBase58()}});
  msgpack::Writer w;
  jsonToMsgpack(w, arg, "");
  msgpack::Bytes reply;
  base::CancelScope scope(base::Context::background(), std::chrono::seconds(60));
  auto r = client.call(scope.ctx, peer, "StorageService", method, w.bytes(), &reply, p2prpc::CallOptions{.allowLimited = true});
  json line = {{"event", "rpc"}, {"method", method}, {"ok", r.has_value()}};
  if (!r) line["error"] = r.error().text();
  // Checked apart from the call's result, so a line may hold both an error and a reply. A reply
  // that does not decode is left out.
  if (!reply.empty()) {
    if (auto v = msgpack::decode(reply)) line["reply"] = msgpackToJson(*v);
  }
  emit(line);
}

// The answer handler is in place before the request is published, so an early answer finds it.
void runStorageRequest(const StorageActions& a, const std::shared_ptr<p2p::Host>& host, Outcome& out) {
  // Answers come back over the storage RPC service.
  p2prpc::Server server;
  auto registered = server.registerService(
      "StorageService", {{"ReceiveStorageRequestResponses",
                          [](const base::Context&, const p2prpc::CallInfo& call, std::span<const uint8_t> arg,
                             msgpack::Writer& reply) -> base::Result<void> {
                            json line = {{"event", "answer"}, {"from", call.remotePeer.toBase58()}};
                            if (auto v = msgpack::decode(arg)) line["answer"] = msgpackToJson(*v);
                            emit(line);
                            tolm::tolmtypes::toMsgpack(reply, tolm::tolmtypes::StorageRequestResponse{});
                            return base::ok();
                          }}});
  if (!registered) throw std::runtime_error(registered.error().text());
  p2prpc::serveOn(*host, "/tolm/storage/control", server);

  // A second host in the private data network, to be named as our content node.
  std::shared_ptr<p2p::Host> dataHost;
  std::shared_ptr<p2p::Subscription> dataEvents;
  std::jthread dataWatcher;
  std::map<std::string, json> values = {{"$SELF", host->id().toBase58()}};
  // Without a swarm key the two data-plane placeholders have no entry, and the request is
  // published with their literal text.
  if (!a.dataSwarmKey.empty()) {
    HostFlags f;
    f.swarmKey = a.dataSwarmKey;
    dataHost = makeHost(f, true);
    auto sub = dataHost->eventBus().subscribe({});
    if (sub) dataEvents = *sub;
    values["$DATAPLANE_ID"] = dataHost->id().toBase58();
    values["$DATAPLANE_MADDRS"] = addrsJson(dataHost->listenAddrs(), &dataHost->id());
    if (dataEvents) {
      dataWatcher = std::jthread([dataEvents] {
        // Runs on its own thread with no deadline and ends only when next() yields nothing.
        while (auto e = dataEvents->next(base::Context::background())) {
          if (auto* c = std::get_if<p2p::EvtPeerConnectednessChanged>(&*e); c && c->connectedness == p2p::Connectedness::Connected) {
            emit({{"event", "dataPlaneConnection"}, {"peerId", c->peer.toBase58()}});
          }
        }
      });
    }
  }

  auto router = pubsub::Router::create(host->key());
  auto net = pubsub::HostNetwork::attach(host, router);
  if (!net) throw std::runtime_error(net.error().text());
  router->start();
  auto topic = router->join("/tolmnet/pubsub/storage-requests-1_0_0");
  if (!topic) throw std::runtime_error(topic.error().text());
  auto sub = (*topic)->subscribe();
  if (!sub) throw std::runtime_error(sub.error().text());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms for up to 20 seconds, since a message published before any topic peer is
  // known would reach nobody.
  while ((*topic)->listPeers().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if ((*topic)->listPeers().empty()) {
    out.fail("published", base::Error("no peer shares the storage-request topic"));
  } else {
    // The mesh forms at the router's heartbeat; flood publishing reaches every topic peer anyway.
    json request = json::parse(a.storageRequest);
    substitute(request, values);
    for (int i = 0; i < a.storageRequestCopies; i++) {
      // The ID's last two characters become the copy's index in hex: "ab12" gives "ab00" for copy
      // 0 and "ab0a" for copy 10. The index wraps at 256, so more copies repeat IDs. Shorter IDs
      // stay unchanged, and a single copy keeps its ID as given.
      if (a.storageRequestCopies > 1) {
        std::string id = request.value("ID", "");
        if (id.size() >= 2) id.replace(id.size() - 2, 2, base::sprintf("%02x", i & 0xff));
        request["ID"] = id;
      }
      const std::string text = request.dump();
      base::CancelScope scope(base::Context::background(), std::chrono::seconds(10));
      auto p = (*topic)->publish(scope.ctx, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (!p) {
        out.fail("published", p.error());
      } else {
        emit({{"event", "published"}, {"id", request.value("ID", "")}, {"topicPeers", (*topic)->listPeers().size()}});
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(a.hold));
  // The handler is removed before the server closes, so that no new stream is handed to a server
  // that is shutting down; server is local to this function.
  host->removeStreamHandler("/tolm/storage/control");
  (*net)->close();
  router->close();
  server.close();
  if (dataHost) dataHost->close();
  // Joined after the data host is closed, because the watcher waits on that host's events.
  if (dataWatcher.joinable()) dataWatcher.join();
}

}  // namespace

// The flags' order matters. A cid or declared length is held until the next upload flag, which
// takes it and clears it: with --cid X, --upload-pin a, --upload-pin b, only a gets X. The
// callbacks capture this, so the object must stay in place until parsing is done.
void StorageActions::addTo(Flags& flags) {
  flags.value("--cid", [this](const std::string& v) { pendingCid_ = v; })
      .value("--declare-length", [this](const std::string& v) { pendingLength_ = std::stoull(v); })
      .value("--upload-pin",
             [this](const std::string& v) {
               frames.push_back({false, v, pendingCid_, "", pendingLength_});
               pendingCid_.clear();
               pendingLength_.reset();
             })
      .value("--upload-proxy",
             [this](const std::string& v) {
               frames.push_back({true, v, pendingCid_, "", pendingLength_});
               pendingCid_.clear();
               pendingLength_.reset();
             })
      .value("--to",
             [this](const std::string& v) {
               if (frames.empty() || !frames.back().proxy) throw std::runtime_error("--to follows --upload-proxy");
               frames.back().to = v;
             })
      .value("--rpc-method", [this](const std::string& v) { rpcs.push_back({v, ""}); })
      .value("--rpc-arg",
             [this](const std::string& v) {
               if (rpcs.empty()) throw std::runtime_error("--rpc-arg follows --rpc METHOD");
               rpcs.back().second = v;
             })
      .text("--storage-request", storageRequest)
      .integer("--storage-request-copies", storageRequestCopies)
      .integer("--idle-upload-streams", idleStreams)
      .integer("--collect", hold)
      .text("--data-swarm-key", dataSwarmKey);
}

// The order here is fixed, whatever the order of flags, though frames and calls keep their own
// order within each list. hold serves both as the idle streams' silence and as the time spent
// collecting answers. A call without an argument sends an empty map.
void StorageActions::run(const std::shared_ptr<p2p::Host>& host, const mf::PeerId& peer, Outcome& out) const {
  if (!frames.empty()) runFrames(frames, host, peer, out);
  if (idleStreams > 0) runIdleStreams(idleStreams, hold, host, peer);
  if (!rpcs.empty()) {
    p2prpc::Client client(std::make_shared<p2prpc::HostStreamOpener>(host), "/tolm/storage/control");
    for (const auto& [method, arg] : rpcs) runRpc(client, host->id(), peer, method, arg.empty() ? "{}" : arg);
  }
  if (!storageRequest.empty()) runStorageRequest(*this, host, out);
}

}  // namespace probe
