// The task, file, directory, move and rename routes through the router, the validator and the
// binders: the platform faked on loopback, the task queue faked, no planes (so every read of a
// block fails as it would on a node whose content is unreachable).
#include <filesystem>

#include "src/api/handlers/steps.h"
#include "src/api/handlers/user_data_routes_fixture_test.h"

namespace tolm::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Requests built by the fixture's call and postTask go in at the router, and the tests judge the
// status and body that come back together with what the request left behind: calls recorded by the
// fake queue, read events, parent locks and places for network reads. Two plain tests come first,
// on the JSON a stored task turns into and on the order of task ids. Storage status, agent config,
// clock, locks and read places live outside the single request, so the order of steps inside a
// test matters: a status is set before the call it should affect, and an injected queue failure
// stays until it is replaced or reset.
TEST(TaskInfoAnswer, BuiltFromTheStoredTask) {
  // The payload's createDate is the number 12, but the answer below carries an empty string for
  // it, while filePath and parentMid come through as stored.
  task::TaskDesc t{.TaskId = "t1", .Type = "FILE_UPLOAD", .Status = "FAILED", .Progress = 40, .FailReason = "RETRIABLE",
                   .Payload = R"({"filePath":"/a","createDate":12,"parentMid":"p"})", .NbTentatives = 3,
                   .ErrorMessage = "not_enough_peers"};
  t.TimeStamps.Submitted = 100;
  // The second execution sets Started alone, so the answer must still print stopped, succeeded and
  // failed as 0 instead of leaving them out.
  t.TimeStamps.Executions = {{.Started = 101, .Stopped = 0, .Succeeded = 0, .Failed = 102}, {.Started = 103}};
  // The whole text is compared, so a renamed, added or dropped key fails here. The keys stand in
  // alphabetical order at each level. No Metadata was set on this task, and the answer has no
  // resultMid.
  EXPECT_EQ(TaskDescToTaskInfo(t),
            R"({"errorMessage":"not_enough_peers","failReason":"RETRIABLE","id":"t1","jsonMetadata":{"createDate":"",)"
            R"("filePath":"/a","parentMid":"p"},"nbTentatives":3,"progress":40,"status":"FAILED","timestamps":)"
            R"({"executions":[{"failed":102,"started":101,"stopped":0,"succeeded":0},{"failed":0,"started":103,)"
            R"("stopped":0,"succeeded":0}],"submitted":100},"type":"FILE_UPLOAD"})");
  struct Case {
    std::string payload;
    std::string expect;  // the answer's "jsonMetadata", "-" when absent
  };
  // An array payload gives a null jsonMetadata, while text that is not JSON and a literal null
  // both leave the key out. An empty object stays empty: no createDate is added to it.
  for (const Case& c : {Case{"[1]", "null"}, Case{"not json", "-"}, Case{"null", "-"}, Case{"{}", "{}"}}) {
    task::TaskDesc u{.TaskId = "t", .Type = "FILE_UPLOAD", .Payload = c.payload};
    u.Metadata = task::FileUploadOrUpdateMetadata{.FileMid = "m9"};
    auto j = nlohmann::json::parse(TaskDescToTaskInfo(u));
    // The absent key is mapped to "-" because dump() of a JSON null gives "null", and the cases
    // have to tell the two apart.
    EXPECT_EQ(j.contains("jsonMetadata") ? j["jsonMetadata"].dump() : "-", c.expect) << c.payload;
    EXPECT_EQ(j["resultMid"], "m9");
    // A task that never ran must answer an empty array here, not null, so that a client can loop
    // over it without a check.
    EXPECT_EQ(j["timestamps"]["executions"], nlohmann::json::array());
  }
  task::TaskDesc other{.TaskId = "t", .Type = "OTHER"};
  EXPECT_FALSE(nlohmann::json::parse(TaskDescToTaskInfo(other)).contains("resultMid"));
}

// The task list relies on this order, since it is sorted by id. The 50 ids are made back to back,
// many of them probably within one clock tick, which is where an id built from time alone would
// lose its order. is_sorted lets equal neighbours pass, so uniqueness is not checked here.
TEST(TaskIds, SortInCreationOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(GetNewUUIDv6());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front().size(), 36u);
  // In the 36-character form the version digit follows two groups and two hyphens: 8 + 1 + 4 + 1 =
  // 14.
  EXPECT_EQ(ids.front()[14], '6');
}

TEST_F(UserDataRoutes, TaskRoutesRefuseOutsideTheReadyStatesAfterHandingTheTokenOn) {
  monitoring::SetStorageStatus(monitoring::STARTING);
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/tasks"}, {"DELETE", "/tasks"}, {"POST", "/tasks/control?action=pause"}, {"GET", "/tasks/t1"},
      {"DELETE", "/tasks/t1"}, {"POST", "/tasks/t1/cancel"}, {"POST", "/tasks/t1/retry"}};
  int n = 0;
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    // Each route gets a token for a different user. With one shared token, the CurrentUserJWT
    // check below would pass on the value an earlier request had left, even if this route had not
    // handed its own on.
    const std::string token = userToken("auth0|gate" + std::to_string(n++));
    Answer a = call(method, target, "", {{"X-Tolm-Read-Key", "ab"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.message(), "agent is not in a valid mode - STARTING");
    EXPECT_EQ(mutablelayer::CurrentUserJWT(), token);
  }
  Answer created = postTask("FILE_UPLOAD", metadata((dir.path() / "file.bin").string()));
  EXPECT_EQ(created.message(), "agent is not in a valid mode - STARTING");
  // None of the refused requests may have got as far as the queue, the creation included.
  EXPECT_TRUE(queue->calls.empty());
}

// Each bad form is refused with its own message and leaves the queue untouched; then a good
// upload, a good update, the list, a bad read key and a failing queue follow on the same fake. The
// later parts count on the earlier ones having added no tasks.
TEST_F(UserDataRoutes, TaskCreationChecksItsFormInOrder) {
  putRecord("parent-1", "DIRECTORY");
  putRecord("trashed", "DIRECTORY", -1);
  putRecord("file-1", "FILE");
  const std::string file = (dir.path() / "file.bin").string();
  const std::string fifo = (dir.path() / "fifo").string();
  // A FIFO exists, so a check for existence alone lets it through, and opening one for reading
  // blocks until a writer appears. The route has to look at the kind of file before it opens it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string mib(1048576, 't');
  // The same file named from the test's working directory, which the daemon would take it against.
  const std::string relative = std::filesystem::relative(file).string();
  // The field local is false for a form sent as a TCP client would send it. The message is matched
  // as a prefix because some texts go on with details, such as the JSON library's parse error.
  struct Case {
    std::string name, type, metadata;
    std::vector<std::pair<std::string, std::string>> thumbnails;
    bool local;
    int status;
    std::string message;  // prefix
  };
  // The cases also fix which fault is named first. The TCP case names a file that exists, so its
  // 403 cannot come from the file checks, and the form without a parent lacks a file name too, yet
  // the parent is reported. The two thumbnail parts of 600000 bytes are each under 1048576 but
  // total 1200000, so the sum is what counts. The NUL name is built with an explicit length of 3,
  // since a plain literal would end at "a".
  const Case cases[] = {
      {"lower-case type", "file_upload", metadata(file), {}, true, 400, "Task type not supported"},
      {"not JSON", "FILE_UPLOAD", "{oops", {}, true, 400, "[json.exception.parse_error"},
      {"no file path", "FILE_UPLOAD", R"({"parentMid":"parent-1"})", {}, true, 400, "filePath is not provided"},
      {"over TCP", "FILE_UPLOAD", metadata(file), {}, false, 403, "filePath is accepted only from local clients"},
      {"missing file", "FILE_UPLOAD", metadata(file + ".none"), {}, true, 400, file + ".none file does not exist"},
      {"a FIFO", "FILE_UPLOAD", metadata(fifo), {}, true, 400, fifo + " is not a regular file"},
      {"a relative path", "FILE_UPLOAD", metadata(relative), {}, true, 400, relative + " is not an absolute path"},
      {"two parts over 1 MiB", "FILE_UPLOAD", metadata(file), {{"thumbnail", std::string(600000, 'a')}, {"thumbnail", std::string(600000, 'b')}}, true, 400, "thumbnail size exceeds 1MB"},
      {"one byte over 1 MiB", "FILE_UPLOAD", metadata(file), {{"thumbnail", mib + "x"}}, true, 400, "thumbnail size exceeds 1MB"},
      {"no parent", "FILE_UPLOAD", nlohmann::json{{"filePath", file}}.dump(), {}, true, 400, "parentMid is not provided"},
      {"update without mid", "FILE_UPDATE", metadata(file), {}, true, 400, "mid is not provided"},
      {"no file name", "FILE_UPLOAD", nlohmann::json{{"filePath", file}, {"parentMid", "parent-1"}}.dump(), {}, true, 400,
       "invalid name: a name cannot be empty"},
      {"file name ..", "FILE_UPLOAD", nlohmann::json{{"filePath", file}, {"parentMid", "parent-1"}, {"filename", ".."}}.dump(),
       {}, true, 400, "invalid name: a name cannot be \".\" or \"..\""},
      {"file name a/b", "FILE_UPLOAD", nlohmann::json{{"filePath", file}, {"parentMid", "parent-1"}, {"filename", "a/b"}}.dump(),
       {}, true, 400, "invalid name: a name cannot contain \"/\""},
      {"file name with NUL", "FILE_UPLOAD",
       nlohmann::json{{"filePath", file}, {"parentMid", "parent-1"}, {"filename", std::string("a\0b", 3)}}.dump(), {}, true,
       400, "invalid name: a name cannot contain control characters"},
      {"file name of 300 bytes", "FILE_UPLOAD",
       nlohmann::json{{"filePath", file}, {"parentMid", "parent-1"}, {"filename", std::string(300, 'n')}}.dump(), {}, true,
       400, "invalid name: a name cannot be longer than 255 bytes"},
      {"trashed parent", "FILE_UPLOAD", metadata(file, "trashed"), {}, true, 405, "Invalid Operation"},
      {"unknown parent", "FILE_UPLOAD", metadata(file, "nobody"), {}, true, 500, "unable to get Mutable record for mid nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = postTask(c.type, c.metadata, c.thumbnails, c.local);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.message(), StartsWith(c.message));
  }
  EXPECT_TRUE(queue->calls.empty()) << "a refused form reached the queue";

  // "FILEPATH" in capitals, a thumbnail of exactly 1 MiB: the task is created.
  Answer ok = postTask("FILE_UPLOAD",
                       nlohmann::json{{"FILEPATH", file}, {"parentMid", "parent-1"}, {"fileName", "file.bin"}, {"createDate", 5}}
                           .dump(),
                       {{"thumbnail", mib}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.json();
  // A new task answers with all its fields filled in, empty where there is nothing to tell yet. An
  // upload has no resultMid at this point because its file does not exist yet.
  EXPECT_EQ(j["status"], "PENDING");
  EXPECT_EQ(j["progress"], 0);
  EXPECT_EQ(j["failReason"], "");
  EXPECT_EQ(j["errorMessage"], "");
  EXPECT_EQ(j["resultMid"], "");
  EXPECT_EQ(j["jsonMetadata"]["createDate"], "");
  EXPECT_EQ(j["timestamps"]["executions"], nlohmann::json::array());
  EXPECT_GT(j["timestamps"]["submitted"].get<int64_t>(), 0);
  // The number is the thumbnail's byte count, so a thumbnail exactly at the limit arrives at the
  // queue whole.
  EXPECT_EQ(queue->calls.back(), "create:1048576");
  EXPECT_EQ(queue->tasks.back().UserJWT, userToken("auth0|u1")) << "the task keeps the request's token";

  // An update names the file it replaces, so its resultMid is known from the start. This form has
  // no file name, which an upload would be refused for.
  Answer update = postTask("FILE_UPDATE", nlohmann::json{{"filePath", file}, {"parentMid", "parent-1"}, {"mid", "file-1"}}.dump());
  ASSERT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(update.json()["resultMid"], "file-1");

  // Listed in id order (ids sort by creation).
  Answer list = call("GET", "/tasks", "", {{"X-Tolm-Read-Key", "ab"}});
  // Two tasks, the upload and the update: the refused forms above added none. The assertion also
  // guards the indexing that follows.
  ASSERT_EQ(list.json().size(), 2u);
  EXPECT_EQ(list.json()[0]["id"], j["id"]);
  EXPECT_LT(list.json()[0]["id"].get<std::string>(), list.json()[1]["id"].get<std::string>());

  // The metadata is an empty object, which has no filePath either, yet the answer is about the
  // read key: the key is decoded before the metadata is checked.
  Answer bad = call("POST", "/tasks", form({{"type", "FILE_UPLOAD"}, {"jsonMetadata", "{}"}, {"metadataVersion", "1"}}),
                    {{"X-Tolm-Read-Key", "zz"}}, true, "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.message(), StartsWith("Error decoding readKey :zz "));

  // The fake now fails creation, and the route passes the queue's own text on with 500. The
  // failure stays set, so a successful creation could not follow this without a reset.
  queue->failure = base::Error("prepare failed");
  Answer failed = postTask("FILE_UPLOAD", metadata(file));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.message(), "prepare failed");
}

// The fake queue is told which error to return, and the test checks how the routes translate it.
// The same request can thus answer differently, as DELETE on t1 does with 409 and then 500.
TEST_F(UserDataRoutes, TaskReadsRemovalsRetriesAndControl) {
  queue->tasks.push_back({.TaskId = "t1", .Type = "FILE_UPLOAD", .Status = "SUCCESSFUL"});
  EXPECT_EQ(call("GET", "/tasks/t1", "", {{"X-Tolm-Read-Key", "ab"}}).json()["status"], "SUCCESSFUL");
  struct Case {
    std::string method, target;
    std::optional<base::Error> failure;
    int status;
    std::string body;  // the message, or the whole plain body
  };
  // ErrNotAllowed and ErrNotAFailedTask become 409, ErrKeyNotFoundInBucket becomes 404, and other
  // errors become 500 with their text. The control route puts the action in front of that text, so
  // "busy" reads "Failed to pause tasks: busy".
  const Case cases[] = {
      {"GET", "/tasks/none", std::nullopt, 404, "Task not found"},
      {"DELETE", "/tasks/t1", tasks::ErrNotAllowed, 409, "Task is not in a state that allows removal"},
      {"DELETE", "/tasks/none", localdb::ErrKeyNotFoundInBucket, 404, "Task not found"},
      {"DELETE", "/tasks/t1", base::Error("disk"), 500, "disk"},
      {"POST", "/tasks/t1/retry", tasks::ErrNotAFailedTask, 409, "Task is not in a state that allows retryal"},
      {"POST", "/tasks/none/retry", localdb::ErrKeyNotFoundInBucket, 404, "Task not found"},
      {"POST", "/tasks/control?action=pause", base::Error("busy"), 500, "Failed to pause tasks: busy"},
      {"POST", "/tasks/control?action=unpause", base::Error("busy"), 500, "Failed to unpause tasks: busy"},
      {"DELETE", "/tasks", base::Error("disk"), 500, "disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Assigned on each turn, nullopt included, so no case inherits the error of the one before it.
    // The first case has no error set: its 404 comes from the task not being there.
    queue->failure = c.failure;
    Answer a = call(c.method, c.target, "", {{"X-Tolm-Read-Key", "ab"}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.message(), c.body);
  }
  // The last case leaves its "disk" error in place, and without this reset the successful calls
  // below would fail with it.
  queue->failure.reset();
  EXPECT_EQ(call("DELETE", "/tasks/t1").status, 204);
  EXPECT_EQ(call("DELETE", "/tasks").status, 204);
  // No task t2 was added to the fake. With no failure set it accepts the retry and the cancel, so
  // these lines check the routes' success answers and not a change of state.
  Answer retried = call("POST", "/tasks/t2/retry");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.json()["status"], "PENDING");
  EXPECT_EQ(call("POST", "/tasks/t2/cancel").status, 204);
  for (const char* action : {"pause", "unpause"}) {
    Answer a = call("POST", std::string("/tasks/control?action=") + action);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "Operation successful.");
  }
  EXPECT_EQ(call("POST", "/tasks/control?action=stop").status, 400);  // outside the document's values
}

// The parameter checks, the record lookup and the block read fail with different statuses, which
// shows how far each request got.
TEST_F(UserDataRoutes, FileRoutesCheckTheirParameters) {
  putRecord("dir-1", "DIRECTORY");
  putRecord("file-1", "FILE");
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", kReadKeyHex}};
  struct Case {
    std::string target;
    int status;
    std::string message;  // prefix
  };
  // The limit without an offset is refused, but the offset without a limit next to
  // metadata_only=true is not: that request goes on to the metadata read and fails there. An
  // unknown mid and a folder are both stopped at the record, with 500 and 405.
  const Case cases[] = {
      {"/files/file-1?limit=2", 400, "Only one of offset or limit query parameter provided. Both should be provided"},
      {"/files/file-1?offset=-1&limit=5", 502, "Limit or Offset cannot be negative"},
      {"/files/file-1?metadata_only=true&offset=3", 500, "Unable to get file metadata with mid file-1 error : "},
      {"/files/dir-1", 405, "Invalid Operation"},
      {"/files/nobody", 500, "unable to get Mutable record for mid nobody"},
      {"/files/file-1?metadata_only=false", 500, "Unable to get file metadata with mid file-1 error : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = call("GET", c.target, "", key);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.message(), StartsWith(c.message));
  }
  // The failed content reads sent their events; the metadata form and the refusals did not.
  std::lock_guard lock(eventsMu);
  // Of the six requests, the last one, with metadata_only=false, is the single one to get as far
  // as reading content, hence one event. The size is asserted so that events[0] exists.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].first);
  EXPECT_FALSE(events[0].second.empty());
}

TEST_F(UserDataRoutes, ThumbnailRoutes) {
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", kReadKeyHex}};
  auto put = [&](const std::string& body) {
    return call("PUT", "/files/file-1/thumbnail", body, key, true, "application/octet-stream");
  };
  // The character @ is not in the base64 alphabet, so decoding fails before there is a size to
  // check.
  EXPECT_THAT(put("@@@@").message(), StartsWith("Error decoding thumbnail content: "));
  // One byte over 1 MiB once decoded. As base64 the body is longer, 4 characters for every 3 bytes
  // begun: 349526 * 4 = 1398104. It must still get through to the thumbnail's own check and be
  // answered with that message.
  const std::string over = mf::base64Encode(std::vector<uint8_t>(1048577, 1));
  Answer large = put(over);
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.message(), "thumbnail size exceeds 1MB");

  // The batch read answers in any status, checks the count before the read key.
  monitoring::SetStorageStatus(monitoring::IDLE);
  std::vector<std::string> mids51(51, "m");
  Answer many = call("POST", "/files/thumbnail", nlohmann::json{{"mids", mids51}}.dump(), {{"X-Tolm-Read-Key", "zz"}});
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.message(), "More than max limit number of mid's sent. Count should be less than or equal 50");
  // The same bad key with a single mid: the count passes now, so this time it is the key that is
  // refused.
  Answer badKey = call("POST", "/files/thumbnail", R"({"mids":["m"]})", {{"X-Tolm-Read-Key", "zz"}});
  EXPECT_EQ(badKey.status, 400);
  // An empty list is not an error. The body is the JSON null with a newline after it, not an empty
  // array, and clients see exactly these bytes.
  Answer none = call("POST", "/files/thumbnail", R"({"mids":[]})", key);
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "null\n");

  // The parameters are complete and the key is good, so the 404 comes from the route itself and
  // not from a check on the request.
  Answer gone = call("POST", "/files?name=a&directory_mid=d", "x", key, true, "application/octet-stream");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.message(), "This API is depreciated");
  EXPECT_EQ(call("GET", "/files/m/some-path", "", key).status, 200);
}

// Reads of stored files and folders wait on peers while holding a worker of the server: once
// their share of the workers waits on the network, each further read that must go to the network
// too is refused at once, a read that need not is served, and once a place frees they answer as
// before. (No block is held here: every block read goes to the network.)
TEST_F(UserDataRoutes, ReadsBeyondTheirShareOfTheWorkersAreRefusedAtOnce) {
  // Records whose blocks every read below needs; none is held.
  mutablelayer::MutableRecord file{.Mid = "file-1", .Cid = "bafy-file-1", .BlockKey = std::string(64, 'b'), .Type = "FILE"};
  // The thumbnail's cid gives the two thumbnail routes a block to fetch. They have to need the
  // network to be refused for want of a place.
  file.Metadata = mutablelayer::MutableRecordMetadata{{"thumbnailCid", "bafy-thumbnail-1"}};
  ASSERT_TRUE(mutablelayer::CreateMutableRecord(base::Context::background(), file, kReadKey));
  putRecord("dir-1", "DIRECTORY");
  putRecord("volume-1", "VOLUME");
  putRecord("trash-1", "TRASH");
  putRecord("dir-2", "DIRECTORY");
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", kReadKeyHex}};
  // Takes all kNetworkReads places of the current transport and checks that one more is refused.
  // The caller's vector owns the slots, and a place stays taken for as long as its slot lives. A
  // failed ASSERT in here leaves the lambda, not the test.
  const auto places = [](std::vector<std::unique_ptr<NetworkReadSlot>>& into) {
    for (int i = 0; i < kNetworkReads; ++i) {
      into.push_back(std::make_unique<NetworkReadSlot>(base::Context::background()));
      ASSERT_TRUE(into.back()->take());
      ASSERT_TRUE(into.back()->taken());
    }
    NetworkReadSlot beyond(base::Context::background());
    EXPECT_FALSE(beyond.take());
    EXPECT_TRUE(beyond.refused());
  };
  // Remote readers have places of their own: all of theirs taken, the socket still reads.
  std::vector<std::unique_ptr<NetworkReadSlot>> remote;
  {
    // The scope decides whose share the slots are taken from, and it ends with the block. The
    // vector is declared outside, so the remote places stay taken for the rest of the test while
    // new slots count against the local share.
    ReadTransportScope tcp(false);
    places(remote);
  }
  // A 500 is the good outcome here: the read got its place and failed on the block that is not
  // held. A 429 would mean that the remote readers had used up the local places.
  EXPECT_EQ(call("GET", "/files/file-1?metadata_only=true", "", key).status, 500);
  std::vector<std::unique_ptr<NetworkReadSlot>> busy;
  places(busy);
  const std::pair<std::string, std::string> reads[] = {
      {"GET", "/files/file-1"},           {"GET", "/files/file-1?metadata_only=true"},
      {"GET", "/files/file-1/thumbnail"}, {"POST", "/files/thumbnail"},
      {"GET", "/directories/dir-1"},      {"GET", "/volumes/volume-1"},
      {"GET", "/trash/trash-1"},
  };
  for (const auto& [method, target] : reads) {
    SCOPED_TRACE(method + " " + target);
    // The batch route takes its mids from the body; the other reads name theirs in the path and
    // send none.
    Answer a = call(method, target, method == "POST" ? R"({"mids":["file-1"]})" : "", key);
    EXPECT_EQ(a.status, 429) << a.body;
    EXPECT_EQ(a.message(), kReadsRefused);
  }
  // Answered from the record alone, without a block: not refused.
  Answer folder = call("GET", "/files/dir-2", "", key);
  EXPECT_EQ(folder.status, 405) << folder.body;
  EXPECT_EQ(folder.message(), "Invalid Operation");
  // Destroying one slot frees one place. The same metadata request that got 429 in the loop now
  // gets through to the block read and fails there with 500.
  busy.pop_back();
  Answer metadata = call("GET", "/files/file-1?metadata_only=true", "", key);
  EXPECT_EQ(metadata.status, 500) << metadata.body;
  EXPECT_THAT(metadata.message(), StartsWith("Unable to get file metadata with mid file-1 error : "));
}

// A read whose answer has begun is not broken off for want of a place: it waits for one, and
// takes it once another read ends; one that has not begun is refused.
TEST_F(UserDataRoutes, AReadWhoseAnswerHasBegunWaitsForAPlace) {
  std::vector<std::unique_ptr<NetworkReadSlot>> busy;
  for (int i = 0; i < kNetworkReads; ++i) {
    busy.push_back(std::make_unique<NetworkReadSlot>(base::Context::background()));
    ASSERT_TRUE(busy.back()->take());
  }
  NetworkReadSlot streaming(base::Context::background());
  // Marks the answer as begun. From here on take() waits for a place, where an unmarked slot is
  // refused at once.
  streaming.answering();
  // take() blocks, so it needs a thread of its own; the place it waits for is given back by this
  // one.
  auto waited = std::async(std::launch::async, [&] { return streaming.take().has_value(); });
  // Still waiting after 200 ms means it was neither refused nor given a place. The 10 s further
  // down is just an upper bound for a slow machine, and a normal run ends much sooner.
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  busy.pop_back();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(streaming.taken());
  // The waiting read took the place that was freed, so all are in use again: kNetworkReads - 1 in
  // busy and one in streaming. A slot that is not answering is refused on the spot.
  NetworkReadSlot refused(base::Context::background());
  EXPECT_FALSE(refused.take());
  // The place a read held goes back when it ends.
  busy.clear();
  // streaming still holds its place, so this one comes from those that busy has just given back.
  NetworkReadSlot next(base::Context::background());
  EXPECT_TRUE(next.take());
}

// Covers move, rename and directory creation, whose refusals differ in status, wording and content
// type. Where a parent is involved the test also looks at its lock, because a lock left behind
// would block later changes under that parent.
TEST_F(UserDataRoutes, NamespaceRoutesAnswerTheirRefusals) {
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", kReadKeyHex}};
  Answer noField = call("POST", "/move", R"({"mid":"a","fromParent":"p"})", key);
  EXPECT_EQ(noField.status, 400);
  EXPECT_EQ(noField.message(), "Could not interpret request content - error :toParent is not provided");
  Answer renameNoField = call("POST", "/rename", R"({"mid":"a","parentMid":"p"})", key);
  EXPECT_EQ(renameNoField.status, 400);
  EXPECT_THAT(renameNoField.message(), HasSubstr("newName is not provided"));

  // One parent on both sides: taken once, nothing changes.
  Answer same = call("POST", "/move", R"({"mid":"a","fromParent":"p","toParent":"p"})", key);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "Move completed successfully");
  EXPECT_THAT(same.contentType, StartsWith("text/plain"));

  // A failed move answers in plain text; its ids are given back.
  Answer failed = call("POST", "/move", R"({"mid":"a","fromParent":"p","toParent":"q"})", key);
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, StartsWith("Could not complete the move operation - "));
  EXPECT_THAT(failed.contentType, StartsWith("text/plain"));
  // Both parents are checked, since a move between two folders locks both and has to give both
  // back on the failure path too.
  EXPECT_FALSE(fsnamespace::isMIDLocked("p"));
  EXPECT_FALSE(fsnamespace::isMIDLocked("q"));

  // A name that breaks the naming rules is refused before any lock; an empty parent is the
  // namespace's "invalid params".
  Answer emptyName = call("POST", "/directories", R"({"name":"","parent_mid":"p"})", key);
  EXPECT_EQ(emptyName.status, 400);
  EXPECT_EQ(emptyName.message(), "Unable to create directory :invalid name: a name cannot be empty");
  EXPECT_FALSE(fsnamespace::isMIDLocked("p"));
  Answer emptyParent = call("POST", "/directories", R"({"name":"x","parent_mid":""})", key);
  EXPECT_EQ(emptyParent.status, 500);
  EXPECT_EQ(emptyParent.message(), "Unable to create directory :invalid params");
  struct Refused {
    std::string target, body, message;
  };
  const Refused refusedNames[] = {
      {"/directories", R"({"name":"A2/","parent_mid":"p"})",
       "Unable to create directory :invalid name: a name cannot be empty"},
      {"/directories", R"({"name":"..","parent_mid":"p"})",
       "Unable to create directory :invalid name: a name cannot be \".\" or \"..\""},
      {"/directories", R"({"name":"a\u0000b","parent_mid":"p"})",
       "Unable to create directory :invalid name: a name cannot contain control characters"},
      {"/directories", nlohmann::json{{"name", std::string(10000, 'n')}, {"parent_mid", "p"}}.dump(),
       "Unable to create directory :invalid name: a name cannot be longer than 255 bytes"},
      {"/rename", R"({"mid":"a","newName":"","parentMid":"p"})",
       "Error when attempting to create file: invalid name: a name cannot be empty"},
      {"/rename", R"({"mid":"a","newName":"x/y","parentMid":"p"})",
       "Error when attempting to create file: invalid name: a name cannot contain \"/\""},
  };
  for (const auto& r : refusedNames) {
    // Cut to 60 characters because one of the bodies holds a name of 10000, which would swamp the
    // output of a failure.
    SCOPED_TRACE(r.body.substr(0, 60));
    Answer a = call("POST", r.target, r.body, key);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.message(), r.message);
    EXPECT_FALSE(fsnamespace::isMIDLocked("p"));
  }

  Answer listing = call("GET", "/directories/nobody", "", key);
  EXPECT_EQ(listing.status, 500);
  EXPECT_THAT(listing.message(), StartsWith("Unable to List directory "));

  // Set last, as the refusals above need a status that lets requests through to their own checks.
  // The two messages differ in their first letter, "Agent" for move and "agent" for rename, and
  // both are matched exactly. The nested directory path still answers 200 in this status.
  monitoring::SetStorageStatus(monitoring::STARTING);
  EXPECT_EQ(call("POST", "/move", R"({"mid":"a","fromParent":"p","toParent":"q"})", key).message(),
            "Agent is not in a valid mode - STARTING");
  EXPECT_EQ(call("POST", "/rename", R"({"mid":"a","newName":"n","parentMid":"p"})", key).message(),
            "agent is not in a valid mode - STARTING");
  EXPECT_EQ(call("GET", "/directories/p/x", "", key).status, 200);
}

// Runs the retry loop around a parent lock on a manual clock, first with a lock that is never
// given back and then with one released during a pause. No real seconds have to pass for either.
TEST_F(UserDataRoutes, HeldParentIsWaitedForThenRefused) {
  base::ManualClock clock;
  // Installed before the route's thread starts, so that all its pauses are counted on this clock.
  base::setClockForTesting(&clock);
  // The test plays the other holder of the parent, so the route finds the lock taken from its
  // first try on.
  ASSERT_TRUE(fsnamespace::AddMIDLock("p"));
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Tolm-Read-Key", kReadKeyHex}};
  auto rename = std::async(std::launch::async, [&] {
    return call("POST", "/rename", R"({"mid":"a","newName":"n","parentMid":"p"})", key);
  });
  // 50 tries, each failed one followed by a pause of 150 to 299 ms: time is moved on while the
  // route sleeps, until it answers.
  const auto start = clock.now();
  // This limit runs on the real clock. If the route never gave up, the loop would end after 30 s
  // and the assertion after it would fail, instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rename.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    // Time moves only while the route is asleep. Moving it between two pauses would add time that
    // the route never waited for and spoil the bounds below.
    if (clock.sleepers() > 0) clock.advance(10ms);
  }
  ASSERT_EQ(rename.wait_for(0s), std::future_status::ready) << "the route did not give up";
  // The least total is 50 * 150 = 7500 ms. The most is 50 * 299 = 14950 ms, or 15000 ms when each
  // pause is rounded up to whole 10 ms steps, which leaves 500 ms to spare under the upper bound.
  EXPECT_GE(clock.now() - start, 7500ms);
  EXPECT_LE(clock.now() - start, 15500ms);  // the test moves time in steps of 10 ms
  Answer a = rename.get();
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.message(), "Failed to acquire the lock, please retry later");
  EXPECT_TRUE(fsnamespace::isMIDLocked("p")) << "the route released a lock it never took";

  // Given back while the route waits: the route takes it and goes on (a move within one parent
  // changes nothing and reads nothing).
  auto move = std::async(std::launch::async, [&] {
    return call("POST", "/move", R"({"mid":"a","fromParent":"p","toParent":"p"})", key);
  });
  // Waits until the route has failed a try and gone to sleep. If the lock were released earlier,
  // the first try could succeed and the retry would not be tested.
  ASSERT_TRUE(clock.waitForSleepers(1));
  fsnamespace::RemoveMIDLock("p");
  // The longest pause is 299 ms, so a single step of 300 ms ends whichever pause was drawn.
  clock.advance(300ms);
  ASSERT_EQ(move.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(move.get().body, "Move completed successfully");
  // This time the route took the lock itself, so it also has to give it back.
  EXPECT_FALSE(fsnamespace::isMIDLocked("p"));
}

// The four block and chunk routes depend on the node's class and then on its status, while the
// batch route depends on neither here. The checks for the first class must run before the config
// is changed to super further down.
TEST_F(UserDataRoutes, GatewayGatesAndBatchAnswers) {
  const std::pair<std::string, std::string> gated[] = {
      {"POST", "/p2p/storage/block"}, {"GET", "/p2p/storage/block/QmX"}, {"POST", "/p2p/storage/chunk"},
      {"GET", "/p2p/storage/chunk/QmX"}};
  for (const auto& [method, target] : gated) {
    SCOPED_TRACE(method + " " + target);
    Answer a = call(method, target, method == "POST" ? "x" : "", {}, true, "application/octet-stream");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Not found");
  }
  // The batch and the OPTIONS routes answer on every class.
  std::vector<std::string> ids21(21, "QmX");
  // 21 cids is one over the limit of 20. The empty list after it is refused as well, unlike the
  // thumbnail batch, which answers an empty list with 200.
  Answer many = call("POST", "/p2p/storage/chunks", nlohmann::json{{"cids", ids21}}.dump());
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.message(), "More than 20 Cid's sent as part of the request body. Limit: 20");
  Answer none = call("POST", "/p2p/storage/chunks", R"({"cids":[]})");
  EXPECT_EQ(none.message(), "Zero CID's sent in the request body, atleast one required");
  EXPECT_EQ(call("OPTIONS", "/p2p/storage/chunks").status, 204);
  EXPECT_EQ(call("OPTIONS", "/p2p/storage/chunk/QmX").status, 204);

  // Items that fail keep their place, "chunk" null and their own error.
  Answer three = call("POST", "/p2p/storage/chunks", R"({"cids":["a1","a2","a3"]})");
  EXPECT_EQ(three.status, 200);
  // With exceptions turned off, a body that is not JSON gives a discarded value. The next
  // assertion then fails and prints the body, where a throw would hide it.
  auto items = nlohmann::json::parse(three.body, nullptr, false);
  ASSERT_TRUE(items.is_array()) << three.body;
  ASSERT_EQ(items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i]["cid"], "a" + std::to_string(i + 1));
    EXPECT_TRUE(items[i]["chunk"].is_null());
    EXPECT_NE(items[i]["error"], "");
  }
  // Nothing may stand before or after the array, not even a closing newline. The parser would skip
  // such white space, so the raw characters are checked.
  EXPECT_EQ(three.body.front(), '[');
  EXPECT_EQ(three.body.back(), ']');

  // A super node whose planes are not ready names the node-wide status.
  config::AgentConfigStruct super = config::AgentConfig();
  super.Class = "super";
  config::setAgentConfig(super);
  monitoring::SetStorageStatus(monitoring::STARTING);
  for (const auto& [method, target] : gated) {
    SCOPED_TRACE(method + " " + target);
    Answer a = call(method, target, method == "POST" ? "x" : "", {}, true, "application/octet-stream");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.message(), "agent is not in a valid mode - STARTING");
  }
  // The size check lies behind the status gate, so the node must be READY for the request to reach
  // it. The body is one byte over the limit.
  monitoring::SetStorageStatus(monitoring::READY);
  Answer oversized = call("POST", "/p2p/storage/chunk", std::string(kMaxGatewayChunkBytes + 1, 'c'), {}, true,
                          "application/octet-stream");
  EXPECT_EQ(oversized.status, 413);
  EXPECT_EQ(oversized.message(), "chunk size is too large");
}

// These routes ask for full READY: READY_LIMITED is refused too. Once the gate is open, the tests
// turn to the peer id and to the form of the block.
TEST_F(UserDataRoutes, DebugRoutesNeedReady) {
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
  // Holds the fields of both routes, peerId for put-block and the proxy and destination ids for
  // proxy-block, so that one form serves the loop. The second list of form holds the file parts.
  const std::string body = form({{"mid", "m"}, {"peerId", "p"}, {"proxyPeerId", "p"}, {"destinationPeerId", "d"}},
                                {{"blockContent", "abc"}});
  for (const char* target : {"/debug/put-block", "/debug/proxy-block"}) {
    Answer a = call("POST", target, body, {}, true, "multipart/form-data; boundary=BOUNDARY");
    EXPECT_EQ(a.message(), "agent is not in a valid mode - READY_LIMITED") << target;
  }
  EXPECT_EQ(call("GET", "/debug/block/QmX").message(), "agent is not in a valid mode - READY_LIMITED");
  monitoring::SetStorageStatus(monitoring::READY);
  Answer badPeer = call("POST", "/debug/put-block", body, {}, true, "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(badPeer.status, 500);
  // This error comes back as a bare JSON string, not as an object with a message, so the test
  // looks at the type of the body instead of calling message().
  EXPECT_TRUE(badPeer.json().is_string()) << badPeer.body;
  // The block must come as a file part: as a text part, or missing, it would push an empty block.
  struct Case {
    std::string what, body, message;
  };
  // The missing part is caught by the schema check, as its message shows. A text part of the same
  // name satisfies the schema and has to be refused after it. Two empty file parts are tried as
  // well, because together they still add up to no bytes.
  const Case refused[] = {
      {"a text part", form({{"mid", "m"}, {"peerId", "p"}, {"blockContent", "abc"}}, {}),
       "blockContent must be sent as a file part"},
      {"no part", form({{"mid", "m"}, {"peerId", "p"}}, {}),
       "request body has an error: doesn't match the schema: property \"blockContent\" is missing"},
      // Empty file parts make no block: its empty staged file would read as a block already sent.
      {"an empty file part", form({{"mid", "m"}, {"peerId", "p"}}, {{"blockContent", ""}}), "blockContent is empty"},
      {"two empty file parts", form({{"mid", "m"}, {"peerId", "p"}}, {{"blockContent", ""}, {"blockContent", ""}}),
       "blockContent is empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Answer a = call("POST", "/debug/put-block", c.body, {}, true, "multipart/form-data; boundary=BOUNDARY");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.message(), c.message);
  }
  // The proxy route takes the block in the same way, so it needs the same refusal. Its form names
  // a proxy and a destination in place of peerId.
  Answer emptyProxy = call("POST", "/debug/proxy-block",
                           form({{"mid", "m"}, {"proxyPeerId", "p"}, {"destinationPeerId", "d"}}, {{"blockContent", ""}}),
                           {}, true, "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(emptyProxy.status, 400) << emptyProxy.body;
  EXPECT_EQ(emptyProxy.message(), "blockContent is empty");
}

}  // namespace
}  // namespace tolm::api
