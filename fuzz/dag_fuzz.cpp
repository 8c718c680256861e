// DAG blocks from peers: the six readers (message, volume-as-folder and older record forms) and
// the second-version messages. What a reader accepts must encode, and the encoding must read
// back to a record that encodes to the same bytes (the first encoding may normalise kinds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "fuzz/fuzz.h"
#include "lib/base/msgpack/msgpack.h"
#include "src/tolmtypes/dag_codec.h"
#include "src/tolmtypes/dag_older.h"
#include "src/tolmtypes/v2/tolmdag/tolm-dag-v2.pb.h"

namespace {

using Bytes = std::span<const uint8_t>;
namespace tt = tolm::tolmtypes;
using tolm::fuzz::bytesOf;

// Runs one reader over the input and requires its encoding to be stable: the first encoding must
// decode, and encoding that result must give identical bytes. The early returns cover input that
// is refused or cannot be encoded; once an encoding exists, any later failure aborts.
template <typename Record, typename Decode>
void check(Bytes in, Decode decode) {
  tt::DagDecodeInfo info;
  auto r = decode(in, &info);
  if (!r) return;
  auto bytes = tt::encodeDag(*r);
  if (!bytes) return;  // an older record may hold text that is not UTF-8
  // Only the first pass supplies a DagDecodeInfo; this one passes null, so a reader given to check
  // must accept both.
  auto again = decode(*bytes, nullptr);
  if (!again) std::abort();
  auto second = tt::encodeDag(*again);
  if (!second || *second != *bytes) std::abort();
}

// Does for protobuf messages what check does for the DAG readers. The first output is compared
// with the second, not with the input, because protobuf accepts several encodings of one message:
// fields in another order, for example, parse alike but are written back in the serializer's own
// order.
template <typename Message>
void checkV2(Bytes in) {
  Message m;
  if (!m.ParseFromArray(in.data(), static_cast<int>(in.size()))) return;
  std::string out;
  if (!m.SerializeToString(&out)) return;
  Message again;
  if (!again.ParseFromString(out)) std::abort();
  std::string second;
  if (!again.SerializeToString(&second) || second != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The protobuf runtime logs every text field that is not UTF-8; the readers report it themselves.
  static const google::protobuf::LogSilencer quiet;
  Bytes in(data, size);
  // The input carries no tag for its kind, so every reader gets the same bytes, and a refusal by
  // one does not stop the next. The lambdas give the six readers the one call shape that check
  // needs.
  check<tt::TolmWorkspaceDag>(in, [](Bytes b, tt::DagDecodeInfo* i) { return tt::decodeWorkspaceDag(b, i); });
  check<tt::TolmTrashDag>(in, [](Bytes b, tt::DagDecodeInfo* i) { return tt::decodeTrashDag(b, i); });
  check<tt::TolmVolumeDag>(in, [](Bytes b, tt::DagDecodeInfo* i) { return tt::decodeVolumeDag(b, i); });
  check<tt::TolmFolderDag>(in, [](Bytes b, tt::DagDecodeInfo* i) { return tt::decodeFolderDag(b, i); });
  check<tt::TolmFileDag>(in, [](Bytes b, tt::DagDecodeInfo* i) { return tt::decodeFileDag(b, i); });
  check<tt::TolmChunkDag>(in, [](Bytes b, tt::DagDecodeInfo* i) { return tt::decodeChunkDag(b, i); });
  (void)tt::decodeOlderChunkDag(in);
  // Protobuf bytes do not name their message type, so one input may parse as several of these and
  // is tried as each.
  checkV2<fstypes::TolmBlockEnvelop>(in);
  checkV2<fstypes::TolmDirectoryDag>(in);
  checkV2<fstypes::TolmTrashDag>(in);
  checkV2<fstypes::TolmFileDag>(in);
  checkV2<fstypes::TolmChunkDag>(in);
  checkV2<fstypes::TolmShardDag>(in);
  return 0;
}

namespace {

// Makes a 64-character id from one letter, so that ids in the seeds are easy to tell apart: 'a' is
// the file, 'c' the chunk, 'v' the volume, 't' the trash.
std::string mid(char c) { return std::string(64, c); }

std::vector<uint8_t> olderFolder() {
  base::msgpack::Writer w;
  // The headers hold counts, so they must match what follows: 4 pairs here (Name, Version, Type,
  // Content), then an array of 1 entry, whose map has 5 pairs. A pair added without raising its
  // header would be read as something else.
  w.mapHeader(4);
  w.str("Name"); w.str("docs");
  w.str("Version"); w.integer(2);
  w.str("Type"); w.str("Directory");
  w.str("Content"); w.arrayHeader(1);
  w.mapHeader(5);
  w.str("Mid"); w.str(mid('a'));
  w.str("Version"); w.integer(1);
  w.str("Size"); w.integer(3);
  w.str("Type"); w.str("File");
  w.str("Name"); w.str("a.txt");
  return w.take();
}

}  // namespace

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  tt::MidDesc file{.Mid = mid('a'), .Version = 1, .Size = 3, .Type = "File", .Name = "a.txt"};
  tt::MidDesc chunk{.Mid = mid('c'), .Version = 1, .Size = 3, .Type = "FileChunk"};
  tt::CidDesc shard{.Cid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", .Version = 1, .Size = 4,
                    .Type = "Shard", .MPTR = mid('c')};
  std::vector<Seed> out;
  // Takes value() without a test, so each record given to add must be one that encodeDag accepts.
  auto add = [&](std::string name, const auto& record) { out.push_back({std::move(name), tt::encodeDag(record).value()}); };
  add("workspace", tt::TolmWorkspaceDag{.Type = "Workspace", .Version = 1, .Volumes = {{.Mid = mid('v'), .Version = 1, .Type = "Volume", .Name = "v"}},
                                        .Trash = {.Mid = mid('t'), .Version = 1, .Type = "Trash"}});
  add("trash", tt::TolmTrashDag{.Version = 1, .Type = "Trash",
                                .Content = {{.Version = 1, .Mid = mid('a'), .Size = 3, .Type = "File", .Name = "a.txt",
                                             .OriginalPath = "/docs/a.txt", .OriginalParentMid = mid('d'), .TrashDate = 1700000000}}});
  add("volume", tt::TolmVolumeDag{.Name = "v", .Version = 1, .Type = "Volume", .Content = {file}});
  add("folder", tt::TolmFolderDag{.Name = "docs", .Version = 2, .Type = "Directory", .Content = {file}, .VolumeMid = mid('v')});
  add("file", tt::TolmFileDag{.Name = "a.txt", .Version = 1, .Type = "File", .Chunks = {chunk}});
  // Two data shards and one parity shard make the three entries in Shards, which all repeat one
  // descriptor.
  add("chunk", tt::TolmChunkDag{.Type = "FileChunk", .Version = 1, .EccParam = {.Data = 2, .Parity = 1},
                                .Shards = {shard, shard, shard}, .Size = 6});
  // Already encoded by hand, so it bypasses add.
  out.push_back({"older-folder", olderFolder()});
  // The one seed built as a protobuf message, giving checkV2 a well-formed chunk to start from.
  fstypes::TolmChunkDag v2;
  v2.set_version(1);
  v2.set_size(6);
  v2.set_replication_policy(fstypes::TolmChunkDag::REED_SOLOMON);
  v2.mutable_replication_parameters()->set_data(2);
  v2.mutable_replication_parameters()->set_parity(1);
  v2.add_shards(shard.Cid);
  out.push_back({"v2-chunk", bytesOf(v2.SerializeAsString())});
  return out;
}
