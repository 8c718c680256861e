// Sign of a mutable record (primary key, encrypted secret, the two messages and their RSA-4096
// signatures with keys read from the key cache) against two bare OpenSSL RSA-4096 signatures of
// the same two messages with a key already parsed: what the record routine adds to the two
// signatures it cannot avoid. Ends with `ratio: sign/raw_rsa = <v>` (goal: at most 1.1).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/api/tolmplatformv2/signed.h"
#include "src/crypto/encoding.h"
#include "src/crypto/rsa.h"
#include "src/store/store.h"

namespace {

using namespace tolm;
using namespace tolm::tolmplatformv2;

const base::Context ctx = base::Context::background();

// Shared input of both benchmarks. update and expire are the exact bytes that the bare signatures
// cover, so the two sides sign equal messages. key owns the parsed private key and frees it
// through EVP_PKEY_free.
struct Setup {
  PermissionRecord governing;
  MutableRecord record;
  AnyValue payload, secret;
  std::string update, expire;  // the two messages of the signed record
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// Builds the shared state on the first call and returns the same object afterwards. The order
// matters: the read key is stored before the governing record refers to it, and the governing
// record is created before the mutable record that is created under it. Any failure aborts, since
// no figure would mean anything without this state.
Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup();
    auto readKey = crypto::GenerateAESKey(ctx);
    store::AddSymmetricKey("bench", *readKey);
    s->governing.SfsUniqueIDs.PermissionRecordID = "bench";
    s->governing.SfsUniqueIDs.AccountID = "acc";
    s->governing.Payload.ReadKeyID = readKey->ID;
    if (!Create(ctx, s->governing, readKey->ID)) std::abort();
    s->record.SfsUniqueIDs.MID = "1220" + std::string(64, 'a');
    s->record.Payload.HashCID = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
    s->record.Payload.OwningAccountID = "acc";
    s->record.Payload.ReplicationType = "FULL";
    s->record.Payload.Version = "1";
    if (!Create(ctx, s->record, s->governing, *readKey)) std::abort();
    // Taken only after the payload fields are filled, because the signed messages are built from
    // this value.
    s->payload = *AnyValue::record(s->record.Payload);
    s->secret = *AnyValue::json(R"({"name":"report.pdf","size":1048576,"createDate":1700000000})");
    if (!Sign(ctx, s->record, *s->record.SfsUniqueIDs.MID, s->payload, s->secret, s->governing)) std::abort();
    // Built after the first Sign, so that they are the messages of a record that already went
    // through signing.
    s->update = *UpdateMessage(ctx, s->record, *s->record.SfsUniqueIDs.MID, s->payload);
    s->expire = *ExpireMessage(ctx, s->record, *s->record.SfsUniqueIDs.MID);
    // The private key is stored as base64 over PEM text, so it is decoded once here and then
    // parsed once below.
    auto pair = store::GetAsymmetricKey("bench", s->governing.PublicUpdateKey.Id);
    auto pem = crypto::base64Decode(pair->PrivateKey);
    // The BIO reads the decoded text in place without copying it, so pem has to outlive bio.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
    s->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!s->key) std::abort();
    return s;
  }();
  return *s;
}

void BM_SignMutableRecord(benchmark::State& state) {
  Setup& s = setup();
  // Signing writes into the record, so it works on a copy and leaves the shared one as setup made
  // it.
  MutableRecord r = s.record;
  for (auto _ : state) {
    auto ok = Sign(ctx, r, *r.SfsUniqueIDs.MID, s.payload, s.secret, s.governing);
    if (!ok) state.SkipWithError(ok.error().text().c_str());
    benchmark::DoNotOptimize(r.ExpireSignature);
  }
}

void BM_RawRsaTwoSignatures(benchmark::State& state) {
  Setup& s = setup();
  // An RSA signature is as long as the modulus: 4096 bits give 512 bytes.
  std::vector<unsigned char> sig(EVP_PKEY_get_size(s.key.get()));
  for (auto _ : state) {
    for (const std::string* m : {&s.update, &s.expire}) {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      // EVP_DigestSign takes the buffer's capacity in len and returns the signature's length
      // there, so len is set again for each message.
      size_t len = sig.size();
      if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, s.key.get()) != 1 ||
          EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(m->data()), m->size()) != 1) {
        state.SkipWithError("raw signature failed");
      }
      benchmark::DoNotOptimize(sig.data());
    }
  }
}

// Prints as the console reporter does and also keeps the median real times for the ratio in main.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // function_name lacks the suffixes for options such as real time, so main can look it up
        // by the plain name. The time is in the benchmark's own unit: both must be registered with
        // the same unit, or the ratio is off by the factor between them.
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// The median exists only because there are several repetitions; with one, no aggregate is reported
// and main prints no ratio.
BENCHMARK(BM_SignMutableRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->MinTime(0.5);
BENCHMARK(BM_RawRsaTwoSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  // Repetitions run interleaved, so that a change of load on the host hits both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed straight after the program name, so that the same flag given by the user is parsed
  // later and wins.
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Run before the benchmarks, so that key generation does not fall into the first timing.
  setup();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& t = reporter.seconds;
  // A filter may have left one of them out; indexing the map would then insert a zero and divide
  // by it or into it. Medians of 8.4 and 8.0 ms print 1.050.
  if (t.count("BM_SignMutableRecord") && t.count("BM_RawRsaTwoSignatures")) {
    std::printf("ratio: sign/raw_rsa = %.3f\n", t["BM_SignMutableRecord"] / t["BM_RawRsaTwoSignatures"]);
  }
  return 0;
}
