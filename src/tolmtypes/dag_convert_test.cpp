/*
 * Exercises both converter directions on hand-built values and compares the results field by field
 * or as whole round trips. Records go in through FromLegacy, messages through ToLegacy, and what
 * comes back is compared with a copy of the input adjusted for what the conversion changes: kind
 * texts, narrowed integers and dropped fields. Each test builds its own values, so no state or
 * order links them. Many inputs carry a wrong kind on purpose, since correct input could not tell
 * a fixed kind from a copied one.
 */
#include "src/tolmtypes/dag_convert.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

namespace tolm::tolmtypes {
namespace {

namespace pb = ::tolmtypes::dag;
using google::protobuf::util::MessageDifferencer;

TEST(DagConvert, ContentKindsAreDirectoryOrFile) {
  struct Case {
    std::string text;
    pb::DagObjType kind;
  };
  // Matching is exact and case-sensitive: "Directory" alone selects the directory kind, and other
  // text, the empty one included, becomes a file. "Volume" and "FileChunk" name real kinds
  // elsewhere, yet count as files inside a content list.
  const Case cases[] = {
      {"Directory", pb::DAG_OBJ_TYPE_DIRECTORY}, {"File", pb::DAG_OBJ_TYPE_FILE},
      {"directory", pb::DAG_OBJ_TYPE_FILE},      {"DIRECTORY", pb::DAG_OBJ_TYPE_FILE},
      {"Volume", pb::DAG_OBJ_TYPE_FILE},         {"FileChunk", pb::DAG_OBJ_TYPE_FILE},
      {"", pb::DAG_OBJ_TYPE_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pb::TolmFolderDag folder;
    // The same text goes through all three containers, because trash entries have a record type of
    // their own while folders and volumes share one.
    FromLegacy(folder, TolmFolderDag{.Content = {{.Type = c.text}}});
    pb::TolmVolumeDag volume;
    FromLegacy(volume, TolmVolumeDag{.Content = {{.Type = c.text}}});
    pb::TolmTrashDag trash;
    FromLegacy(trash, TolmTrashDag{.Content = {{.Type = c.text}}});
    EXPECT_EQ(folder.contents(0).type(), c.kind);
    EXPECT_EQ(volume.contents(0).type(), c.kind);
    EXPECT_EQ(trash.contents(0).type(), c.kind);
  }

  // Back to records: only DIRECTORY is "Directory".
  for (int k = 0; k <= 7; ++k) {
    SCOPED_TRACE(k);
    pb::TolmFolderDag folder;
    // Raw numbers are cast to the enum so that kinds which FromLegacy never writes into a content
    // entry are read back as well.
    folder.add_contents()->set_type(static_cast<pb::DagObjType>(k));
    pb::TolmTrashDag trash;
    trash.add_contents()->set_type(static_cast<pb::DagObjType>(k));
    // The expected text follows from the enumerator, so the test does not depend on which number
    // it has.
    const char* want = k == pb::DAG_OBJ_TYPE_DIRECTORY ? "Directory" : "File";
    EXPECT_EQ(ToLegacy(folder).Content[0].Type, want);
    EXPECT_EQ(ToLegacy(trash).Content[0].Type, want);
  }
}

TEST(DagConvert, FixedKindsOfObjectsAndEntries) {
  pb::TolmWorkspaceDag ws;
  // Each kind here contradicts its place: a workspace calling itself "Folder", volumes marked
  // "Directory" and "". If the converter copied or mapped the text, the expectations below would
  // fail.
  FromLegacy(ws, TolmWorkspaceDag{.Type = "Folder", .Volumes = {{.Type = "Directory"}, {.Type = ""}}});
  EXPECT_EQ(ws.type(), pb::DAG_OBJ_TYPE_WORKSPACE);
  EXPECT_EQ(ws.volumes(0).type(), pb::DAG_OBJ_TYPE_VOLUME);
  EXPECT_EQ(ws.volumes(1).type(), pb::DAG_OBJ_TYPE_VOLUME);
  // Presence is asserted first, since reading an absent submessage gives a default instance
  // instead of failing.
  ASSERT_TRUE(ws.has_trash());
  EXPECT_EQ(ws.trash().type(), pb::DAG_OBJ_TYPE_TRASH);

  pb::TolmFileDag fileMsg;
  FromLegacy(fileMsg, TolmFileDag{.Type = "Directory", .Chunks = {{.Type = "File"}}});
  EXPECT_EQ(fileMsg.type(), pb::DAG_OBJ_TYPE_FILE);
  EXPECT_EQ(fileMsg.chunks(0).type(), pb::DAG_OBJ_TYPE_FILECHUNK);

  pb::TolmChunkDag chunkMsg;
  FromLegacy(chunkMsg, TolmChunkDag{.Shards = {{.Cid = "c"}}});
  EXPECT_EQ(chunkMsg.type(), pb::DAG_OBJ_TYPE_FILECHUNK);
  // The record sets neither EccParam nor Encryption, so both submessages must come from the
  // converter creating them unasked.
  EXPECT_TRUE(chunkMsg.has_eccparam());
  EXPECT_TRUE(chunkMsg.shards(0).has_encryption());

  // The message's own kind is never read.
  ws.set_type(pb::DAG_OBJ_TYPE_FILE);
  ws.mutable_volumes(0)->set_type(pb::DAG_OBJ_TYPE_DIRECTORY);
  ws.mutable_trash()->set_type(pb::DAG_OBJ_TYPE_UNSPECIFIED);
  auto back = ToLegacy(ws);
  EXPECT_EQ(back.Type, "Workspace");
  EXPECT_EQ(back.Volumes[0].Type, "Volume");
  EXPECT_EQ(back.Trash.Type, "Trash");
  fileMsg.mutable_chunks(0)->set_type(pb::DAG_OBJ_TYPE_VOLUME);
  EXPECT_EQ(ToLegacy(fileMsg).Chunks[0].Type, "FileChunk");
  EXPECT_EQ(ToLegacy(fileMsg).Type, "File");
  // Messages with no field set still give records with their full kind text.
  EXPECT_EQ(ToLegacy(pb::TolmVolumeDag{}).Type, "Volume");
  EXPECT_EQ(ToLegacy(pb::TolmFolderDag{}).Type, "Directory");
  EXPECT_EQ(ToLegacy(pb::TolmTrashDag{}).Type, "Trash");
  EXPECT_EQ(ToLegacy(pb::TolmChunkDag{}).Type, "FileChunk");
}

TEST(DagConvert, WidthsWrapAndWiden) {
  const int64_t big = (int64_t{1} << 32) + 7;  // low 32 bits: 7
  const int64_t wraps = int64_t{0xffffffff};     // low 32 bits: -1
  pb::TolmChunkDag m;
  // Versions and shard counts are narrowed while sizes keep 64 bits. The low 32 bits of 2^40 are
  // all zero, so a size narrowed by mistake would show up as 0.
  FromLegacy(m, TolmChunkDag{.Version = big,
                             .EccParam = {.Data = wraps, .Parity = -3},
                             .Shards = {{.Version = wraps, .Size = int64_t{1} << 40}},
                             .Size = int64_t{1} << 40});
  EXPECT_EQ(m.version(), 7);
  EXPECT_EQ(m.eccparam().data(), -1);
  EXPECT_EQ(m.eccparam().parity(), -3);
  EXPECT_EQ(m.shards(0).version(), -1);
  EXPECT_EQ(m.shards(0).size(), int64_t{1} << 40);
  EXPECT_EQ(m.size(), int64_t{1} << 40);

  // Narrowing cannot be undone: the chunk version 4294967303 comes back as 7, and the shard
  // version 4294967295 as -1.
  auto r = ToLegacy(m);
  EXPECT_EQ(r.Version, 7);
  EXPECT_EQ(r.EccParam.Data, -1);  // widened with the sign
  EXPECT_EQ(r.Shards[0].Version, -1);

  // Trash entries take another path than shards, so the sign of a version and of a date and the
  // full width of a size are checked again there.
  pb::TolmTrashDag t;
  t.set_version(-5);
  auto* e = t.add_contents();
  e->set_trashdate(-1);
  e->set_size(int64_t{1} << 50);
  auto tr = ToLegacy(t);
  EXPECT_EQ(tr.Version, -5);
  EXPECT_EQ(tr.Content[0].TrashDate, -1);
  EXPECT_EQ(tr.Content[0].Size, int64_t{1} << 50);
}

TEST(DagConvert, RecordsComeBackNormalised) {
  // The first shard fills the three fields a message cannot hold; the second leaves them empty and
  // must come back unchanged.
  TolmChunkDag chunk{.Type = "whatever",
                     .Version = 1,
                     .EccParam = {.Data = 4, .Parity = 4},
                     .Shards = {{.Cid = "a", .Version = 1, .Size = 10, .Encryption = {{9, 8}},
                                 .Type = "Shard", .MPTR = "m", .HashCID = "h"},
                                {.Cid = "b", .Version = 1, .Size = 11}},
                     .Size = 20};
  pb::TolmChunkDag m;
  FromLegacy(m, chunk);
  auto back = ToLegacy(m);
  auto want = chunk;
  want.Type = "FileChunk";
  // Only shard 0 needs adjusting. Its key {9, 8} stays in the expected value, so losing the
  // encryption would fail the comparison.
  want.Shards[0].Type = want.Shards[0].MPTR = want.Shards[0].HashCID = "";
  EXPECT_EQ(back, want);

  TolmTrashDag trash{.Version = 2,
                     .Type = "Trash",
                     .Content = {{.Version = 1, .Mid = "x", .Size = 3, .Type = "Directory", .Name = "n",
                                  .OriginalPath = "/a/n", .OriginalParentMid = "p", .OriginalVolumeMid = "v",
                                  .TrashDate = 1234},
                                 {.Version = 1, .Mid = "y", .Type = "Volume", .Name = "o"}}};
  pb::TolmTrashDag tm;
  FromLegacy(tm, trash);
  auto trashBack = ToLegacy(tm);
  auto trashWant = trash;
  // Entry 0 is already "Directory" and survives; entry 1 said "Volume", which goes out as a file
  // and returns as "File".
  trashWant.Content[1].Type = "File";
  EXPECT_EQ(trashBack, trashWant);

  // Empty lists stay empty.
  pb::TolmFolderDag fm;
  FromLegacy(fm, TolmFolderDag{.Name = "e"});
  EXPECT_EQ(fm.contents_size(), 0);
  EXPECT_TRUE(ToLegacy(fm).Content.empty());
}

TEST(DagConvert, MessagesComeBackWithoutPermissionFields) {
  pb::TolmVolumeDag m;
  m.set_version(-2);
  m.set_type(pb::DAG_OBJ_TYPE_UNSPECIFIED);
  m.set_name("vol");
  for (auto kind : {pb::DAG_OBJ_TYPE_DIRECTORY, pb::DAG_OBJ_TYPE_VOLUME, pb::DAG_OBJ_TYPE_UNSPECIFIED}) {
    auto* e = m.add_contents();
    e->set_type(kind);
    e->set_mid("mid");
    // The permission fields have no place in the record, so they are set here to show that they do
    // not survive the trip.
    e->set_perm_mid("perm");
    e->set_public_perm_key_hash("hash");
    e->set_size(9);
  }
  auto r = ToLegacy(m);
  EXPECT_EQ(r.Version, -2);
  ASSERT_EQ(r.Content.size(), 3u);
  EXPECT_EQ(r.Content[0].Type, "Directory");
  EXPECT_EQ(r.Content[1].Type, "File");
  EXPECT_EQ(r.Content[2].Type, "File");

  pb::TolmVolumeDag again;
  FromLegacy(again, r);
  // The expected message is the input with the losses applied: the object kind becomes the fixed
  // one, permission fields are cleared, and the volume and unspecified entries turn into files.
  pb::TolmVolumeDag want = m;
  want.set_type(pb::DAG_OBJ_TYPE_VOLUME);
  for (auto& e : *want.mutable_contents()) {
    e.clear_perm_mid();
    e.clear_public_perm_key_hash();
    if (e.type() != pb::DAG_OBJ_TYPE_DIRECTORY) e.set_type(pb::DAG_OBJ_TYPE_FILE);
  }
  EXPECT_TRUE(MessageDifferencer::Equals(again, want)) << again.DebugString();

  // A workspace without trash and a chunk without eccParam or encryption gain them.
  pb::TolmWorkspaceDag ws;
  ws.set_version(3);
  auto wr = ToLegacy(ws);
  // An absent trash reads as an entry whose kind text is its only content, and writing that record
  // back creates the submessage.
  EXPECT_EQ(wr.Trash, (MidDesc{.Type = "Trash"}));
  pb::TolmWorkspaceDag ws2;
  FromLegacy(ws2, wr);
  EXPECT_TRUE(ws2.has_trash());

  pb::TolmChunkDag cm;
  cm.add_shards()->set_cid("s");
  auto cr = ToLegacy(cm);
  EXPECT_EQ(cr.EccParam, (EccParam{}));
  EXPECT_TRUE(cr.Shards[0].Encryption.Key.empty());
  pb::TolmChunkDag cm2;
  FromLegacy(cm2, cr);
  EXPECT_TRUE(cm2.has_eccparam());
  EXPECT_TRUE(cm2.shards(0).has_encryption());
}

TEST(DagConvert, FromLegacyAppendsInOrder) {
  pb::TolmFileDag m;
  // Two calls on one message show the difference between lists and scalars: chunks add up to 2 + 1
  // = 3 in call order, while the name is overwritten by the second record.
  FromLegacy(m, TolmFileDag{.Chunks = {{.Mid = "1"}, {.Mid = "2"}}});
  FromLegacy(m, TolmFileDag{.Name = "n", .Chunks = {{.Mid = "3"}}});
  ASSERT_EQ(m.chunks_size(), 3);
  EXPECT_EQ(m.chunks(0).mid(), "1");
  EXPECT_EQ(m.chunks(1).mid(), "2");
  EXPECT_EQ(m.chunks(2).mid(), "3");
  EXPECT_EQ(m.name(), "n");
}

}  // namespace
}  // namespace tolm::tolmtypes
