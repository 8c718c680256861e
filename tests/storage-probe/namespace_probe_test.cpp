// storage-probe's workspace, trash, send and password actions against the fakes: a probe in
// limited connectivity creates and opens a workspace and changes the master password, then moves
// a folder with a file of three chunks through the trash of a volume the test put on the fakes,
// and builds the file's send record, which it refuses once the file is deleted for good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/namespace/trash.h"
#include "src/transfer/download_fixture_test.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using nlohmann::json;
using Probe = storageprobe::ProbeProcess;

// Puts records straight onto the inherited fakes and starts a separate probe process pointed at
// the same fakes. What the probe changes is then checked from the test's own process, by reading
// the records with the fixture's context and read key.
class NamespaceProbe : public tolm::transfer::testing::DownloadTest {
 protected:
  std::map<std::string, std::string> probeEnv() const {
    std::string p = platform.baseUrl();
    // Home, data directory and both sockets lie in the test's temporary directory, so the probe
    // shares no state with a node of the user running the test.
    return {{"HOME", home.path().string()},
            {"TOLM_HOME", (home.path() / ".tolm").string()},
            {"TOLM_PLATFORM_URL", p.substr(0, p.size() - 4)},
            {"TOLM_HELPER_URL", helperNode.baseUrl()},
            {"TOLM_EVENTS_URL", events.baseUrl()},
            {"TOLM_API_SOCKET", (home.path() / "api.sock").string()},
            {"TOLM_EVENTS_SOCKET", (home.path() / "events.sock").string()},
            {"TOLM_NAT_PORT_MAPPING", "off"}};
  }
  std::string key() const { return tolm::crypto::hexEncode(readKey); }
  // Gives -99 when the read fails, a value apart from those the tests look for: 0 for a live item,
  // -1 for one in the trash, above 0 for one deleted for good.
  int64_t expiryOf(const std::string& mid) {
    auto r = tolm::mutablelayer::GetMutableRecord(ctx, mid, readKey);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Expiry : -99;
  }
  int64_t sizeOf(const std::string& mid) {
    auto r = tolm::mutablelayer::GetMutableRecord(ctx, mid, readKey);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Size : -99;
  }
  // Edits the record stored on the fake directly, without going through an action. A failed ASSERT
  // leaves only this helper, and the test carries on.
  void setSize(const std::string& mid, int64_t size) {
    auto r = platform.record(mid);
    ASSERT_TRUE(r);
    (*r)["size"] = size;
    platform.putRecord(*r);
  }
  // A member, so it outlives the probe, which is a local of the test body and keeps its sockets
  // here.
  base::testing::TempDir home{"tolm-probe-namespace"};
};

// Follows one user through a change of master key: the workspace opens with the old key before it
// and with the new one after it, and its read key stays the same.
TEST_F(NamespaceProbe, WorkspaceAndPassword) {
  Probe probe({"--limited"}, probeEnv());
  // The ready line has to be consumed before the first ask, or it could be taken for an answer.
  ASSERT_TRUE(probe.next()) << "the probe did not print its ready line";
  const std::string oldKey(64, '1'), newKey(64, '2');
  json made = probe.ask({{"action", "workspace-create"}, {"userId", "u-1"}, {"masterKey", oldKey},
                         {"volumeName", "Default Volume"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const json ws = made["workspace"];
  EXPECT_EQ(ws["Volumes"][0]["Name"], "Default Volume");
  // The other volume name shows that the refusal goes by the user, and comparing the whole answer
  // shows that no "workspace" comes with it.
  json again = probe.ask({{"action", "workspace-create"}, {"userId", "u-1"}, {"masterKey", oldKey},
                          {"volumeName", "x"}});
  EXPECT_EQ(again, (json{{"ok", false}, {"error", "There is already a workspace for user id :u-1"}, {"exists", true}}));

  json opened = probe.ask({{"action", "workspace-open"}, {"userId", "u-1"}, {"masterKey", oldKey}, {"mid", ws["Mid"]}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["status"], 200);
  EXPECT_EQ(opened["workspace"]["Trash"]["Mid"], ws["Trash"]["Mid"]);

  json changed = probe.ask({{"action", "password"}, {"userId", "u-1"}, {"old", oldKey}, {"new", newKey}});
  ASSERT_EQ(changed["ok"], true) << changed.dump();
  json refused = probe.ask({{"action", "password"}, {"userId", "u-1"}, {"old", ""}, {"new", newKey}});
  EXPECT_EQ(refused["error"], "old password is in an incorrect format : empty key");
  // This opening also shows that the refused change just before left the first one in force.
  opened = probe.ask({{"action", "workspace-open"}, {"userId", "u-1"}, {"masterKey", newKey}, {"mid", ws["Mid"]}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["workspace"]["ReadKey"], ws["ReadKey"]);
  EXPECT_EQ(probe.finish(), 0);
}

TEST_F(NamespaceProbe, AFolderThroughTheTrashAndAFileSent) {
  const std::string file = storeFileOf(3, 1000, 1, 1, "notes.txt");
  // 3000 is repeated in the Docs entry and in the volume's total, so that deleting the folder can
  // bring the volume to exactly 0.
  setSize(file, 3000);
  const std::string volume = makeVolume("Volume 1", {}, 0);
  const std::string docs = makeFolder(volume, "Docs", {{file, 1, 3000, "File", "notes.txt"}});
  // Docs needs the volume's MID as its parent, so the volume is made empty first and rewritten
  // once the folder exists.
  rewriteVolume(volume, {{docs, 1, 0, "Directory", "Docs"}}, 3000);
  // Created under the same read key that ask() sends, since the probe has to open this trash with
  // it.
  auto trashRecord = tolm::fsnamespace::CreateTrash(ctx, readKey);
  ASSERT_TRUE(trashRecord);
  place(trashRecord->Cid);
  const std::string trash = trashRecord->Mid;

  Probe probe({"--limited"}, probeEnv());
  ASSERT_TRUE(probe.next()) << "the probe did not print its ready line";
  // Takes the action by value and adds the read key to that copy, so the calls below leave it out.
  auto ask = [&](json action) {
    action["readKey"] = key();
    return probe.ask(action);
  };
  json moved = ask({{"action", "trash"}, {"trash", trash}, {"item", docs}, {"parent", volume}, {"path", "/Docs"},
                    {"volume", volume}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(expiryOf(docs), -1);
  // The mark reaches the file inside, though only the folder was named; the trash itself lists
  // just the folder.
  EXPECT_EQ(expiryOf(file), -1);
  json viewed = ask({{"action", "view-trash"}, {"trash", trash}});
  ASSERT_EQ(viewed["ok"], true) << viewed.dump();
  ASSERT_EQ(viewed["entries"].size(), 1u);
  EXPECT_EQ(viewed["entries"][0]["Mid"], docs);
  EXPECT_EQ(viewed["entries"][0]["OriginalPath"], "/Docs");

  // No destination is sent: the volume expected as target has to come from what the trash kept.
  json restored = ask({{"action", "restore"}, {"trash", trash}, {"item", docs}});
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(restored["intoOriginalParent"], true);
  EXPECT_EQ(restored["target"], volume);
  EXPECT_EQ(expiryOf(file), 0);

  const std::string derived(64, '7');
  json sent = ask({{"action", "send-create"}, {"mid", file}, {"derivedKey", derived}, {"zeroKnowledge", true}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  auto raw = tolm::crypto::base64Decode(sent["record"]["encryptedPayload"].get<std::string>());
  ASSERT_TRUE(raw);
  // The derived key is 64 hexadecimal digits, so 32 bytes, and it alone opens the payload: base64
  // outside, ciphertext within, JSON inside.
  auto plain = tolm::crypto::DecryptCipherData(*tolm::crypto::hexDecode(derived), *raw);
  ASSERT_TRUE(plain) << plain.error().text();
  const json payload = json::parse(std::string(plain->begin(), plain->end()));
  ASSERT_EQ(payload["ChunkCIDs"].size(), 3u);
  // Chunk addresses and keys must stand in the file's order, since the two lists are matched by
  // index.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(payload["ChunkCIDs"][i], stored[i].dagCid);
    EXPECT_EQ(payload["BlockKeys"][i], tolm::crypto::hexEncode(stored[i].key));
  }
  // "zeroKnowledge" is left out and so defaults to false, while the record was created with true.
  // Equal payloads therefore require that the flag stays out of them and that encrypting the same
  // content under the same key gives the same bytes.
  json updated = ask({{"action", "send-update"}, {"sendItemId", sent["record"]["sendItemID"]}, {"mid", file},
                      {"derivedKey", derived}});
  ASSERT_EQ(updated["ok"], true) << updated.dump();
  EXPECT_EQ(updated["record"]["encryptedPayload"], sent["record"]["encryptedPayload"]);
  // The restore took the folder out of the trash, and a deletion for good starts from there, so it
  // is trashed again.
  ASSERT_EQ(ask({{"action", "trash"}, {"trash", trash}, {"item", docs}, {"parent", volume}, {"path", "/Docs"},
                 {"volume", volume}})["ok"],
            true);
  json deleted = ask({{"action", "delete"}, {"trash", trash}, {"item", docs}});
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_GT(expiryOf(file), 0);
  EXPECT_GT(expiryOf(docs), 0);
  // The folder's 3000 bytes leave the volume's total of 3000, which gives 0.
  EXPECT_EQ(sizeOf(volume), 0);
  // Docs, the only item trashed, is already deleted, so this checks that emptying a trash with
  // nothing left succeeds.
  json emptied = ask({{"action", "empty-trash"}, {"trash", trash}});
  ASSERT_EQ(emptied["ok"], true) << emptied.dump();

  // Deleted for good, the file is no longer sent.
  json refused = ask({{"action", "send-create"}, {"mid", file}, {"derivedKey", derived}, {"zeroKnowledge", true}});
  // The file's record could still be read a few steps above, with an expiry over 0, so the refusal
  // is not due to a missing record.
  EXPECT_EQ(refused, (json{{"ok", false}, {"error", "Invalid Request"}}));
  EXPECT_EQ(probe.finish(), 0);
}

}  // namespace
