// Older records: blocks that hold one MessagePack map keyed by the record's field names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/msgpack/msgpack.h"
#include "src/tolmtypes/dag_codec.h"
#include "src/tolmtypes/dag_test_util.h"

namespace tolm::tolmtypes {
namespace {

using base::msgpack::Writer;
using testing::HasSubstr;

// The older encoder, as blocks written earlier hold it: every field, in declaration order.
void put(Writer& w, const MidDesc& d) {
  // The header must equal the number of pairs that follow, here 5. The comma operator runs left to
  // right, which puts each name directly before its value.
  w.mapHeader(5);
  w.str("Mid"), w.str(d.Mid);
  w.str("Version"), w.integer(d.Version);
  w.str("Size"), w.integer(d.Size);
  w.str("Type"), w.str(d.Type);
  w.str("Name"), w.str(d.Name);
}

void put(Writer& w, const TrashMidDesc& d) {
  // The order differs from MidDesc, with Version ahead of Mid. The decoder goes by name, so order
  // matters only for matching stored blocks.
  w.mapHeader(9);
  w.str("Version"), w.integer(d.Version);
  w.str("Mid"), w.str(d.Mid);
  w.str("Size"), w.integer(d.Size);
  w.str("Type"), w.str(d.Type);
  w.str("Name"), w.str(d.Name);
  w.str("OriginalPath"), w.str(d.OriginalPath);
  w.str("OriginalParentMid"), w.str(d.OriginalParentMid);
  w.str("OriginalVolumeMid"), w.str(d.OriginalVolumeMid);
  w.str("TrashDate"), w.integer(d.TrashDate);
}

void put(Writer& w, const CidDesc& d) {
  w.mapHeader(7);
  w.str("Cid"), w.str(d.Cid);
  w.str("Version"), w.integer(d.Version);
  w.str("Size"), w.integer(d.Size);
  // The nested map with its single Key counts as one value of the seven pairs.
  w.str("Encryption"), w.mapHeader(1), w.str("Key"), w.bin(d.Encryption.Key);
  w.str("Type"), w.str(d.Type);
  w.str("MPTR"), w.str(d.MPTR);
  w.str("HashCID"), w.str(d.HashCID);
}

// The put overloads must stand above this template. They live in an unnamed namespace, where
// argument-dependent lookup does not find them, so only those visible here can be chosen.
template <typename T>
void putList(Writer& w, const std::vector<T>& list) {
  w.arrayHeader(static_cast<uint32_t>(list.size()));
  for (const auto& e : list) put(w, e);
}

// The overloads of older pick the map layout from the record's type, so a test passes just the
// record it wants as stored bytes.
std::vector<uint8_t> older(const TolmWorkspaceDag& d) {
  Writer w;
  w.mapHeader(4);
  w.str("Type"), w.str(d.Type);
  w.str("Version"), w.integer(d.Version);
  w.str("Volumes"), putList(w, d.Volumes);
  // Trash is written as a full map even when the entry is empty; the nil form of sub-records is
  // built by hand in a later test.
  w.str("Trash"), put(w, d.Trash);
  return w.take();
}

std::vector<uint8_t> older(const TolmTrashDag& d) {
  Writer w;
  w.mapHeader(3);
  w.str("Version"), w.integer(d.Version);
  w.str("Type"), w.str(d.Type);
  w.str("Content"), putList(w, d.Content);
  return w.take();
}

std::vector<uint8_t> older(const TolmVolumeDag& d) {
  Writer w;
  w.mapHeader(4);
  w.str("Name"), w.str(d.Name);
  w.str("Version"), w.integer(d.Version);
  w.str("Type"), w.str(d.Type);
  w.str("Content"), putList(w, d.Content);
  return w.take();
}

// Same layout as a volume plus VolumeMid as fifth pair, which is why each of the two can be read
// by the other's decoder.
std::vector<uint8_t> older(const TolmFolderDag& d) {
  Writer w;
  w.mapHeader(5);
  w.str("Name"), w.str(d.Name);
  w.str("Version"), w.integer(d.Version);
  w.str("Type"), w.str(d.Type);
  w.str("Content"), putList(w, d.Content);
  w.str("VolumeMid"), w.str(d.VolumeMid);
  return w.take();
}

std::vector<uint8_t> older(const TolmFileDag& d) {
  Writer w;
  w.mapHeader(4);
  w.str("Name"), w.str(d.Name);
  w.str("Version"), w.integer(d.Version);
  w.str("Type"), w.str(d.Type);
  w.str("Chunks"), putList(w, d.Chunks);
  return w.take();
}

std::vector<uint8_t> older(const TolmChunkDag& d) {
  Writer w;
  w.mapHeader(5);
  w.str("Type"), w.str(d.Type);
  w.str("Version"), w.integer(d.Version);
  // EccParam is a nested map of two pairs written in place, and counts as one of the five outer
  // pairs.
  w.str("EccParam"), w.mapHeader(2), w.str("Data"), w.integer(d.EccParam.Data), w.str("Parity"),
      w.integer(d.EccParam.Parity);
  w.str("Shards"), putList(w, d.Shards);
  w.str("Size"), w.integer(d.Size);
  return w.take();
}

// With 64 characters it exceeds the 31 bytes that the shortest MessagePack string header can
// describe, so longer headers are covered too.
const std::string kMid(64, 'a');

TEST(OlderDagRecords, ReadAsStoredWithTheirKindTexts) {
  DagDecodeInfo info;

  // Kind texts come back as stored, even where a message would have normalised them.
  TolmWorkspaceDag ws{.Type = "Workspace",
                      .Version = 2,
                      .Volumes = {{.Mid = kMid, .Version = 1, .Size = 0, .Type = "volume", .Name = "Home"}},
                      .Trash = {.Mid = "t", .Version = 1, .Size = 12, .Type = "Trash"}};
  // Decoding goes through the general entry point, not decodeOlderWorkspaceDag, so recognising the
  // older form is tested together with reading it.
  auto w = decodeWorkspaceDag(older(ws), &info);
  // The result must be asserted before it is dereferenced, as a failed one holds no record.
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(info.form, DagForm::OlderRecord);
  EXPECT_EQ(*w, ws);

  // The negative TrashDate shows that the sign survives, and a value in every field would reveal
  // two names mixed up.
  TolmTrashDag trash{.Version = 1,
                     .Type = "Trash",
                     .Content = {{.Version = 1, .Mid = "m", .Size = 3, .Type = "Directory", .Name = "d",
                                  .OriginalPath = "/x/d", .OriginalParentMid = "p", .OriginalVolumeMid = "v",
                                  .TrashDate = -7}}};
  auto t = decodeTrashDag(older(trash));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, trash);

  // "FileChunk" is an unusual kind for a volume entry and must still come back as stored. The size
  // 2^40 needs more than 32 bits.
  TolmVolumeDag volume{.Name = "V",
                       .Version = 0,
                       .Type = "Volume",
                       .Content = {{.Mid = "d", .Version = 1, .Type = "Directory", .Name = "sub"},
                                   {.Mid = "f", .Version = 1, .Size = int64_t{1} << 40, .Type = "FileChunk"}}};
  auto v = decodeVolumeDag(older(volume));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, volume);

  TolmFolderDag folder{.Name = "docs",
                       .Version = 1,
                       .Type = "Directory",
                       .Content = {{.Mid = "f", .Version = 1, .Size = 5, .Type = "File", .Name = "a"}},
                       .VolumeMid = kMid};
  // The same info object is passed again, so the form checked below comes from a decoder that was
  // handed an already filled one.
  auto f = decodeFolderDag(older(folder), &info);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(info.form, DagForm::OlderRecord);
  EXPECT_EQ(*f, folder);

  TolmFileDag file{.Name = "a.txt", .Version = 1, .Type = "File",
                   .Chunks = {{.Mid = "c", .Version = 1, .Size = 100, .Type = "FileChunk"}}};
  auto fl = decodeFileDag(older(file));
  ASSERT_TRUE(fl) << fl.error().text();
  EXPECT_EQ(*fl, file);

  // Older chunk records keep their shards' block kind, MPTR and HashCID.
  TolmChunkDag chunk{.Type = "FileChunk",
                     .Version = 1,
                     .EccParam = {.Data = 2, .Parity = 2},
                     .Shards = {{.Cid = "s", .Version = 1, .Size = 9, .Encryption = {{1, 2, 3}},
                                 .Type = "Shard", .MPTR = kMid, .HashCID = "h"}},
                     .Size = 18};
  auto c = decodeChunkDag(older(chunk));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, chunk);
}

// A block read in the older form and written again is a message with normalised kinds.
TEST(OlderDagRecords, RewrittenAsMessages) {
  TolmVolumeDag volume{.Name = "V", .Version = 3, .Type = "volume",
                       .Content = {{.Mid = "d", .Version = 1, .Type = "Directory", .Name = "sub"},
                                   {.Mid = "f", .Version = 1, .Size = 4, .Type = "FileChunk", .Name = "x"}}};
  auto read = decodeVolumeDag(older(volume));
  ASSERT_TRUE(read);
  // Writing knows only the message form, so the older layout ends here and the second read must
  // report DagForm::Message.
  auto bytes = encodeDag(*read);
  ASSERT_TRUE(bytes);
  DagDecodeInfo info;
  auto again = decodeVolumeDag(*bytes, &info);
  ASSERT_TRUE(again);
  EXPECT_EQ(info.form, DagForm::Message);
  auto want = volume;
  // Two texts change on the way: the object's "volume" becomes "Volume", and entry 1 goes from
  // "FileChunk" to "File". Entry 0 is already normal and keeps "Directory".
  want.Type = "Volume";
  want.Content[1].Type = "File";
  EXPECT_EQ(*again, want);

  TolmChunkDag chunk{.Type = "FileChunk", .Version = 1, .EccParam = {1, 1},
                     .Shards = {{.Cid = "s", .Version = 1, .Size = 2, .Type = "Shard", .MPTR = "m", .HashCID = "h"}},
                     .Size = 2};
  auto chunkRead = decodeChunkDag(older(chunk));
  ASSERT_TRUE(chunkRead);
  auto chunkAgain = decodeChunkDag(*encodeDag(*chunkRead));
  ASSERT_TRUE(chunkAgain);
  auto chunkWant = chunk;
  // The message has no room for these shard fields, so they are lost on the first rewrite, while
  // Cid, Version and Size survive.
  chunkWant.Shards[0].Type = chunkWant.Shards[0].MPTR = chunkWant.Shards[0].HashCID = "";
  EXPECT_EQ(*chunkAgain, chunkWant);
}

TEST(OlderDagRecords, FixedVector) {
  // {"Name": "a", "Version": 1, "Type": "File", "Chunks": [{"Mid": "c", "Size": 300}]}
  auto bytes = fromHex(
      "84" "a44e616d65" "a161" "a756657273696f6e" "01" "a454797065" "a446696c65"
      "a64368756e6b73" "91" "82" "a34d6964" "a163" "a453697a65" "cd012c");
  auto f = decodeFileDag(bytes);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, (TolmFileDag{.Name = "a", .Version = 1, .Type = "File", .Chunks = {{.Mid = "c", .Size = 300}}}));
}

TEST(OlderDagRecords, UnknownNamesIgnoredMissingOnesEmpty) {
  Writer w;
  // Seven pairs follow, counting the one with the integer key and the one with the lower-case
  // name.
  w.mapHeader(7);
  w.str("Name"), w.str("docs");
  // The unknown value is a map holding an array, so the skip has to pass over the whole nested
  // value to land on the next key.
  w.str("Owner"), w.mapHeader(1), w.str("deep"), w.arrayHeader(2), w.integer(1), w.str("x");
  // Here the key itself is skipped first and its value after it; skipping only one of them would
  // shift all later pairs.
  w.integer(5), w.str("a key that is not text");
  // Nil for a known name counts as read, so Version keeps its default and the value is not skipped
  // a second time.
  w.str("Version"), w.nil();
  w.str("Type"), w.str("Directory");
  // The nil element is not dropped: the list keeps its length of two, with an empty second entry.
  w.str("Content"), w.arrayHeader(2), w.mapHeader(1), w.str("Mid"), w.str("e1"), w.nil();
  w.str("name"), w.str("wrong case: unknown");
  auto f = decodeFolderDag(w.bytes());
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, (TolmFolderDag{.Name = "docs", .Type = "Directory", .Content = {{.Mid = "e1"}, {}}}));

  // An empty map is an empty record.
  auto empty = decodeChunkDag(fromHex("80"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TolmChunkDag{});

  // Nil sub-records stay empty.
  Writer c;
  c.mapHeader(2);
  c.str("EccParam"), c.nil();
  // Nil occurs here inside a list element, two levels below the record, and leaves just the key
  // empty.
  c.str("Shards"), c.arrayHeader(1), c.mapHeader(2), c.str("Cid"), c.str("s"), c.str("Encryption"), c.nil();
  auto chunk = decodeChunkDag(c.bytes());
  ASSERT_TRUE(chunk) << chunk.error().text();
  EXPECT_EQ(*chunk, (TolmChunkDag{.Shards = {{.Cid = "s"}}}));
}

// The recognition order between messages and older records.
TEST(OlderDagRecords, RecognitionAgainstOtherKinds) {
  TolmFolderDag folder{.Name = "docs", .Version = 1, .Type = "Directory",
                       .Content = {{.Mid = "f", .Version = 1, .Type = "File", .Name = "a"}}, .VolumeMid = kMid};
  // An older folder read as a volume keeps its kind text: the caller sees it is no volume.
  auto asVolume = decodeVolumeDag(older(folder));
  ASSERT_TRUE(asVolume) << asVolume.error().text();
  EXPECT_EQ(*asVolume, (TolmVolumeDag{.Name = "docs", .Version = 1, .Type = "Directory", .Content = folder.Content}));

  // An older volume read by the folder reader says "Volume".
  TolmVolumeDag volume{.Name = "V", .Version = 0, .Type = "Volume", .Content = folder.Content};
  auto asFolder = decodeFolderDag(older(volume));
  ASSERT_TRUE(asFolder);
  EXPECT_EQ(asFolder->Type, "Volume");
  // The older volume never stored this name, and a missing member is no error.
  EXPECT_EQ(asFolder->VolumeMid, "");

  // Message bytes of another kind are no older record either: the older decoder's error is the
  // reader's error.
  auto fileBytes = *encodeDag(TolmFileDag{.Name = "x", .Version = 1});
  DagDecodeInfo info;
  auto notFolder = decodeFolderDag(fileBytes, &info);
  ASSERT_FALSE(notFolder);
  // The form is reported on failure as well and names the decoder that was tried last, which is
  // also the source of the error text.
  EXPECT_EQ(info.form, DagForm::OlderRecord);
  EXPECT_THAT(notFolder.error().text(), HasSubstr("msgpack: expected map"));

  // A message of no kind that also is no older record is unreadable.
  EXPECT_FALSE(decodeVolumeDag(fromHex("1a03566f6c")));
}

// Each case gives bytes that neither form accepts, with a part of the message the older decoder
// must produce. Matching a substring leaves the rest of the wording free.
TEST(OlderDagRecords, UnreadableBytesFailWithTheOlderDecodersError) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  Writer wrongType;
  wrongType.mapHeader(1), wrongType.str("Version"), wrongType.str("one");
  // The fault sits three levels deep, so the expected text checks the whole path: list name,
  // index, then member name.
  Writer wrongList;
  wrongList.mapHeader(1), wrongList.str("Content"), wrongList.arrayHeader(1), wrongList.mapHeader(1),
      wrongList.str("Size"), wrongList.float64(1.5);
  // A complete empty map followed by one more value: the map alone would decode, and only the
  // check for the end of input rejects it.
  Writer trailing;
  trailing.mapHeader(0), trailing.integer(1);
  // The header promises two pairs, but the input ends after the first key, so the failure comes
  // while reading a value.
  Writer cut;
  cut.mapHeader(2), cut.str("Name");
  const Case cases[] = {
      {"garbage", fromHex("ffffffffffff"), "msgpack:"},
      {"empty", {}, "msgpack:"},
      {"nil", fromHex("c0"), "msgpack: expected map"},
      {"array", fromHex("9101"), "msgpack: expected map"},
      {"text version", wrongType.bytes(), "Version: msgpack: expected int"},
      {"float size in an entry", wrongList.bytes(), "Content: [0]: Size: msgpack:"},
      {"trailing bytes", trailing.bytes(), "1 bytes after the record"},
      {"cut short", cut.bytes(), "msgpack:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = decodeFolderDag(c.bytes);
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error().text(), HasSubstr(c.error));
    // The same bytes must fail for trash too, as it shares Version and Content with folders. It
    // does not know Name, so the cut input fails there while skipping the value instead of reading
    // it.
    auto trash = decodeTrashDag(c.bytes);
    ASSERT_FALSE(trash);
  }
}

}  // namespace
}  // namespace tolm::tolmtypes
