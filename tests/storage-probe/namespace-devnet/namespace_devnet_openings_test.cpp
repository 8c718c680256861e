// First openings that meet a failure or a record already at the workspace's MID, and thumbnails
// written on one device of a workspace beside renames of the same file on another, black-box
// through the nodes' REST sockets, with faults put into the network's platform fake.
#include "tests/storage-probe/namespace-devnet/namespace_devnet_fixture_test.h"

#include <sstream>

#include "src/bytes/hashcid.h"

namespace tolm_namespace_devnet {
namespace {

// A bare profile as contribution mode writes it: an account and a second-version workspace id.
void bareProfile(const std::string& platform, const std::string& user, const std::string& v2) {
  auto made = platformCall(platform, "POST", "users",
                           json{{"userId", user}, {"userAccountID", "acct-" + user}, {"workspaceV2ID", v2},
                                {"encryptedMasterDeleteKey", ""}, {"encryptedMasterReadKey", ""},
                                {"encryptedMasterUpdateKey", ""}, {"encryptedReadKey", ""},
                                {"encryptedWorkspaceId", ""}}
                               .dump());
  ASSERT_EQ(made.first, 201) << made.second.dump();
}

// A first opening that failed between the workspace record and the profile, or a record that
// someone else put at the workspace's MID first: the next openings (two at once) get one
// workspace that opens, the profile names it, and a later creation is refused as a second one.
TEST_F(NamespaceOnDevnet, AFirstOpeningIsNeverLockedOutByARecordTheProfileDoesNotName) {
  const std::string platform = net_->fakes().platform;
  struct Case {
    std::string user;
    bool planted;  // else the profile write of one opening fails (both tries of the agent's client)
  };
  for (const Case& c : {Case{"first-fails-once", false}, Case{"first-planted", true}}) {
    SCOPED_TRACE(c.user);
    const std::string v2 = "v2-" + c.user;
    bareProfile(platform, c.user, v2);
    const std::string derived = tolm::bytes::buildHashCID("first workspace of " + c.user + " " + v2);
    const Headers user = {{"Authorization", "Bearer " + tokenOf(c.user)}, {"X-Tolm-User-ID", c.user}};
    const std::string key = json{{"user_key", std::string(64, 'e')}}.dump();
    if (c.planted) {
      auto planted = platformCall(platform, "POST", "workspaces",
                                  json{{"mutableId", derived}, {"encryptedCid", "00"}, {"encryptedBlockKey", "00"}}
                                      .dump());
      ASSERT_EQ(planted.first, 201) << planted.second.dump();
    } else {
      auto fault = platformCall(platform, "POST", "test/faults",
                                json{{"method", "PUT"}, {"path", "/v1/users/" + c.user}, {"status", 503}, {"times", 2}}.dump());
      ASSERT_EQ(fault.first, 200) << fault.second.dump();
      auto failed = placing("POST", "/workspaces", key, user);
      EXPECT_NE(failed.status, 201) << failed.body;
      ASSERT_EQ(platformCall(platform, "GET", "workspaces/" + derived).first, 200) << "no record was left";
      EXPECT_EQ(platformCall(platform, "GET", "users/" + c.user).second.value("encryptedWorkspaceId", "?"), "");
    }
    auto openings = atOnce({[&] { return placing("POST", "/workspaces", key, user); },
                            [&] { return placing("POST", "/workspaces", key, user); }});
    ASSERT_EQ(openings[0].status, 201) << openings[0].body;
    ASSERT_EQ(openings[1].status, 201) << openings[1].body;
    const std::string mid = json::parse(openings[0].body).value("workspace_mid", "");
    EXPECT_EQ(json::parse(openings[1].body).value("workspace_mid", ""), mid);
    EXPECT_EQ(platformCall(platform, "GET", "users/" + c.user).second.value("encryptedWorkspaceId", ""), mid);
    if (c.planted) {
      EXPECT_NE(mid, derived);
    } else {
      EXPECT_EQ(mid, derived) << "the record of the failed opening was not adopted";
    }
    auto opening = user;
    opening["X-Tolm-User-Key"] = std::string(64, 'e');
    auto opened = node().call("GET", "/workspaces/" + mid, "", opening);
    EXPECT_EQ(opened.status, 201) << opened.body;
    auto again = node().call("POST", "/workspaces", key, user);
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(json::parse(again.body, nullptr, false).value("code", 0), 409) << again.body;
  }
}

// What the node wrote to its console after `from` characters.
std::string consoleSince(const UserNode& on, size_t from) {
  const std::string text = on.agent()->stdoutText();
  return text.substr(std::min(from, text.size()));
}

// The lines of `console` at level ERROR from the namespace and the DAG readers.
std::vector<std::string> namespaceErrors(const std::string& console) {
  std::vector<std::string> out;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR") == std::string::npos) continue;
    if (line.find("namespace/") != std::string::npos || line.find("transfer/dag") != std::string::npos ||
        line.find("decode the dag") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// Folders made and moved into folders log no error on the way (their parents are not volumes,
// which is no fault); names with "." or ".." components and a trash read as a volume are the
// caller's mistakes, answered 400 in plain words.
TEST_F(NamespaceOnDevnet, WorkInsideFoldersLogsNoErrorAndDotNamesAreRefusedPlainly) {
  const Workspace w = workspaceOf("quiet", 'a');
  const size_t from = node().agent()->stdoutText().size();
  const std::string outer = mkdir(w, w.volume, "outer");
  const std::string inner = mkdir(w, outer, "inner");
  const std::string other = mkdir(w, outer, "other");
  auto moved = node().call("POST", "/move", json{{"mid", other}, {"fromParent", outer}, {"toParent", inner}}.dump(),
                           w.keyed);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(children(w, inner), std::vector<std::string>{other});
  const std::string console = consoleSince(node(), from);
  // The console carries the namespace's lines (the first folder's parent is the volume).
  EXPECT_THAT(console, ::testing::HasSubstr("Volume detected for CreateSubdirectory"));
  EXPECT_THAT(namespaceErrors(console), ::testing::IsEmpty());

  const std::vector<std::pair<std::string, std::string>> dotted = {
      {"./x", "path component 1 is \".\""}, {"../x", "path component 1 is \"..\""},
      {"inner/../b", "path component 2 is \"..\""}};
  for (const auto& [name, text] : dotted) {
    auto made = node().call("POST", "/directories", json{{"name", name}, {"parent_mid", outer}}.dump(), w.keyed);
    EXPECT_EQ(made.status, 400) << name << ": " << made.body;
    EXPECT_THAT(message(made.body), ::testing::HasSubstr(text)) << name;
  }
  auto asVolume = node().call("GET", "/volumes/" + w.trash, "", w.keyed);
  EXPECT_EQ(asVolume.status, 400) << asVolume.body;
  EXPECT_THAT(message(asVolume.body), ::testing::HasSubstr("does not describe a Volume"));
  EXPECT_THAT(message(asVolume.body), ::testing::Not(::testing::HasSubstr("msgpack")));
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// PUT "/files/<mid>/thumbnail" on the node: the image in Base64 as the raw body.
harness::HttpAnswer putThumbnail(const UserNode& on, const Workspace& w, const std::string& file,
                                 const std::string& image) {
  auto headers = w.keyed;
  headers["Content-Type"] = "application/octet-stream";
  auto a = on.agent()->request("PUT", "/files/" + file + "/thumbnail", headers, base64(image));
  return a ? *a : harness::HttpAnswer{};
}

// The answer of `call` and how long it took.
std::pair<harness::HttpAnswer, std::chrono::milliseconds> timed(const std::function<harness::HttpAnswer()>& call) {
  const auto start = std::chrono::steady_clock::now();
  harness::HttpAnswer a = call();
  return {a, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// One device renames a file while the other gives it a new thumbnail, their last steps brought
// together: from how long each takes alone, the later one starts so that both end about at the
// same moment, give or take up to 160 ms over the rounds (the platform answering reads of the
// file's record 30 ms late widens each side's span between its last read and its write). A
// thumbnail write that answers 200 is the one read afterwards on both devices, under whatever key
// the file has then; one refused leaves the one before; the thumbnail always reads.
TEST_F(NamespaceOnDevnet, AThumbnailWrittenBesideARenameOnAnotherDeviceIsReadWhole) {
  const Workspace w = workspaceOf("thumbnails", '9');
  UserNode second(*net_);
  second.start();
  ASSERT_TRUE(second.agent());
  auto opening = w.user;
  opening["X-Tolm-User-Key"] = w.masterKey;
  ASSERT_EQ(second.call("GET", "/workspaces/" + w.workspace, "", opening).status, 201);
  const std::string file = upload(w, w.volume, 3000, "pictured.bin");
  ASSERT_FALSE(file.empty());
  auto slow = platformCall(net_->fakes().platform, "POST", "test/faults",
                           json{{"method", "GET"}, {"path", "/v1/mutablerecords/" + file}, {"delayMs", 30},
                                {"sticky", true}}
                               .dump());
  ASSERT_EQ(slow.first, 200) << slow.second.dump();
  int renames = 0;
  auto rename = [&] {
    return second.call("POST", "/rename",
                       json{{"mid", file}, {"newName", "pictured-" + std::to_string(renames++) + ".bin"},
                            {"parentMid", w.volume}}
                           .dump(),
                       w.keyed);
  };
  std::string current = "image before the rounds";
  auto [thumbnailAlone, thumbnailTakes] = timed([&] { return putThumbnail(node(), w, file, current); });
  ASSERT_EQ(thumbnailAlone.status, 200) << thumbnailAlone.body;
  auto [renameAlone, renameTakes] = timed(rename);
  ASSERT_EQ(renameAlone.status, 200) << renameAlone.body;
  const auto lead = renameTakes - thumbnailTakes;  // the thumbnail starts this much after the rename
  int written = 0;
  constexpr int kRounds = 17;
  for (int round = 0; round < kRounds; ++round) {
    const auto offset = lead + std::chrono::milliseconds(20 * (round - kRounds / 2));
    SCOPED_TRACE("round " + std::to_string(round) + ", thumbnail " + std::to_string(offset.count()) +
                 " ms after the rename");
    const std::string image = "image of round " + std::to_string(round) + std::string(100 + round, 'i');
    // The spacing of the two requests, not a wait for an outcome.
    auto after = [](std::chrono::milliseconds d, const std::function<harness::HttpAnswer()>& call) {
      if (d.count() > 0) std::this_thread::sleep_for(d);
      return call();
    };
    auto answers = atOnce({[&] { return after(-offset, rename); },
                           [&] { return after(offset, [&] { return putThumbnail(node(), w, file, image); }); }});
    EXPECT_EQ(answers[0].status, 200) << answers[0].body;
    if (answers[1].status == 200) {
      current = image;
      ++written;
    }
    for (const UserNode* on : std::vector<const UserNode*>{&node(), &second}) {
      auto read = on->call("GET", "/files/" + file + "/thumbnail", "", w.keyed);
      EXPECT_EQ(read.status, 200) << read.body;
      EXPECT_EQ(read.body, current) << "the PUT answered " << answers[1].status << " " << answers[1].body;
    }
  }
  EXPECT_GT(written, 0) << "no thumbnail write landed beside the renames";
  RecordProperty("thumbnail_writes_landed", written);
  RecordProperty("rename_ms", static_cast<int>(renameTakes.count()));
  RecordProperty("thumbnail_ms", static_cast<int>(thumbnailTakes.count()));
}

}  // namespace
}  // namespace tolm_namespace_devnet
