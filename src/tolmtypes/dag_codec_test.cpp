#include "src/tolmtypes/dag_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/tolmtypes/dag_convert.h"
#include "src/tolmtypes/dag_test_util.h"

namespace tolm::tolmtypes {
namespace {

namespace pb = ::tolmtypes::dag;
using testing::HasSubstr;

TolmWorkspaceDag workspace() {
  return {.Type = "Workspace",
          .Version = 4,
          .Volumes = {{.Mid = "aa", .Version = 1, .Size = 0, .Type = "Volume", .Name = "Home"}},
          .Trash = {.Mid = "bb", .Version = 1, .Size = 7, .Type = "Trash", .Name = ""}};
}

TolmTrashDag trash() {
  return {.Version = 1,
          .Type = "Trash",
          .Content = {{.Version = 1, .Mid = "m1", .Size = 10, .Type = "Directory", .Name = "d",
                       .OriginalPath = "/d", .OriginalParentMid = "p", .OriginalVolumeMid = "v",
                       .TrashDate = 1700000000},
                      {.Version = 1, .Mid = "m2", .Size = 0, .Type = "File", .Name = "f"}}};
}

TolmVolumeDag volume() {
  return {.Name = "Vol",
          .Version = 0,
          .Type = "Volume",
          .Content = {{.Mid = "d1", .Version = 1, .Size = 0, .Type = "Directory", .Name = "sub"},
                      {.Mid = "f1", .Version = 1, .Size = 3, .Type = "File", .Name = "x"}}};
}

TolmFolderDag folder() {
  return {.Name = "docs",
          .Version = 1,
          .Type = "Directory",
          .Content = {{.Mid = "c1", .Version = 1, .Size = 5, .Type = "File", .Name = "a.txt"}},
          .VolumeMid = "vm"};
}

TolmFileDag file() {
  return {.Name = "a.txt",
          .Version = 1,
          .Type = "File",
          .Chunks = {{.Mid = "k1", .Version = 1, .Size = 300, .Type = "FileChunk", .Name = ""}}};
}

TolmChunkDag chunk() {
  return {.Type = "FileChunk",
          .Version = 1,
          .EccParam = {.Data = 1, .Parity = 1},
          .Shards = {{.Cid = "s1", .Version = 1, .Size = 4},
                     {.Cid = "s2", .Version = 1, .Size = 4, .Encryption = {.Key = {1, 2}}}},
          .Size = 8};
}

template <typename Record>
std::string encodedHex(const Record& r) {
  auto bytes = encodeDag(r);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().text());
  return bytes ? toHex(*bytes) : "";
}

// Fixed vectors, worked out field by field from the schema.
TEST(DagEncoding, GoldenBytes) {
  EXPECT_EQ(encodedHex(workspace()), "080410051a0a0801100620072a026262220e080110041a04486f6d652a026161");
  EXPECT_EQ(encodedHex(trash()),
            "080110061a1d080110011a0164200a2a026d3132022f643a01704201764880e2cfaa06"
            "1a0b080110021a01662a026d32");
  EXPECT_EQ(encodedHex(volume()), "10041a03566f6c220d080110011a037375622a026431220d080110021a017820032a026631");
  EXPECT_EQ(encodedHex(folder()), "080110011a04646f63732202766d2a11080110021a05612e74787420052a026331");
  EXPECT_EQ(encodedHex(file()), "080110021a05612e747874220b0801100320ac022a026b31");
  // The first shard has no key: its encryption is still there, as "22 00".
  EXPECT_EQ(encodedHex(chunk()),
            "0801100318082204080110012a0a080110041a02733122002a0e080110041a02733222040a020102");
}

TEST(DagEncoding, AlwaysPresentSubMessagesAndDefaults) {
  // A new, empty volume: no version (0), kind 4, its name, no entries.
  EXPECT_EQ(encodedHex(TolmVolumeDag{.Name = "Vol", .Type = "Volume"}), "10041a03566f6c");
  // An empty trash entry is still written, with its fixed kind.
  EXPECT_EQ(encodedHex(TolmWorkspaceDag{.Version = 1}), "080110051a021006");
  // An empty eccParam too.
  EXPECT_EQ(encodedHex(TolmChunkDag{}), "10032200");
  // The kind written is the writer's, whatever the record says; versions keep their low 32 bits.
  EXPECT_EQ(encodedHex(TolmFileDag{.Version = -1, .Type = "Volume"}), "08ffffffffffffffffff011002");
  EXPECT_EQ(encodedHex(TolmFileDag{.Version = (int64_t{1} << 32) + 5, .Type = "File"}), "08051002");
}

TEST(DagEncoding, EqualRecordsGiveEqualBytes) {
  EXPECT_EQ(encodeDag(folder()), encodeDag(folder()));
  EXPECT_EQ(encodeDag(chunk()), encodeDag(chunk()));
}

TEST(DagEncoding, RefusesTextThatIsNotUtf8) {
  struct Case {
    std::string name;
    base::Result<std::vector<uint8_t>> encoded;
    std::string field;
  };
  const std::string bad = "caf\xc3";       // cut in the middle of a sequence
  const std::string surrogate = "\xed\xa0\x80";  // an encoded UTF-16 surrogate
  auto f = folder();
  f.Name = bad;
  auto v = volume();
  v.Content[1].Name = surrogate;
  auto w = workspace();
  w.Trash.Mid = bad;
  auto t = trash();
  t.Content[0].OriginalPath = bad;
  auto c = chunk();
  c.Shards[1].Cid = bad;
  auto fl = file();
  fl.Chunks[0].Mid = bad;
  const Case cases[] = {
      {"folder name", encodeDag(f), "tolmtypes.dag.TolmFolderDag.name"},
      {"volume entry", encodeDag(v), "tolmtypes.dag.MidDesc.name"},
      {"workspace trash", encodeDag(w), "tolmtypes.dag.MidDesc.mid"},
      {"trash path", encodeDag(t), "tolmtypes.dag.TrashMidDesc.originalPath"},
      {"shard cid", encodeDag(c), "tolmtypes.dag.CidDesc.cid"},
      {"chunk entry", encodeDag(fl), "tolmtypes.dag.MidDesc.mid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.encoded);
    EXPECT_TRUE(k.encoded.error().is(ErrInvalidUtf8));
    EXPECT_THAT(k.encoded.error().text(), HasSubstr(k.field));
  }
  // Key bytes are not text: anything goes.
  auto keyed = chunk();
  keyed.Shards[0].Encryption.Key = {0xff, 0xfe, 0xc3};
  EXPECT_TRUE(encodeDag(keyed));
  // Valid multi-byte text is fine.
  auto named = folder();
  named.Name = "Ünïcødé 文件 🙂";
  EXPECT_TRUE(encodeDag(named));
}

// Writing then reading gives back the record with the writer's normalised kinds.
TEST(DagEncoding, RoundTripsThroughMessages) {
  auto readBack = [](const auto& record, auto decode) {
    auto bytes = encodeDag(record);
    EXPECT_TRUE(bytes);
    DagDecodeInfo info;
    auto back = decode(*bytes, &info);
    EXPECT_TRUE(back) << (back ? "" : back.error().text());
    EXPECT_EQ(info.form, DagForm::Message);
    return *back;
  };
  EXPECT_EQ(readBack(workspace(), [](auto b, auto i) { return decodeWorkspaceDag(b, i); }), workspace());
  EXPECT_EQ(readBack(trash(), [](auto b, auto i) { return decodeTrashDag(b, i); }), trash());
  EXPECT_EQ(readBack(volume(), [](auto b, auto i) { return decodeVolumeDag(b, i); }), volume());
  EXPECT_EQ(readBack(folder(), [](auto b, auto i) { return decodeFolderDag(b, i); }), folder());
  EXPECT_EQ(readBack(file(), [](auto b, auto i) { return decodeFileDag(b, i); }), file());

  // Shards lose their block kind, MPTR and HashCID.
  auto c = chunk();
  c.Shards[0].Type = "Shard";
  c.Shards[0].MPTR = "mptr";
  c.Shards[0].HashCID = "hash";
  EXPECT_EQ(readBack(c, [](auto b, auto i) { return decodeChunkDag(b, i); }), chunk());

  // Folder entries of another kind than "Directory" come back as files.
  auto f = folder();
  f.Content.push_back({.Mid = "c2", .Type = "FileChunk"});
  f.Content.push_back({.Mid = "c3", .Type = "Volume"});
  f.Content.push_back({.Mid = "c4", .Type = "directory"});
  auto back = readBack(f, [](auto b, auto i) { return decodeFolderDag(b, i); });
  ASSERT_EQ(back.Content.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(back.Content[i].Type, "File") << i;

  // A new volume reads back as version 0, kind "Volume", no entries.
  auto v = readBack(TolmVolumeDag{.Name = "Vol"}, [](auto b, auto i) { return decodeVolumeDag(b, i); });
  EXPECT_EQ(v, (TolmVolumeDag{.Name = "Vol", .Version = 0, .Type = "Volume"}));
}

TEST(DagRecognition, MessageOfAnotherKindIsNotTaken) {
  const auto folderBytes = *encodeDag(folder());
  const auto volumeBytes = *encodeDag(volume());
  const auto fileBytes = *encodeDag(file());
  const auto trashBytes = *encodeDag(trash());

  // A folder is not a volume; a file is not a folder; a trash is not a workspace.
  DagDecodeInfo info;
  EXPECT_FALSE(decodeVolumeDag(folderBytes, &info));
  EXPECT_EQ(info.form, DagForm::OlderRecord);
  EXPECT_FALSE(decodeFolderDag(fileBytes));
  EXPECT_FALSE(decodeWorkspaceDag(trashBytes));
  EXPECT_FALSE(decodeChunkDag(fileBytes));
  EXPECT_FALSE(decodeFileDag(volumeBytes));
  EXPECT_FALSE(decodeTrashDag(folderBytes));

  // A message with no kind is no kind's.
  pb::TolmFolderDag unspecified;
  unspecified.set_version(1);
  unspecified.set_name("docs");
  std::string raw = unspecified.SerializeAsString();
  std::vector<uint8_t> rawBytes(raw.begin(), raw.end());
  EXPECT_FALSE(decodeFolderDag(rawBytes, &info));
  EXPECT_EQ(info.messageError, "");  // it parsed; only its kind was wrong
  EXPECT_FALSE(decodeFileDag(rawBytes));
  EXPECT_FALSE(decodeVolumeDag(rawBytes));
}

TEST(DagRecognition, FolderReaderTakesAVolumeAsKindVolume) {
  DagDecodeInfo info;
  auto read = decodeFolderDag(*encodeDag(volume()), &info);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(info.form, DagForm::VolumeMessage);
  EXPECT_EQ(*read, (TolmFolderDag{.Name = "Vol", .Version = 0, .Type = "Volume",
                                  .Content = volume().Content, .VolumeMid = ""}));

  // Small entries whose bytes would also parse as a folder message (field 4 as the volume MID):
  // the kind still decides.
  TolmVolumeDag small{.Name = "V", .Version = 3, .Content = {{.Mid = "a", .Type = "File", .Name = "b"}}};
  auto bytes = *encodeDag(small);
  pb::TolmFolderDag asFolder;
  ASSERT_TRUE(asFolder.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  read = decodeFolderDag(bytes, &info);
  ASSERT_TRUE(read);
  EXPECT_EQ(info.form, DagForm::VolumeMessage);
  EXPECT_EQ(read->Type, "Volume");
  EXPECT_EQ(read->Version, 0);
  EXPECT_EQ(read->VolumeMid, "");
  ASSERT_EQ(read->Content.size(), 1u);
  EXPECT_EQ(read->Content[0], (MidDesc{.Mid = "a", .Version = 0, .Size = 0, .Type = "File", .Name = "b"}));
}

TEST(DagRecognition, ReadsMessagesWithUnknownFieldsAndMissingSubMessages) {
  // Unknown field 15 (varint) is skipped.
  auto bytes = fromHex("10047801" "1a03566f6c");
  auto v = decodeVolumeDag(bytes);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Name, "Vol");

  // A workspace without trash reads with an empty trash entry of kind "Trash".
  auto w = decodeWorkspaceDag(fromHex("08021005"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (TolmWorkspaceDag{.Type = "Workspace", .Version = 2, .Trash = {.Type = "Trash"}}));

  // A chunk without eccParam reads as 0 and 0; a shard without encryption has an empty key.
  auto c = decodeChunkDag(fromHex("1003" "2a04" "1a027331"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->EccParam, (EccParam{0, 0}));
  ASSERT_EQ(c->Shards.size(), 1u);
  EXPECT_EQ(c->Shards[0], (CidDesc{.Cid = "s1"}));
}

TEST(DagRecognition, MalformedMessagesFail) {
  const char* cases[] = {
      "1005" "1a0a0801",      // trash entry cut short (workspace)
      "1005ff",               // truncated tag
      "",                     // nothing at all: kind 0
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(decodeWorkspaceDag(fromHex(hex)));
  }
  // A string that is not UTF-8 fails the message.
  DagDecodeInfo info;
  EXPECT_FALSE(decodeFolderDag(fromHex("10011a02c328"), &info));
  EXPECT_THAT(info.messageError, HasSubstr("tolmtypes.dag.TolmFolderDag"));
}

}  // namespace
}  // namespace tolm::tolmtypes
