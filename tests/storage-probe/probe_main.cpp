// storage-probe: one node of the agent's start-up, without the local REST API, driven over
// standard input and output for the multi-process tests of the block codecs, the chunk encoding
// and the block placement.
//
//   storage-probe [--limited]
//
// HOME and the TOLM_... settings are read as the daemon reads them ("config.yaml" under the
// agent's home is loaded, completed and saved). Without --limited the node starts both planes as
// a configured user node, from the agent's "tolmconfig.yaml", and waits until the storage status
// is "READY"; with --limited it starts no plane and sets "READY_LIMITED" (blocks then go through
// the temporary block store and the helper node). It then prints one ready line
// {"event":"ready","dataLocation":...,"status":...} and, for each line of standard input (one JSON
// action), one answer line: {"ok":true,...} or {"ok":false,"error":TEXT}. Actions:
//   {"action":"put-dag","kind":K,"record":{...},"dedupKey":HEX}  -> "cid", "size", "key" (hex)
//   {"action":"get-dag","kind":K,"cid":CID,"key":HEX}            -> "record"
//   {"action":"encode-chunk","file":PATH,"dedupKey":HEX,"peers":N}
//        -> "key" (hex), "shards" (descriptors), "chunkDag" (descriptor)
//   {"action":"place","chunkDags":[...],"fileDags":[...],"size":N,"namespaceDags":[...],
//    "workspaceDags":[...]}
//   {"action":"identity","userId":U,"accountId":A}  (the signed-in user; starts the task loop once)
//   {"action":"volume","name":N,"readKey":HEX}                  -> "mid" (an empty volume, placed)
//   {"action":"upload","file":PATH,"parentMid":MID,"readKey":HEX} -> "taskId" (a "FILE_UPLOAD" task
//        created through the task queue, as POST "/tasks" does)
//   {"action":"task","taskId":ID}  -> "task": {"Status","Step","Progress","FailReason","ErrorMessage","FileMid"}
//   {"action":"record","mid":MID,"readKey":HEX}  -> "record": {"Type","Expiry","Size","Cid"}
// Like the daemon, the probe serves the task-event stream on its socket (TOLM_EVENTS_SOCKET) and,
// once an identity is given, runs the task loop; started again on its HOME it resumes its tasks.
// The download, thumbnail and namespace actions are those of download_actions.h; the workspace,
// trash, send-record and password actions those of namespace_actions.h.
// K is one of "chunk", "file", "folder", "volume", "trash", "workspace". The end of standard
// input ends the probe with status 0. Log lines go to standard error, never to the answers.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "src/agent/wiring.h"
#include "src/cmd/startup.h"
#include "src/config/files.h"
#include "src/config/state.h"
#include "lib/base/memory.h"
#include "lib/base/random.h"
#include "lib/base/unix_socket.h"
#include "src/crypto/encoding.h"
#include "src/events/stream.h"
#include "src/localdb/tasks.h"
#include "src/metrics/instruments.h"
#include "src/mutable/records.h"
#include "src/mutable/state.h"
#include "src/mutable/volumes.h"
#include "src/bytes/hashcid.h"
#include "src/namespace/workspace.h"
#include "src/tasks/handler.h"
#include "src/monitoring/state.h"
#include "src/transfer/dag.h"
#include "src/transfer/files.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"
#include "tests/storage-probe/dag_json.h"
#include "tests/storage-probe/download_actions.h"
#include "tests/storage-probe/namespace_actions.h"

namespace {

using nlohmann::json;
namespace tt = tolm::tolmtypes;
namespace tr = tolm::transfer;

constexpr auto kReadyTimeout = std::chrono::minutes(3);
// Each action's own deadline: a block that nobody serves is not waited for forever. The
// STORAGE_PROBE_ACTION_SECONDS setting gives a longer one (reads of large files in benchmarks).
std::chrono::seconds actionTimeout() {
  const char* set = std::getenv("STORAGE_PROBE_ACTION_SECONDS");
  const long seconds = set ? std::strtol(set, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

std::FILE* answers = stdout;  // the original standard output; set in main

void emit(const json& j) {
  const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), answers);
  std::fflush(answers);
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
T need(base::Result<T> r) {
  if (!r) throw Failure(r.error().text());
  return std::move(*r);
}
void need(base::Result<void> r) {
  if (!r) throw Failure(r.error().text());
}

std::vector<uint8_t> hexField(const json& action, const char* key) {
  if (!action.contains(key)) return {};
  return need(tolm::crypto::hexDecode(action.at(key).get<std::string>()));
}

std::string text(const json& j, const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : ""; }
int64_t number(const json& j, const char* key) { return j.contains(key) ? j.at(key).get<int64_t>() : 0; }

json stored(const tr::StoredDag& s) {
  return json{{"ok", true}, {"cid", s.cid}, {"size", s.size}, {"key", tolm::crypto::hexEncode(s.key)}};
}

json putDag(const base::Context& ctx, const json& a) {
  const std::string kind = text(a, "kind");
  const json r = a.value("record", json::object());
  const std::vector<uint8_t> dedupKey = hexField(a, "dedupKey");
  if (kind == "chunk") {
    auto ecc = r.value("EccParam", json::object());
    auto block = need(tr::AddChunkDag(ctx, "FileChunk", number(r, "Version"), number(ecc, "Data"),
                                      number(ecc, "Parity"), storageprobe::cidDescsFromJson(r.value("Shards", json())),
                                      number(r, "Size")));
    return json{{"ok", true}, {"cid", block.cid().toString()}, {"size", block.data().size()}, {"key", ""}};
  }
  if (kind == "file") {
    std::optional<std::span<const uint8_t>> key;
    if (a.contains("dedupKey")) key = dedupKey;
    auto file = need(tr::AddFileDag(ctx, key, text(r, "Name"), number(r, "Version"), "File",
                                    storageprobe::midDescsFromJson(r.value("Chunks", json()))));
    return json{{"ok", true},
                {"cid", file.block.cid().toString()},
                {"size", file.block.data().size()},
                {"key", tolm::crypto::hexEncode(file.key)}};
  }
  if (kind == "folder") {
    return stored(need(tr::AddFolderDag(ctx, dedupKey, text(r, "Name"), number(r, "Version"), "Directory",
                                        storageprobe::midDescsFromJson(r.value("Content", json())),
                                        text(r, "VolumeMid"))));
  }
  if (kind == "volume") {
    return stored(need(tr::AddVolumeDag(ctx, dedupKey, text(r, "Name"), number(r, "Version"), "Volume",
                                        storageprobe::midDescsFromJson(r.value("Content", json())))));
  }
  if (kind == "trash") {
    return stored(need(tr::AddTrashDag(ctx, number(r, "Version"), "Trash",
                                       storageprobe::trashDescsFromJson(r.value("Content", json())))));
  }
  if (kind == "workspace") {
    const auto trash = storageprobe::midDescFromJson(r.value("Trash", json::object()));
    return stored(need(tr::AddWorkspaceDag(ctx, "Workspace", number(r, "Version"),
                                           storageprobe::midDescsFromJson(r.value("Volumes", json())), trash.Mid,
                                           trash.Version, trash.Size, trash.Type, trash.Name)));
  }
  throw Failure("unknown kind " + kind);
}

json getDag(const base::Context& ctx, const json& a) {
  const std::string kind = text(a, "kind");
  const std::string cid = text(a, "cid");
  const std::vector<uint8_t> key = hexField(a, "key");
  json record;
  if (kind == "chunk") record = storageprobe::toJson(need(tr::GetChunkDag(ctx, cid)));
  else if (kind == "file") record = storageprobe::toJson(need(tr::GetFileDag(ctx, cid, key)));
  else if (kind == "folder") record = storageprobe::toJson(need(tr::GetFolderDag(ctx, cid, key)));
  else if (kind == "volume") record = storageprobe::toJson(need(tr::GetVolumeDag(ctx, cid, key)));
  else if (kind == "trash") record = storageprobe::toJson(need(tr::GetTrashDag(ctx, cid, key)));
  else if (kind == "workspace") record = storageprobe::toJson(need(tr::GetWorkspaceDag(ctx, cid, key)));
  else throw Failure("unknown kind " + kind);
  return json{{"ok", true}, {"record", record}};
}

json encodeChunk(const base::Context& ctx, const json& a) {
  std::ifstream in(text(a, "file"), std::ios::binary);
  if (!in) throw Failure("cannot read " + text(a, "file"));
  std::vector<tr::Bytes> chunks{tr::Bytes(std::istreambuf_iterator<char>(in), {})};
  std::optional<std::span<const uint8_t>> dedup;
  const std::vector<uint8_t> dedupKey = hexField(a, "dedupKey");
  if (a.contains("dedupKey")) dedup = dedupKey;
  std::vector<tr::Bytes> keys;
  need(tr::CompressAndEncryptChunks(chunks, dedup, keys));
  tt::FinalPeersStruct peers;
  for (int64_t i = 0; i < number(a, "peers"); ++i) peers.DataShards["peer-" + std::to_string(i)] = {};
  tr::ShardTable table;
  const std::string mptr = text(a, "mptr");
  need(tr::GenerateAndAddAllShardsToLocalBlockStore(ctx, mptr, chunks, peers, false, nullptr, table));
  std::vector<tt::CidDesc> descs;
  need(tr::BuildChunkCidDescList(ctx, mptr, chunks, table, false, descs));
  json shards = json::array();
  for (const auto& d : table[0]) shards.push_back(storageprobe::toJson(d));
  return json{{"ok", true},
              {"key", tolm::crypto::hexEncode(keys[0])},
              {"shards", shards},
              {"chunkDag", storageprobe::toJson(descs.at(0))}};
}

json place(const base::Context& ctx, const json& a) {
  need(tr::AdaptiveMetaDataBlockPinning(ctx, storageprobe::cidDescsFromJson(a.value("chunkDags", json())),
                                        storageprobe::cidDescsFromJson(a.value("fileDags", json())), number(a, "size"),
                                        storageprobe::cidDescsFromJson(a.value("namespaceDags", json())),
                                        storageprobe::cidDescsFromJson(a.value("workspaceDags", json()))));
  return json{{"ok", true}};
}

std::once_flag taskLoopStarted;

json identity(const json& a) {
  tolm::mutablelayer::SetCurrentIdentity(text(a, "userId"), "");
  tolm::mutablelayer::SetCurrentUserAccountID(text(a, "accountId"));
  std::call_once(taskLoopStarted, [] {
    static std::jthread loop([] { tolm::tasks::TaskHandler().ExecuteNextTask(base::Context::background()); });
  });
  return json{{"ok", true}};
}

// An empty volume made by the namespace (dedup key, empty DAG, record), its block then placed on
// the metadata peers as a new workspace places it.
json volume(const base::Context& ctx, const json& a) {
  const auto v = need(tolm::fsnamespace::CreateVolume(ctx, text(a, "name"), hexField(a, "readKey")));
  tt::CidDesc desc;
  desc.Cid = v.Cid;
  desc.Version = 1;
  std::error_code ec;
  const auto size = std::filesystem::file_size(tr::dataLocation() + "/tmpStorage/" + v.Cid, ec);
  desc.Size = ec ? 0 : int64_t(size);
  desc.Type = "EncDataDag";
  desc.MPTR = v.Mid;
  desc.HashCID = tolm::bytes::buildHashCID(v.Cid);
  need(tr::AdaptiveMetaDataBlockPinning(ctx, {}, {}, desc.Size, {desc}, {}));
  return json{{"ok", true}, {"mid", v.Mid}};
}

json upload(const base::Context& ctx, const json& a) {
  tolm::task::TaskDesc t;
  t.TaskId = tolm::crypto::hexEncode(base::randomBytes(16));
  t.Type = std::string(tolm::task::TaskTypeFileUpload);
  t.Status = std::string(tolm::task::TaskStatusPending);
  t.TimeStamps.Submitted = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string file = text(a, "file");
  t.Payload = json{{"parentMid", text(a, "parentMid")},
                   {"filePath", file},
                   {"filename", std::filesystem::path(file).filename().string()}}
                  .dump();
  need(tolm::tasks::TaskHandler().CreateTask(ctx, t, {}, hexField(a, "readKey")));
  return json{{"ok", true}, {"taskId", t.TaskId}};
}

json task(const json& a) {
  auto t = need(tolm::localdb::GetTask(text(a, "taskId")));
  const auto* m = t.uploadMetadata();
  return json{{"ok", true},
              {"task", {{"Status", t.Status},
                        {"Step", t.Step},
                        {"Progress", t.Progress},
                        {"FailReason", t.FailReason},
                        {"ErrorMessage", t.ErrorMessage},
                        {"FileMid", m ? m->FileMid : ""}}}};
}

json record(const base::Context& ctx, const json& a) {
  auto r = need(tolm::mutablelayer::GetMutableRecord(ctx, text(a, "mid"), hexField(a, "readKey")));
  return json{{"ok", true}, {"record", {{"Type", r.Type}, {"Expiry", r.Expiry}, {"Size", r.Size}, {"Cid", r.Cid}}}};
}

json answer(const base::Context& ctx, const std::string& line) {
  try {
    const json a = json::parse(line);
    const std::string action = text(a, "action");
    if (action == "put-dag") return putDag(ctx, a);
    if (action == "get-dag") return getDag(ctx, a);
    if (action == "encode-chunk") return encodeChunk(ctx, a);
    if (action == "place") return place(ctx, a);
    if (action == "identity") return identity(a);
    if (action == "volume") return volume(ctx, a);
    if (action == "upload") return upload(ctx, a);
    if (action == "task") return task(a);
    if (action == "record") return record(ctx, a);
    if (auto handled = storageprobe::downloadAction(ctx, action, a)) return *handled;
    if (auto handled = storageprobe::namespaceAction(ctx, action, a)) return *handled;
    return json{{"ok", false}, {"error", "unknown action " + action}};
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
}

// Starts both planes as a user node does once it has its configuration, and waits for "READY".
bool startPlanes() {
  const auto& hooks = tolm::cmd::startupHooks();
  if (!hooks.startContentNode || !hooks.startControlPlane) {
    emit(json{{"event", "error"}, {"error", "this agent has no planes to start"}});
    return false;
  }
  tolm::config::LoadTolmConfigFile();
  const auto tolmConfig = tolm::config::TolmAgentConfig();
  hooks.startContentNode(tolmConfig.DataPlaneSuperNodes, tolmConfig.DataPlaneSwarmKey);
  hooks.startControlPlane(tolmConfig.ControlPlaneSuperNodes, false);
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (tolm::monitoring::GetStorageStatus() != tolm::monitoring::READY) {
    if (std::chrono::steady_clock::now() > deadline) {
      emit(json{{"event", "error"}, {"error", "the storage status did not become READY: " +
                                                   tolm::monitoring::GetStorageStatus()}});
      return false;
    }
    base::Context::background().waitFor(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool limited = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--limited") {
      limited = true;
    } else {
      std::fprintf(stderr, "usage: storage-probe [--limited]\n");
      return 2;
    }
  }
  // Answers keep the original standard output; everything else written there goes to stderr.
  answers = ::fdopen(::dup(STDOUT_FILENO), "w");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  base::keepLargeBuffersMapped();  // as the agent allocates
  tolm::agent::installAgent();
  // The core instruments, as the agent has them from its start (the probe opens no listener,
  // where the agent installs them): without them every timed block operation logs an error.
  tolm::metrics::installCoreMetrics(tolm::metrics::RegisterPrometheusMetrics());
  tolm::cmd::StartupHooks hooks = tolm::cmd::startupHooks();
  hooks.openListeners = nullptr;
  hooks.startUserNode = nullptr;
  hooks.afterDaemonStart = nullptr;
  hooks.serveProfiling = nullptr;
  tolm::cmd::installStartupHooks(hooks);
  tolm::cmd::initPackagesSequential("", std::nullopt, false, false);

  if (limited) {
    // No plane runs: the status is held where the probe put it.
    tolm::monitoring::SelfMonitoringPaused = true;
    tolm::monitoring::SetStorageStatus(tolm::monitoring::READY_LIMITED);
  } else if (!startPlanes()) {
    return 1;
  }
  // The task-event stream, as the daemon serves it.
  std::jthread eventStream;
  if (auto fd = base::listenUnixSocket(tolm::events::eventSocketPath())) {
    eventStream = std::jthread([fd = *fd] { tolm::events::Initialize(base::Context::background(), fd); });
  } else {
    emit(json{{"event", "error"}, {"error", "cannot open the task-event socket: " + fd.error().text()}});
    return 1;
  }
  emit(json{{"event", "ready"}, {"dataLocation", tr::dataLocation()}, {"status", tolm::monitoring::GetStorageStatus()}});
  const base::Context ctx = base::Context::background().withValue("traceID", std::string("storage-probe"));
  const auto timeout = actionTimeout();
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    base::CancelScope action(ctx, timeout);
    emit(answer(action.ctx, line));
  }
  std::fflush(answers);
  std::_Exit(0);  // the planes' activities end with the process
}
