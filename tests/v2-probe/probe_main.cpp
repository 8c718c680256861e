// The platform API v2 client and the signed-record routines on the command line, for tests of
// the agent against a v2 platform. Prints one JSON line.
//
//   v2-probe call --platform URL [--token T] [--trace-id ID] OPERATION [--id ID]
//                 [--param FIELD=VALUE]... [--body FILE [--content-type TYPE]]
//     The typed method OPERATION ("CreateVolume", "GetKeyStoreRecordsByAccountID", ...) on a
//     client built as the agent builds it (SetUserJWTV2 with the token; the trace id in the
//     context). FIELD names a field of the parameter record (XTraceId, Namespace, ...). A body
//     with a content type goes through the WithBody form; without one it is decoded as the
//     record. Prints {"status":N,"typed":"JSON201"|null,"body":TEXT}, or {"error":TEXT}.
//
//   v2-probe sign KIND --namespace NS [--payload JSON] [--secret JSON] [--seq N] [--updates K]
//     KIND keystore, permission, mutable or volume: a governing permission record (id
//     "governing", read key filed, Create, Sign) and a record of the kind under it (a permission
//     record governs itself), whose unique ids make Update sign under NS. --payload is the
//     record's payload (not for volumes), --secret the secret; --seq sets both sequence numbers
//     before K Updates. Prints {"record":JSON,"governing":JSON}.
//
//   v2-probe verify --namespace NS [--payload JSON]
//     Verify of the permission record read from standard input, with --payload (default: the
//     record's own payload) as public payload. {"ok":true} and status 0, or {"ok":false,
//     "error":TEXT} and status 1.
//
// Exit status: 0 done, 1 a failure of the operation, 2 a usage error.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/api/tolmplatformv2/api.h"
#include "src/api/tolmplatformv2/signed.h"
#include "src/crypto/symmetric.h"
#include "src/misc/logger.h"
#include "src/mutablev2/state.h"
#include "src/store/store.h"

namespace {

using namespace tolm;
using namespace tolm::tolmplatformv2;

// Runs one of three modes, named by the first argument, and turns its result into a line of JSON
// and an exit status. `main` passes the remaining arguments to `call`, `sign` or `verify`; a usage
// error is thrown from whatever depth finds it and caught only in `main`. `call` gathers its flags
// into `Inputs`, finds the operation in a table and lets the entry build the typed parameters,
// make the request and describe the response. `sign` first makes a governing record in memory,
// because the mutable, volume and keystore kinds are created and signed under it, and ends each
// kind in one shared step. `verify` needs nothing from the other two modes.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The `replace` handler puts U+FFFD where a string is not valid UTF-8. The default handler would
// throw, and a response body can hold any bytes. Line breaks inside strings are escaped, so the
// output stays on one line.
void print(const nlohmann::json& j) {
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  std::cout.flush();
}

// Returns the exit status so that a caller can report and leave in one statement.
int failed(const std::string& text) {
  print({{"error", text}});
  return 1;
}

// ---- call ----

struct Inputs {
  // Stays empty without --id and is then passed on as it is; no check is made here for operations
  // that use it.
  std::string id;
  // Kept in command-line order and applied in that order, so when a field is given twice the last
  // value wins.
  std::vector<std::pair<std::string, std::string>> params;
  // Unset means no --body. An empty file still sets it, to an empty string, and so counts as a
  // body.
  std::optional<std::string> body;
  std::optional<std::string> contentType;
};

// Compares the name at run time but assigns only where `P` has such a member, which is settled at
// compile time. For a record without `Type`, "Type=x" gives "the operation has no parameter Type",
// while "Foo=x" matches no line and gives "unknown parameter Foo".
template <typename P>
base::Result<void> setParam(P& p, std::string_view field, const std::string& value) {
#define TOLM_PROBE_FIELD(F)                                     \
  if (field == #F) {                                            \
    if constexpr (requires { p.F; }) {                          \
      p.F = value;                                              \
      return base::ok();                                        \
    } else {                                                    \
      return base::fail("the operation has no parameter " #F); \
    }                                                           \
  }
  // A field can be set from the command line only if it is listed here. Names are matched exactly,
  // so `IdentityID` and `IdentityId` are two different fields.
  TOLM_PROBE_FIELD(XTraceId)
  TOLM_PROBE_FIELD(Namespace)
  TOLM_PROBE_FIELD(AccountPermissionID)
  TOLM_PROBE_FIELD(IdentityID)
  TOLM_PROBE_FIELD(IdentityId)
  TOLM_PROBE_FIELD(AccountId)
  TOLM_PROBE_FIELD(WorkspaceID)
  TOLM_PROBE_FIELD(VolumeID)
  TOLM_PROBE_FIELD(Type)
#undef TOLM_PROBE_FIELD
  return base::fail("unknown parameter " + std::string(field));
}

// Stops at the first field that cannot be set, so a bad --param ends the operation before any
// request is made.
template <typename P>
base::Result<P> paramsFrom(const Inputs& in) {
  P p;
  for (const auto& [field, value] : in.params) {
    if (auto ok = setParam(p, field, value); !ok) return std::unexpected(ok.error());
  }
  return p;
}

// Names the first decoded response field that is set, tried in the order of the list. The
// `requires` test skips the statuses that `R` has no member for, which lets one template serve all
// response types. With none set the result is JSON null.
template <typename R>
nlohmann::json typedField(const R& r) {
#define TOLM_PROBE_TYPED(N)                  \
  if constexpr (requires { r.JSON##N; }) {   \
    if (r.JSON##N) return "JSON" #N;         \
  }
  TOLM_PROBE_TYPED(200)
  TOLM_PROBE_TYPED(201)
  TOLM_PROBE_TYPED(400)
  TOLM_PROBE_TYPED(404)
  TOLM_PROBE_TYPED(409)
  TOLM_PROBE_TYPED(500)
#undef TOLM_PROBE_TYPED
  return nullptr;
}

template <typename R>
base::Result<nlohmann::json> outcome(const base::Result<R>& r) {
  // Only a failed call is an error here. A response with status 404 is reported like one with 200,
  // and the program then exits with 0.
  if (!r) return std::unexpected(r.error());
  return nlohmann::json{{"status", r->StatusCode()}, {"typed", typedField(*r)}, {"body", r->Body}};
}

// An operation with a body: the record form, or the raw form when a content type is given.
template <typename Params, typename Record, typename RecordCall, typename RawCall>
base::Result<nlohmann::json> withBody(const Inputs& in, RecordCall record, RawCall raw) {
  auto p = paramsFrom<Params>(in);
  if (!p) return std::unexpected(p.error());
  if (!in.body) return base::fail("this operation needs --body");
  // The raw form sends the text without decoding it, so a test can send a body that the record
  // form would reject below before any request.
  if (in.contentType) return outcome(raw(*p, *in.contentType, *in.body));
  Record rec;
  if (auto decoded = openapi::decodeJson(*in.body, rec); !decoded) return base::fail("body: " + decoded.error().text());
  return outcome(record(*p, rec));
}

// Refuses a body rather than ignoring it, so a mistaken --body shows up as an error instead of a
// request that silently lacks it.
template <typename Params, typename Call>
base::Result<nlohmann::json> withoutBody(const Inputs& in, Call call) {
  auto p = paramsFrom<Params>(in);
  if (!p) return std::unexpected(p.error());
  if (in.body) return base::fail("this operation takes no body");
  return outcome(call(*p));
}

using Operation = std::function<base::Result<nlohmann::json>(ClientWithResponsesInterface&, const base::Context&, const Inputs&)>;

// Maps the operation name typed on the command line to a function that makes the typed call. The
// table is built once, on first use, and lives until the program ends.
const std::map<std::string, Operation>& operations() {
// Makes three entries by pasting the stem into names: `Volume` gives "CreateVolume", "GetVolume"
// and "UpdateVolume". The record type is a separate argument because it can differ from the stem,
// as with `KeyStoreRecord` and `KeyStore`. Get and Update pass on the --id value; Create does not
// use it.
#define TOLM_PROBE_RESOURCE(Stem, Record)                                                                         \
  {"Create" #Stem,                                                                                                \
   [](ClientWithResponsesInterface& c, const base::Context& ctx, const Inputs& in) {                              \
     return withBody<Create##Stem##Params, Record>(                                                               \
         in, [&](auto& p, auto& r) { return c.Create##Stem##WithResponse(ctx, p, r); },                           \
         [&](auto& p, auto& t, auto& b) { return c.Create##Stem##WithBodyWithResponse(ctx, p, t, b); });          \
   }},                                                                                                            \
      {"Get" #Stem,                                                                                               \
       [](ClientWithResponsesInterface& c, const base::Context& ctx, const Inputs& in) {                          \
         return withoutBody<Get##Stem##Params>(in, [&](auto& p) { return c.Get##Stem##WithResponse(ctx, in.id, p); }); \
       }},                                                                                                        \
      {"Update" #Stem, [](ClientWithResponsesInterface& c, const base::Context& ctx, const Inputs& in) {          \
         return withBody<Update##Stem##Params, Record>(                                                           \
             in, [&](auto& p, auto& r) { return c.Update##Stem##WithResponse(ctx, in.id, p, r); },                \
             [&](auto& p, auto& t, auto& b) { return c.Update##Stem##WithBodyWithResponse(ctx, in.id, p, t, b); }); \
       }}
// For reads that are selected by their parameter record alone; an --id given with one of these has
// no effect.
#define TOLM_PROBE_LOOKUP(Name)                                                                              \
  {#Name, [](ClientWithResponsesInterface& c, const base::Context& ctx, const Inputs& in) {                  \
     return withoutBody<Name##Params>(in, [&](auto& p) { return c.Name##WithResponse(ctx, p); });            \
   }}
  // Nine resources with three entries each, three lookups and one entry written out: 31
  // operations.
  static const std::map<std::string, Operation> ops = {
      TOLM_PROBE_RESOURCE(Account, Account),
      TOLM_PROBE_RESOURCE(AccountPermission, AccountPermission),
      TOLM_PROBE_RESOURCE(Identity, Identity),
      TOLM_PROBE_RESOURCE(IdentityAccount, IdentityAccount),
      TOLM_PROBE_RESOURCE(KeyStoreRecord, KeyStore),
      TOLM_PROBE_RESOURCE(MutableRecord, MutableRecord),
      TOLM_PROBE_RESOURCE(PermissionRecord, PermissionRecord),
      TOLM_PROBE_RESOURCE(StorageWorkspaceVolume, StorageWorkspaceVolume),
      TOLM_PROBE_RESOURCE(Volume, Volume),
      TOLM_PROBE_LOOKUP(GetAccountPermissionBySfsUniqueIds),
      TOLM_PROBE_LOOKUP(GetIdentityAccountBySfsUniqueIds),
      TOLM_PROBE_LOOKUP(GetStorageWorkspaceVolumeBySfsUniqueIds),
      {"GetKeyStoreRecordsByAccountID",
       [](ClientWithResponsesInterface& c, const base::Context& ctx, const Inputs& in) {
         // Written out because it needs the id as well as the parameters, which the lookup macro
         // does not pass, and the resource macro would also add Create and Update.
         return withoutBody<GetKeyStoreRecordsByAccountIDParams>(
             in, [&](auto& p) { return c.GetKeyStoreRecordsByAccountIDWithResponse(ctx, in.id, p); });
       }},
  };
#undef TOLM_PROBE_RESOURCE
#undef TOLM_PROBE_LOOKUP
  return ops;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened counts as a usage
// error, so it ends in status 2.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Accepts a value only if `from_chars` consumes the whole text: "-1" passes, while "", "12x", "+5"
// and "2147483648" are refused, the last for being out of range.
int32_t number(const std::string& flag, const std::string& text) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) throw UsageError(flag + " takes a 32-bit integer");
  return v;
}

// The value of the flag at argv[i], which must exist.
std::string valueOf(const std::vector<std::string>& args, size_t& i) {
  if (i + 1 >= args.size()) throw UsageError("missing value for " + args[i]);
  // Moves the caller's index onto the value, so that the loop's own increment then steps past it.
  // The value is taken as it stands, even when it starts with "--".
  return args[++i];
}

// Checks the arguments, reads the body file and finds the operation before it sets up the client,
// so a usage error is reported without contacting the platform.
int call(const std::vector<std::string>& args) {
  std::string platform, operation;
  std::optional<std::string> token, traceId, bodyFile;
  Inputs in;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--platform") platform = valueOf(args, i);
    else if (a == "--token") token = valueOf(args, i);
    else if (a == "--trace-id") traceId = valueOf(args, i);
    else if (a == "--id") in.id = valueOf(args, i);
    else if (a == "--body") bodyFile = valueOf(args, i);
    else if (a == "--content-type") in.contentType = valueOf(args, i);
    else if (a == "--param") {
      std::string p = valueOf(args, i);
      // Splits at the first '=', so the value may contain more of them: "Type=a=b" sets `Type` to
      // "a=b".
      auto eq = p.find('=');
      if (eq == std::string::npos) throw UsageError("--param takes FIELD=VALUE");
      in.params.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    } else if (!a.starts_with("--") && operation.empty()) {
      // The first argument that is not a flag is the operation; a second one falls through to the
      // unknown-argument error.
      operation = a;
    } else {
      throw UsageError("unknown argument " + a);
    }
  }
  if (platform.empty() || operation.empty()) throw UsageError("call needs --platform and an operation");
  // The content type only selects how a body is sent, so without a body it would have nothing to
  // act on.
  if (in.contentType && !bodyFile) throw UsageError("--content-type needs --body");
  if (bodyFile) in.body = readFile(*bodyFile);
  auto op = operations().find(operation);
  if (op == operations().end()) throw UsageError("unknown operation " + operation);

  // The settings must be in place before `PlatformV2Client()` is dereferenced below, and the token
  // is set between the two so that this request can use it.
  mutablev2::InitPlatformV2(mutablev2::Settings{platform});
  if (token) mutablev2::SetUserJWTV2(*token);
  base::Context ctx = base::Context::background();
  // `withValue` gives back a new context, hence the assignment. This trace id travels in the
  // context, whereas "--param XTraceId=..." fills the field of the parameter record.
  if (traceId) ctx = ctx.withValue(std::string(misc::kTraceIdKey), *traceId);
  auto r = op->second(*mutablev2::PlatformV2Client(), ctx, in);
  // Covers failures found before sending as well: an unknown parameter, a missing body or an
  // undecodable record ends here with status 1, not as a usage error with 2.
  if (!r) return failed(r.error().text());
  print(*r);
  return 0;
}

// ---- sign and verify ----

template <typename R>
std::string jsonOf(const R& r) {
  auto j = openapi::encodeJson(r);
  // Thrown rather than returned, so that `jsonOf` can stand inside an output expression; `main`
  // turns it into status 1.
  if (!j) throw std::runtime_error(j.error().text());
  return *j;
}

// Absent text gives a value-initialised record, so the payload flags are optional. Text that does
// not decode is blamed on the flag named by `what` and ends in status 2.
template <typename T>
T decoded(const std::optional<std::string>& text, const char* what) {
  T value{};
  if (text) {
    if (auto ok = openapi::decodeJson(*text, value); !ok) throw UsageError(std::string(what) + ": " + ok.error().text());
  }
  return value;
}

// Turns a failed result into an exception that starts with the step's name, as in "sign: ...", so
// the chain of steps in `sign` needs no check after each one. These failures end in status 1.
void must(const base::Result<void>& r, const char* step) {
  if (!r) throw std::runtime_error(std::string(step) + ": " + r.error().text());
}
// Takes the result by value so that what it holds can be moved out to the caller.
template <typename T>
T must(base::Result<T> r, const char* step) {
  if (!r) throw std::runtime_error(std::string(step) + ": " + r.error().text());
  return std::move(*r);
}

int sign(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("sign needs a kind");
  const std::string kind = args[0];
  std::optional<std::string> ns, payload, secretText;
  // Optional, so that "--seq 0" sets the numbers to 0 while leaving the flag out keeps what the
  // record already has.
  std::optional<int32_t> sequence;
  int updates = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    // Refers to the flag's own element, so it still names the flag after `valueOf` has moved `i`;
    // a bad number is thus reported as "--seq takes a 32-bit integer".
    const std::string& a = args[i];
    if (a == "--namespace") ns = valueOf(args, i);
    else if (a == "--payload") payload = valueOf(args, i);
    else if (a == "--secret") secretText = valueOf(args, i);
    else if (a == "--seq") sequence = number(a, valueOf(args, i));
    else if (a == "--updates") updates = number(a, valueOf(args, i));
    else throw UsageError("unknown argument " + a);
  }
  if (!ns) throw UsageError("sign needs --namespace");
  // Without --secret this default value is what gets signed for the requested record.
  AnyValue secret;
  if (secretText) {
    auto v = AnyValue::json(*secretText);
    if (!v) throw UsageError("--secret: " + v.error().text());
    secret = *v;
  }

  const base::Context ctx = base::Context::background();
  const crypto::SymmetricKey readKey = must(crypto::GenerateAESKey(ctx), "read key");
  PermissionRecord governing;
  governing.SfsUniqueIDs.PermissionRecordID = "governing";
  governing.SfsUniqueIDs.AccountID = "";
  // Set before the payload is encoded for `Sign` below, so the signed payload names the read key.
  governing.Payload.ReadKeyID = readKey.ID;
  // The key is filed under the same name that serves as the governing record's id and as the
  // namespace it is signed with.
  store::AddSymmetricKey("governing", readKey);
  must(Create(ctx, governing, readKey.ID), "create governing record");
  // Signed with an empty secret: the one from --secret goes only to the requested record.
  must(Sign(ctx, governing, "governing", must(AnyValue::record(governing.Payload), "payload"), AnyValue()),
       "sign governing record");

  // Generic over the record type, with the update passed in, because `Update` takes different
  // arguments for a permission record than for the other kinds.
  auto finish = [&](auto& record, auto update) {
    // Lets a test begin at a chosen number: "--seq 2147483647 --updates 1" runs a single Update
    // from the largest 32-bit value instead of needing that many updates to reach it.
    if (sequence) {
      record.UpdateSequenceNumber = *sequence;
      record.ExpireSequenceNumber = *sequence;
    }
    // A count of zero or below runs no Update, and the first one that fails ends the program with
    // status 1.
    for (int i = 0; i < updates; ++i) must(update(record), "update");
    // Joins the encoder's own texts instead of going through `print`, so the records come out
    // exactly as `encodeJson` wrote them, without being parsed and dumped again.
    std::cout << "{\"record\":" << jsonOf(record) << ",\"governing\":" << jsonOf(governing) << "}\n";
    std::cout.flush();
    return 0;
  };
  // The one kind that does not use the governing record as its authority: `Create`, `Sign` and
  // `Update` get none, and its read key is filed under its own namespace as well.
  if (kind == "permission") {
    PermissionRecord r;
    r.SfsUniqueIDs.PermissionRecordID = *ns;
    r.SfsUniqueIDs.AccountID = "";
    // The fallback payload carries the id of the read key filed on the next line. A payload given
    // on the command line replaces it whole, including its read key id.
    r.Payload = payload ? decoded<PermissionRecordPayload>(payload, "--payload") : governing.Payload;
    store::AddSymmetricKey(*ns, readKey);
    must(Create(ctx, r, readKey.ID), "create");
    must(Sign(ctx, r, *ns, must(AnyValue::record(r.Payload), "payload"), secret), "sign");
    return finish(r, [&](PermissionRecord& x) { return Update(ctx, x); });
  }
  // The block key is generated anew on each run, so tests should not expect two runs with the same
  // arguments to print the same record.
  if (kind == "mutable") {
    MutableRecord r;
    r.SfsUniqueIDs.MID = *ns;
    r.Payload = decoded<MutableRecordPayload>(payload, "--payload");
    must(Create(ctx, r, governing, must(crypto::GenerateAESKey(ctx), "block key")), "create");
    must(Sign(ctx, r, *ns, must(AnyValue::record(r.Payload), "payload"), secret, governing), "sign");
    // The secret and the governing record are captured for the updates, so each one is made with
    // the same pair as the first signature.
    return finish(r, [&](MutableRecord& x) { return Update(ctx, x, secret, governing); });
  }
  if (kind == "volume") {
    // Refused instead of ignored, so that no test believes its payload was part of the signed
    // volume.
    if (payload) throw UsageError("a volume has no payload");
    Volume r;
    r.SfsUniqueIDs.VolumeID = *ns;
    must(Create(ctx, r, governing, must(crypto::GenerateAESKey(ctx), "dedup key")), "create");
    must(Sign(ctx, r, *ns, secret, governing), "sign");
    return finish(r, [&](Volume& x) { return Update(ctx, x, secret, governing); });
  }
  // `Create` takes no key here, unlike the mutable and volume kinds, and `Sign` is given no
  // separate payload: it works from the one in the record.
  if (kind == "keystore") {
    KeyStore r;
    r.SfsUniqueIDs.AccountID = *ns;
    r.SfsUniqueIDs.KeyID = "";
    r.Payload = decoded<KeyStorePayload>(payload, "--payload");
    must(Create(ctx, r, governing), "create");
    must(Sign(ctx, r, *ns, secret, governing), "sign");
    return finish(r, [&](KeyStore& x) { return Update(ctx, x, secret, governing); });
  }
  // Reached only after the governing record was made, but nothing has been printed by then, so the
  // error is still the only output.
  throw UsageError("unknown kind " + kind + " (keystore, permission, mutable or volume)");
}

// Needs only the record, the namespace and the payload; unlike `sign`, it files no key before the
// check.
int verify(const std::vector<std::string>& args) {
  std::optional<std::string> ns, payload;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--namespace") ns = valueOf(args, i);
    else if (args[i] == "--payload") payload = valueOf(args, i);
    else throw UsageError("unknown argument " + args[i]);
  }
  if (!ns) throw UsageError("verify needs --namespace");
  // Read after the flags are checked, so a wrong flag is reported at once instead of waiting for
  // the input to end.
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  PermissionRecord r;
  // A record that does not decode counts as a failed verification with status 1, while a bad
  // --payload is a usage error with status 2.
  if (auto ok = openapi::decodeJson(input, r); !ok) {
    print({{"ok", false}, {"error", "standard input: " + ok.error().text()}});
    return 1;
  }
  // Passed to `Verify` apart from the record, so a test can check a signed record against a
  // payload that is not its own.
  const PermissionRecordPayload p = payload ? decoded<PermissionRecordPayload>(payload, "--payload") : r.Payload;
  auto ok = Verify(base::Context::background(), r, *ns, must(AnyValue::record(p), "payload"));
  if (!ok) {
    print({{"ok", false}, {"error", ok.error().text()}});
    return 1;
  }
  print({{"ok", true}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("usage: v2-probe call|sign|verify ...");
    const std::string mode = args[0];
    // Drops the mode so that each handler finds its own first argument at index 0; `sign` relies
    // on this for its kind.
    args.erase(args.begin());
    if (mode == "call") return call(args);
    if (mode == "sign") return sign(args);
    if (mode == "verify") return verify(args);
    throw UsageError("unknown mode " + mode + " (call, sign or verify)");
  } catch (const UsageError& e) {
    // This handler has to come before the general one: `UsageError` is itself a `std::exception`,
    // and in the other order it would end in status 1.
    print({{"error", e.what()}});
    return 2;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}
