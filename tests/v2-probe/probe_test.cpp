// v2-probe against the v2 platform fake: requests as the agent sends them, and signed records of
// every kind, made on the command line, accepted by the platform's own signature check.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/base/testing/files.h"
#include "tests/fakes/platformv2/platformv2.h"

namespace tolm {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Holds what one finished run left behind. A status of -1 also covers a pipe that could not be
// created and a child ended by a signal, so tests check status before they trust the output.
struct ProbeRun {
  int status = -1;  // exit status; -1 when it did not end in time
  std::string out;
  json line() const {
    // Exceptions are switched off, so bad output comes back as a discarded value and fails the
    // test with the raw text shown. The whole output must be a single JSON value: a trailing
    // newline is fine, a second line is not.
    auto j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not one JSON line: " << out;
    return j;
  }
};

// Runs the probe with `input` on its standard input; gives up (and kills it) after 60 s.
ProbeRun probe(std::vector<std::string> args, const std::string& input = "") {
  // execv wants mutable, null-terminated strings in a null-terminated array. The pointers refer
  // into program and the by-value args, so neither may be changed or go out of scope before the
  // fork.
  std::vector<char*> argv;
  std::string program = V2_PROBE_BINARY;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its own copy of in[1], or its standard input would never reach end of
    // file. Standard error is not redirected, so only standard output ends up in ProbeRun::out.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process, and the caller sees status 127.
    _exit(127);
  }
  close(in[0]);
  // While the parent holds a write end of this pipe, the read loop below can't see end of file.
  close(out[1]);
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Closing the pipe is what tells the child its input is complete; with empty input it sees end
  // of file at once.
  close(in[1]);
  ProbeRun r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    // The remaining time is worked out afresh on every pass, so output that trickles in can't
    // extend the limit. Less than a millisecond truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop. A closed pipe also wakes poll, and the read then returns 0 and ends the loop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Reaps the child on both ways out of the loop. One killed at the deadline did not exit
  // normally, so its status becomes -1.
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// GoogleTest builds a new fixture for each test, so the fake and the temporary directory are not
// shared between tests. If the fake fails to start, the test body is skipped.
class V2Probe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.start()); }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // before the path reaches a probe. Reusing a name overwrites the earlier file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fakes::FakePlatformV2 fake;
  base::testing::TempDir dir{"v2-probe"};
};

TEST_F(V2Probe, CallsGoOutAsTheAgentSendsThem) {
  const std::string platform = fake.platformUrl();
  ProbeRun r = probe({"call", "--platform", platform, "--token", "tok", "--trace-id", "tr-1", "GetAccount", "--id", "a b"});
  // Exit status 0 means the call got an answer, whatever its HTTP status: here the answer is a
  // 404. The HTTP result is read from the JSON line instead.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.line()["status"], 404);
  EXPECT_EQ(r.line()["typed"], "JSON404");
  auto req = fake.last();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->rawPath, "/v2/account/a%20b");
  EXPECT_EQ(req->headerValues("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(req->headerValues("X-Trace-Id"), std::vector<std::string>{"tr-1"});

  // The ids "." and ".." name a record like any other id, never the collection or the root.
  struct DotId {
    std::string op;
    std::string id;
    std::string method;
    std::string rawPath;
  };
  // A plain ".." would be open to dot-segment removal, turning /v2/account/.. into /v2/, so the
  // expected paths carry the dots as %2E.
  const DotId dots[] = {
      {"GetAccount", "..", "GET", "/v2/account/%2E%2E"},
      {"GetAccount", ".", "GET", "/v2/account/%2E"},
      {"UpdateKeyStoreRecord", "..", "PUT", "/v2/keyStore/%2E%2E"},
  };
  for (const auto& d : dots) {
    std::vector<std::string> args = {"call", "--platform", platform, d.op, "--id", d.id};
    if (d.method == "PUT") args.insert(args.end(), {"--body", file("keystore", "{}")});
    r = probe(args);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fake.last());
    EXPECT_EQ(fake.last()->method, d.method) << d.op << " " << d.id;
    EXPECT_EQ(fake.last()->rawPath, d.rawPath) << d.op << " " << d.id;
  }

  r = probe({"call", "--platform", platform, "GetIdentityAccountBySfsUniqueIds", "--param", "IdentityId=id 7", "--param",
             "Namespace=ns1", "--param", "XTraceId=from-params"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The body is reported as a string holding the response text, hence "[]" in quotes and not an
  // empty array.
  EXPECT_EQ(r.line(), json::parse(R"({"status":200,"typed":"JSON200","body":"[]"})"));
  // A space becomes "+" in the query, unlike the %20 expected in the path above. XTraceId is
  // accepted as a parameter but must not show up here, nor replace the "<nil>" header sent without
  // --trace-id.
  EXPECT_EQ(fake.last()->target, "/v2/identityAccount?identityId=id+7&namespace=ns1");
  EXPECT_EQ(fake.last()->headerValues("X-Trace-Id"), std::vector<std::string>{"<nil>"});

  // A body with a content type goes out as it is; the fake refuses it.
  r = probe({"call", "--platform", platform, "CreateVolume", "--body", file("raw", "not json"), "--content-type",
             "text/plain"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.line()["status"], 400);
  EXPECT_EQ(r.line()["typed"], "JSON400");
  EXPECT_EQ(fake.last()->body, "not json");
  EXPECT_EQ(fake.last()->headerValues("Content-Type"), std::vector<std::string>{"text/plain"});

  // Scripted answers reach the typed layer: 503 then 201 is retried, odd types are no typed field.
  fake.script("POST", "/v2/account", fakes::CannedAnswer{503, "text/plain", "busy", {}});
  fake.script("POST", "/v2/account", fakes::CannedAnswer{201, "application/JSON", "{}", {}});
  r = probe({"call", "--platform", platform, "CreateAccount", "--body", file("account", "{}")});
  ASSERT_EQ(r.status, 0) << r.out;
  // Seeing 201 shows that the 503 was retried. The answer is valid JSON, yet typed stays null
  // because its content type is spelt application/JSON; status and body are still reported.
  EXPECT_EQ(r.line(), json::parse(R"({"status":201,"typed":null,"body":"{}"})"));

  // Runs that end with an error line. The table expects status 2 for an unknown operation or bad
  // sign arguments, and 1 when a known operation gets a wrong parameter, no body or a body that
  // doesn't fit. Errors match by substring, so "body: " leaves the detail open.
  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Refused refused[] = {
      {{"call", "--platform", platform, "DeleteVolume"}, 2, "unknown operation DeleteVolume"},
      {{"call", "--platform", platform, "GetAccount", "--param", "Namespace=x"}, 1,
       "the operation has no parameter Namespace"},
      {{"call", "--platform", platform, "CreateVolume"}, 1, "this operation needs --body"},
      {{"call", "--platform", platform, "CreateVolume", "--body", file("bad", "{\"version\":1}")}, 1, "body: "},
      {{"sign", "volume", "--namespace", "v", "--payload", "{}"}, 2, "a volume has no payload"},
      {{"sign", "mutable", "--namespace", "m", "--seq", "x"}, 2, "--seq takes a 32-bit integer"},
  };
  for (const auto& c : refused) {
    r = probe(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_THAT(r.line().value("error", ""), HasSubstr(c.error));
  }
}

// For each kind, signs a record, has the fake accept it, has an altered copy refused, and stores
// the governing record that came with it. The permission record is kept from the loop for the
// offline verify runs at the end.
TEST_F(V2Probe, SignedRecordsOfEveryKindPassThePlatformsCheckAcrossTheWrap) {
  struct Kind {
    std::string kind, operation, resource;
    std::vector<std::string> extra;
    // The start and the expected final number sit at the edge of the 32-bit range. Keep want as a
    // listed value: 2147483647 is to end at 0 but 2147483646 at 1, which is not what adding 2
    // modulo 2^31 gives.
    int32_t seq, want;
  };
  const Kind kinds[] = {
      {"keystore", "CreateKeyStoreRecord", "keyStore", {"--secret", R"({"k":"v"})"}, 2147483647, 0},
      {"permission", "CreatePermissionRecord", "permissionRecord", {"--secret", R"("s")"}, 2147483646, 1},
      {"mutable", "CreateMutableRecord", "mutableRecord", {"--payload", R"({"hashCID":"h","owningAccountID":"o"})"},
       2147483646, 1},
      {"volume", "CreateVolume", "volume", {}, 2147483646, 1},
  };
  std::string permission;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    std::vector<std::string> args = {"sign", k.kind, "--namespace", "ns-" + k.kind, "--seq", std::to_string(k.seq),
                                     "--updates", "2"};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    ProbeRun signed_ = probe(args);
    ASSERT_EQ(signed_.status, 0) << signed_.out;
    json out = signed_.line();
    ASSERT_TRUE(out.contains("record") && out.contains("governing")) << signed_.out;
    json record = out["record"];
    EXPECT_EQ(record["updateSequenceNumber"], k.want);
    EXPECT_EQ(record["expireSequenceNumber"], k.want);
    if (k.kind == "permission") permission = record.dump();

    ProbeRun created = probe({"call", "--platform", fake.platformUrl(), k.operation, "--body", file(k.kind, record.dump())});
    ASSERT_EQ(created.status, 0) << created.out;
    EXPECT_EQ(created.line()["status"], 201) << created.out;
    EXPECT_EQ(created.line()["typed"], "JSON201");
    EXPECT_TRUE(fake.stored(k.resource, record["sfsPrimaryKey"]));

    // Fields change while the signatures stay as they were. The new primary key keeps the copy
    // apart from the record just stored, and the check for "update signature" makes sure it is
    // refused for that reason and no other.
    json forged = record;
    forged["readKeyID"] = "another";
    forged["sfsPrimaryKey"] = "other";
    ProbeRun refused = probe({"call", "--platform", fake.platformUrl(), k.operation, "--body", file("forged", forged.dump())});
    ASSERT_EQ(refused.status, 0) << refused.out;
    EXPECT_EQ(refused.line()["status"], 400);
    EXPECT_THAT(refused.line()["body"].get<std::string>(), HasSubstr("update signature"));

    // The governing record is itself a permission record, so it goes through
    // CreatePermissionRecord whatever the kind being tested.
    ProbeRun governing = probe({"call", "--platform", fake.platformUrl(), "CreatePermissionRecord", "--body",
                           file("governing", out["governing"].dump())});
    ASSERT_EQ(governing.status, 0) << governing.out;
    EXPECT_EQ(governing.line()["status"], 201) << governing.out;
    fake.clearReceived();
  }

  // verify reads the record from standard input and is given no platform. The namespace must be
  // the one used for signing, "ns-" plus the kind; the next run shows the same record failing
  // under another.
  ProbeRun ok = probe({"verify", "--namespace", "ns-permission"}, permission);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.line(), json::parse(R"({"ok":true})"));
  ProbeRun otherNamespace = probe({"verify", "--namespace", "ns-other"}, permission);
  EXPECT_EQ(otherNamespace.status, 1);
  EXPECT_EQ(otherNamespace.line()["ok"], false);
  json changed = json::parse(permission);
  // Both the good and the changed record were written by dump, so this field is the only
  // difference between them. The expected error is the text of Go's RSA package.
  changed["encryptedNewKeys"] = "changed";
  ProbeRun bad = probe({"verify", "--namespace", "ns-permission"}, changed.dump());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.line()["error"], "crypto/rsa: verification error");
  ProbeRun otherPayload = probe({"verify", "--namespace", "ns-permission", "--payload", R"({"readKeyID":"x"})"}, permission);
  EXPECT_EQ(otherPayload.status, 1);
  // Valid JSON of the wrong shape must still give a JSON line with ok false and status 1, not a
  // crash.
  ProbeRun garbage = probe({"verify", "--namespace", "n"}, "[1]");
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.line()["ok"], false);
}

}  // namespace
}  // namespace tolm
