// The namespace of a user node on a local network of agents, black-box through its REST socket:
// structural changes sent at the same moment (two opposite moves; a trash beside a move or a
// rename inside the trashed folder; permanent deletions beside uploads), round after round, then
// the tree, the records' expiries (read from the network's platform fake), the volume's size and
// the account's accounting; a deletion after another user opened a workspace on the same node;
// listings, names, sends of deleted files, a contributor's bare profile and its password; one
// workspace on two user nodes (crossing moves, a trash beside a change inside, two first
// openings), a client that leaves while its change is written, a restart between a profile read
// and a deletion, and a silent super node beside the socket's other routes.
#include "tests/storage-probe/namespace-devnet/namespace_devnet_fixture_test.h"

namespace tolm_namespace_devnet {
namespace {

TEST_F(NamespaceOnDevnet, OfTwoOppositeMovesOneLandsAndNoFolderIsLost) {
  const Workspace w = workspaceOf("mover", '1');
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string p1 = mkdir(w, w.volume, "P1-" + std::to_string(round));
    const std::string p2 = mkdir(w, w.volume, "P2-" + std::to_string(round));
    const std::string x = mkdir(w, p1, "X"), t = mkdir(w, p2, "T");
    auto moving = [&](const std::string& mid, const std::string& from, const std::string& to) {
      return node().call("POST", "/move", json{{"mid", mid}, {"fromParent", from}, {"toParent", to}}.dump(), w.keyed);
    };
    auto moves = atOnce({[&] { return moving(x, p1, t); }, [&] { return moving(t, p2, x); }});
    const int landed = (moves[0].status == 200) + (moves[1].status == 200);
    ASSERT_EQ(landed, 1) << moves[0].body << " / " << moves[1].body;
    const auto& refused = moves[0].status == 200 ? moves[1] : moves[0];
    EXPECT_EQ(refused.body,
              "Could not complete the move operation - cannot move a folder into one of its own subfolders");
    if (moves[0].status == 200) {
      EXPECT_TRUE(children(w, p1).empty());
      EXPECT_EQ(children(w, p2), std::vector<std::string>{t});
      EXPECT_EQ(children(w, t), std::vector<std::string>{x});
    } else {
      EXPECT_TRUE(children(w, p2).empty());
      EXPECT_EQ(children(w, p1), std::vector<std::string>{x});
      EXPECT_EQ(children(w, x), std::vector<std::string>{t});
    }
  }
}

TEST_F(NamespaceOnDevnet, AFolderTrashedWhileAnItemInsideMovesOrIsRenamedIsTrashedWhole) {
  const Workspace w = workspaceOf("trasher", '2');
  const std::string y = mkdir(w, w.volume, "Y");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const bool rename = round % 2 == 1;
    const std::string p = mkdir(w, w.volume, "P" + std::to_string(round));
    const std::string x = mkdir(w, p, "X"), c = mkdir(w, x, "C");
    auto answers = atOnce({[&] { return trashItem(w, x, p); },
                           [&] {
                             return rename ? node().call("POST", "/rename",
                                                         json{{"mid", c}, {"newName", "C2"}, {"parentMid", x}}.dump(),
                                                         w.keyed)
                                           : node().call("POST", "/move",
                                                         json{{"mid", c}, {"fromParent", x}, {"toParent", y}}.dump(),
                                                         w.keyed);
                           }});
    ASSERT_EQ(answers[0].status, 200) << answers[0].body;
    EXPECT_EQ(expiryOf(x), -1);
    EXPECT_TRUE(children(w, p).empty());
    const bool changed = answers[1].status == 200;
    if (!changed) {
      EXPECT_EQ(answers[1].status, 405) << answers[1].body;
    }
    if (!rename && changed) {
      EXPECT_EQ(expiryOf(c), 0);
      EXPECT_EQ(children(w, y).back(), c);
    } else {
      EXPECT_EQ(expiryOf(c), -1);
    }
    // Nothing goes into the trashed X.
    auto created = node().call("POST", "/directories", json{{"name", "new"}, {"parent_mid", x}}.dump(), w.keyed);
    EXPECT_EQ(created.status, 405) << created.body;
  }
}

// One workspace opened on two user nodes of the network, a request sent to each at one moment:
// the nodes' own locks know nothing of each other, so the changes meet on the platform's checks.
TEST_F(NamespaceOnDevnet, TwoDevicesOfOneUserNeverLoseAFolder) {
  const Workspace w = workspaceOf("two-devices", '6');
  UserNode second(*net_);
  second.start();
  ASSERT_TRUE(second.agent());
  auto opening = w.user;
  opening["X-Tolm-User-Key"] = w.masterKey;
  auto opened = second.call("GET", "/workspaces/" + w.workspace, "", opening);
  ASSERT_EQ(opened.status, 201) << opened.body;
  auto moving = [&](const UserNode& on, const std::string& mid, const std::string& from, const std::string& to) {
    return on.call("POST", "/move", json{{"mid", mid}, {"fromParent", from}, {"toParent", to}}.dump(), w.keyed);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("moves, round " + std::to_string(round));
    const std::string p1 = mkdir(w, w.volume, "P1-" + std::to_string(round));
    const std::string p2 = mkdir(w, w.volume, "P2-" + std::to_string(round));
    const std::string x = mkdir(w, p1, "X"), t = mkdir(w, p2, "T");
    auto moves = atOnce({[&] { return moving(node(), x, p1, t); }, [&] { return moving(second, t, p2, x); }});
    ASSERT_EQ((moves[0].status == 200) + (moves[1].status == 200), 1) << moves[0].body << " / " << moves[1].body;
    if (moves[0].status == 200) {
      EXPECT_TRUE(children(w, p1).empty());
      EXPECT_EQ(children(w, p2), std::vector<std::string>{t});
      EXPECT_EQ(children(w, t), std::vector<std::string>{x});
    } else {
      EXPECT_TRUE(children(w, p2).empty());
      EXPECT_EQ(children(w, p1), std::vector<std::string>{x});
      EXPECT_EQ(children(w, x), std::vector<std::string>{t});
    }
  }
  const std::string y = mkdir(w, w.volume, "Y");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("trash, round " + std::to_string(round));
    const bool rename = round % 2 == 1;
    const std::string p = mkdir(w, w.volume, "P" + std::to_string(round));
    const std::string x = mkdir(w, p, "X"), c = mkdir(w, x, "C");
    auto answers = atOnce({[&] { return trashItem(w, x, p); },
                           [&] {
                             return rename ? second.call("POST", "/rename",
                                                         json{{"mid", c}, {"newName", "C2"}, {"parentMid", x}}.dump(),
                                                         w.keyed)
                                           : moving(second, c, x, y);
                           }});
    ASSERT_EQ(answers[0].status, 200) << answers[0].body;
    EXPECT_EQ(expiryOf(x), -1);
    EXPECT_TRUE(children(w, p).empty());
    const bool changed = answers[1].status == 200;
    if (!changed) {
      EXPECT_EQ(answers[1].status, 405) << answers[1].body;
    }
    if (!rename && changed) {
      EXPECT_EQ(expiryOf(c), 0);
      EXPECT_EQ(children(w, y).back(), c);
    } else {
      EXPECT_EQ(expiryOf(c), -1);
    }
    auto created = second.call("POST", "/directories", json{{"name", "new"}, {"parent_mid", x}}.dump(), w.keyed);
    EXPECT_EQ(created.status, 405) << created.body;
  }

  // Two first openings of a contributor's bare profile, one on each node: one workspace.
  const std::string bareUser = "bare-two-devices";
  auto made = platformCall(net_->fakes().platform, "POST", "users",
                           json{{"userId", bareUser}, {"userAccountID", "acct-two"}, {"workspaceV2ID", "v2-two"},
                                {"encryptedMasterDeleteKey", ""}, {"encryptedMasterReadKey", ""},
                                {"encryptedMasterUpdateKey", ""}, {"encryptedReadKey", ""},
                                {"encryptedWorkspaceId", ""}}
                               .dump());
  ASSERT_EQ(made.first, 201) << made.second.dump();
  const Headers bare = {{"Authorization", "Bearer " + tokenOf(bareUser)}, {"X-Tolm-User-ID", bareUser}};
  const std::string key = json{{"user_key", std::string(64, '7')}}.dump();
  auto firsts = atOnce({[&] { return placing("POST", "/workspaces", key, bare); },
                        [&] { return second.call("POST", "/workspaces", key, bare); }});
  ASSERT_EQ(firsts[0].status, 201) << firsts[0].body;
  ASSERT_EQ(firsts[1].status, 201) << firsts[1].body;
  const std::string named = platformCall(net_->fakes().platform, "GET", "users/" + bareUser).second.value(
      "encryptedWorkspaceId", "");
  EXPECT_EQ(json::parse(firsts[0].body).value("workspace_mid", ""), named);
  EXPECT_EQ(json::parse(firsts[1].body).value("workspace_mid", ""), named);
}

// A trash of a folder of more records than one platform request takes, its client gone once the
// first of them are written: the change is applied whole all the same.
TEST_F(NamespaceOnDevnet, AChangeWhoseClientLeavesIsAppliedWhole) {
  const Workspace w = workspaceOf("leaver", '8');
  const std::string p = mkdir(w, w.volume, "P");
  const std::string x = mkdir(w, p, "X");
  std::vector<std::string> inside{x};
  for (int i = 0; i < 120; ++i) inside.push_back(mkdir(w, x, "c" + std::to_string(i)));
  const int fd = sendAndKeepOpen(node().agent()->restSocket(), "POST", "/trash/" + w.trash, w.keyed,
                                 json{{"mid", x}, {"parentMid", p}, {"path", "/P/X"}, {"volumeMid", w.volume}}.dump());
  ASSERT_GE(fd, 0);
  // The client leaves once the first records are marked.
  devnet::Devnet::waitUntil([&] { return expiryOf(x) == -1; }, 60s);
  ::close(fd);
  const bool whole = devnet::Devnet::waitUntil(
      [&] {
        auto listed = json::parse(node().call("GET", "/trash/" + w.trash, "", w.keyed).body, nullptr, false);
        return listed.is_array() && !listed.empty() && listed.back().value("mid", "") == x;
      },
      60s);
  EXPECT_TRUE(whole) << "the folder never reached the trash";
  EXPECT_TRUE(children(w, p).empty());
  for (const auto& mid : inside) EXPECT_EQ(expiryOf(mid), -1) << mid;
}

// After a restart, a deletion by an app that still holds its read key is charged to the workspace's
// owner, not to the user whose profile the node read last; a read key the node never saw is
// charged to nobody.
TEST_F(NamespaceOnDevnet, ARestartKeepsChargesWithTheWorkspacesOwner) {
  UserNode own(*net_);
  own.start();
  ASSERT_TRUE(own.agent());
  auto openOn = [&](const std::string& userId, char digit) {
    Workspace w;
    w.userId = userId;
    w.masterKey = std::string(64, digit);
    w.user = {{"Authorization", "Bearer " + tokenOf(userId)}, {"X-Tolm-User-ID", userId}};
    harness::HttpAnswer created;
    devnet::Devnet::waitUntil(
        [&] {
          created = own.call("POST", "/workspaces", json{{"user_key", w.masterKey}}.dump(), w.user);
          return created.body.find("not enough") == std::string::npos && created.body.find("not_enough") == std::string::npos;
        },
        300s);
    EXPECT_EQ(created.status, 201) << created.body;
    auto ws = json::parse(created.body, nullptr, false);
    if (!ws.is_object()) return w;
    w.workspace = ws["workspace_mid"];
    w.readKey = ws["read_key"];
    w.volume = ws["volumes"][0]["volumeMID"];
    w.trash = ws["trash_mid"];
    w.keyed = w.user;
    w.keyed["X-Tolm-Read-Key"] = w.readKey;
    w.accountId = platformCall(net_->fakes().platform, "GET", "users/" + userId).second.value("userAccountID", "");
    return w;
  };
  const Workspace a = openOn("restart-a", 'a');
  const Workspace b = openOn("restart-b", 'b');
  ASSERT_FALSE(a.accountId.empty());
  ASSERT_FALSE(b.accountId.empty());
  const std::string file = upload(a, a.volume, 7000, "big.bin", &own);
  ASSERT_FALSE(file.empty());
  const int64_t aBefore = accountingOf(a.accountId), bBefore = accountingOf(b.accountId);
  ASSERT_GE(aBefore, 7000);

  own.restart();
  ASSERT_TRUE(own.agent());
  // B's app reads B's profile first.
  auto bOpening = b.user;
  bOpening["X-Tolm-User-Key"] = b.masterKey;
  ASSERT_EQ(own.call("GET", "/workspaces/" + b.workspace, "", bOpening).status, 201);
  // A's app, holding its read key, trashes and deletes the file: A's accounting goes down, B's stays.
  auto trashed = own.call("POST", "/trash/" + a.trash,
                          json{{"mid", file}, {"parentMid", a.volume}, {"path", "/big.bin"}, {"volumeMid", a.volume}}.dump(),
                          a.keyed);
  ASSERT_EQ(trashed.status, 200) << trashed.body;
  auto deleted = own.call("DELETE", "/trash/" + a.trash + "/" + file, "", a.keyed);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(accountingOf(b.accountId), bBefore);
  EXPECT_EQ(accountingOf(a.accountId), aBefore - 7000);
}

// One silent super node: the metadata placements wait for it, the workspace's other changes and
// the socket's own routes do not wait behind them.
TEST_F(NamespaceOnDevnet, AFrozenSuperNodeStallsNoOtherRoute) {
  const Workspace w = workspaceOf("frozen", '9');
  std::vector<std::string> folders;
  for (int i = 0; i < 4; ++i) folders.push_back(mkdir(w, w.volume, "F" + std::to_string(i)));
  const auto supers = net_->nodesOf("super");
  ASSERT_FALSE(supers.empty());
  const pid_t frozen = supers.front()->pid();
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  std::vector<std::function<harness::HttpAnswer()>> calls;
  for (const auto& f : folders) {
    calls.push_back([&, f] {
      return node().call("POST", "/directories", json{{"name", "inner"}, {"parent_mid", f}}.dump(), w.keyed);
    });
  }
  std::atomic<bool> healthy{false};
  std::jthread health([&] {
    healthy = devnet::Devnet::waitUntil([&] { return node().call("GET", "/health").status == 200; }, 10s);
  });
  auto made = atOnce(calls);
  health.join();
  ::kill(frozen, SIGCONT);
  EXPECT_TRUE(healthy) << "GET /health did not answer while the placements waited";
  // Each was answered (whatever the placement made of the silent node), none with the lock's 500.
  for (const auto& m : made) {
    EXPECT_NE(m.status, 0);
    EXPECT_THAT(m.body, ::testing::Not(::testing::HasSubstr("the workspace is busy"))) << m.status;
  }
}

// Names of uploads follow the rules of directories; a path with an empty component and a listing
// of the trash are refused with what is wrong.
TEST_F(NamespaceOnDevnet, UploadNamesPathsAndListingsAreRefusedPlainly) {
  const Workspace w = workspaceOf("plain", 'c');
  const fs::path file = node().home() / "plain.bin";
  std::ofstream(file, std::ios::binary) << "abc";
  for (const std::string& name : {std::string(""), std::string(".."), std::string("a/b"), std::string("x\x01"),
                                 std::string(300, 'n')}) {
    SCOPED_TRACE(name.substr(0, 20));
    auto headers = w.keyed;
    headers["Content-Type"] = "multipart/form-data; boundary=B";
    auto posted =
        node().agent()->request("POST", "/tasks", headers, devnet::uploadTaskForm(file.string(), w.volume, name));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 400) << posted->body;
    EXPECT_THAT(posted->body, ::testing::HasSubstr("invalid name"));
  }
  auto path = node().call("POST", "/directories", json{{"name", "/x"}, {"parent_mid", w.volume}}.dump(), w.keyed);
  EXPECT_EQ(path.status, 400) << path.body;
  EXPECT_THAT(message(path.body), ::testing::HasSubstr("path component 1 is empty"));
  auto listed = node().call("GET", "/directories/" + w.trash, "", w.keyed);
  EXPECT_EQ(listed.status, 400) << listed.body;
  EXPECT_THAT(message(listed.body), ::testing::HasSubstr("not a directory"));
}

TEST_F(NamespaceOnDevnet, DeletionsBesideUploadsAndAnotherUsersWorkspaceKeepSizesAndAccounts) {
  const Workspace a = workspaceOf("owner-a", '3');
  std::vector<std::string> trashed;
  for (int i = 0; i < 3; ++i) trashed.push_back(upload(a, a.volume, 1000, "t" + std::to_string(i) + ".bin"));
  const std::string sub = mkdir(a, a.volume, "Sub");
  ASSERT_EQ(volumeSize(a), 3000);
  for (const auto& f : trashed) ASSERT_EQ(trashItem(a, f, a.volume).status, 200);

  // The deletions one by one, beside three uploads of 500 bytes into the subfolder.
  std::vector<std::string> uploaded(3);
  auto answers = atOnce({[&] {
                           harness::HttpAnswer last;
                           for (const auto& f : trashed) {
                             last = node().call("DELETE", "/trash/" + a.trash + "/" + f, "", a.keyed);
                             if (last.status != 200) break;
                           }
                           return last;
                         },
                         [&] {
                           for (int i = 0; i < 3; ++i) {
                             uploaded[i] = upload(a, sub, 500, "u" + std::to_string(i) + ".bin");
                           }
                           return harness::HttpAnswer{200, "", ""};
                         }});
  EXPECT_EQ(answers[0].status, 200) << answers[0].body;
  EXPECT_EQ(children(a, sub).size(), 3u);
  for (const auto& f : trashed) EXPECT_GT(expiryOf(f), 0);
  EXPECT_EQ(volumeSize(a), 1500);
  EXPECT_EQ(accountingOf(a.accountId), 1500);

  // Another user opens a workspace of their own on this node; A's deletion is still A's.
  const Workspace b = workspaceOf("owner-b", '4');
  ASSERT_EQ(trashItem(a, uploaded[0], sub).status, 200);
  auto deleted = node().call("DELETE", "/trash/" + a.trash + "/" + uploaded[0], "", a.keyed);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(volumeSize(a), 1000);
  EXPECT_EQ(accountingOf(a.accountId), 1000);
  EXPECT_EQ(accountingOf(b.accountId), 0);
  // So is A's upload.
  upload(a, sub, 700, "late.bin");
  EXPECT_EQ(accountingOf(a.accountId), 1700);
  EXPECT_EQ(accountingOf(b.accountId), 0);

  // A file deleted for good is not sent.
  const std::string sendBody = json{{"derivedKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                                    {"mid", trashed[0]}, {"zeroKnowledgeEncryption", false}}.dump();
  auto sent = node().call("POST", "/tolmsend", sendBody, a.keyed);
  EXPECT_EQ(sent.status, 400) << sent.body;
  EXPECT_EQ(message(sent.body), "Invalid Request");
}

TEST_F(NamespaceOnDevnet, ListingsTakeAnyWindowAndNamesFollowTheRules) {
  const Workspace w = workspaceOf("namer", '5');
  const std::string a2 = mkdir(w, w.volume, "A2");
  for (const char* name : {"one", "two", "three"}) mkdir(w, a2, name);
  auto listed = node().call("GET", "/directories/" + a2 + "?offset=1&limit=9223372036854775807", "", w.keyed);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto j = json::parse(listed.body, nullptr, false);
  EXPECT_EQ(j["totalItems"], 3);
  EXPECT_EQ(j["children"].size(), 2u);

  struct Refused {
    std::string target, body, rule;
  };
  const Refused refused[] = {
      {"/directories", json{{"name", "."}, {"parent_mid", a2}}.dump(), "be \".\" or \"..\""},
      {"/directories", json{{"name", ".."}, {"parent_mid", a2}}.dump(), "be \".\" or \"..\""},
      {"/directories", json{{"name", std::string("a\0b", 3)}, {"parent_mid", a2}}.dump(), "contain control characters"},
      {"/directories", json{{"name", "bell\x07"}, {"parent_mid", a2}}.dump(), "contain control characters"},
      {"/directories", json{{"name", std::string(10000, 'n')}, {"parent_mid", a2}}.dump(), "be longer than 255 bytes"},
      {"/directories", json{{"name", "A2/"}, {"parent_mid", w.volume}}.dump(), "be empty"},
      {"/rename", json{{"mid", a2}, {"newName", ""}, {"parentMid", w.volume}}.dump(), "be empty"},
      {"/rename", json{{"mid", a2}, {"newName", "x/y"}, {"parentMid", w.volume}}.dump(), "contain \"/\""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body.substr(0, 60));
    auto answer = node().call("POST", r.target, r.body, w.keyed);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_THAT(message(answer.body), ::testing::EndsWith("invalid name: a name cannot " + r.rule));
  }
  EXPECT_EQ(children(w, a2).size(), 3u);
  EXPECT_EQ(children(w, w.volume, true), std::vector<std::string>{a2});
}

TEST_F(NamespaceOnDevnet, AContributorsBareProfileGetsAWorkspaceAndNoPasswordChangeWithoutProof) {
  // Contribution mode writes a profile with an account and a second-version workspace id only.
  const std::string platform = net_->fakes().platform;
  for (const char* user : {"contributor", "bare-user"}) {
    auto made = platformCall(platform, "POST", "users",
                             json{{"userId", user}, {"userAccountID", std::string("acct-") + user},
                                  {"workspaceV2ID", "v2-id"}, {"encryptedMasterDeleteKey", ""},
                                  {"encryptedMasterReadKey", ""}, {"encryptedMasterUpdateKey", ""},
                                  {"encryptedReadKey", ""}, {"encryptedWorkspaceId", ""}}
                                 .dump());
    ASSERT_EQ(made.first, 201) << made.second.dump();
  }
  const Headers contributor = {{"Authorization", "Bearer " + tokenOf("contributor")},
                               {"X-Tolm-User-ID", "contributor"}};
  auto before = node().call("GET", "/workspaces", "", contributor);
  EXPECT_EQ(json::parse(before.body, nullptr, false).value("workspace_mid", "?"), "");
  auto created = placing("POST", "/workspaces", json{{"user_key", std::string(64, '6')}}.dump(), contributor);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string workspace = json::parse(created.body)["workspace_mid"];
  auto after = node().call("GET", "/workspaces", "", contributor);
  EXPECT_EQ(json::parse(after.body, nullptr, false).value("workspace_mid", ""), workspace);
  auto profile = platformCall(platform, "GET", "users/contributor").second;
  EXPECT_EQ(profile.value("workspaceV2ID", ""), "v2-id");
  EXPECT_EQ(profile.value("userAccountID", ""), "acct-contributor");

  // Nothing is encrypted under any key of the other bare profile: no old key can be proved.
  const Headers bare = {{"Authorization", "Bearer " + tokenOf("bare-user")}, {"X-Tolm-User-ID", "bare-user"}};
  const auto stored = platformCall(platform, "GET", "users/bare-user").second;
  auto changed = node().call("PUT", "/userprofile/password",
                             json{{"oldPassword", std::string(64, '8')}, {"newPassword", std::string(64, '9')}}.dump(),
                             bare);
  EXPECT_EQ(changed.status, 500) << changed.body;
  EXPECT_THAT(message(changed.body), ::testing::HasSubstr("could not verify the old password"));
  EXPECT_EQ(platformCall(platform, "GET", "users/bare-user").second, stored);
}

}  // namespace
}  // namespace tolm_namespace_devnet
