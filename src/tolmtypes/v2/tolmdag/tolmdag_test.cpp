/*
 * Checks that the second DAG schema is registered in the generated pool with the expected names,
 * numbers and field presence, and that it coexists with the first version. The second version is
 * reached only through descriptors, by calling registerSchema and then looking names up in the
 * pool.
 */
#include "src/tolmtypes/v2/tolmdag/tolmdag.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/tolmtypes/tolm-dag.pb.h"

namespace tolm::tolmtypes::v2::tolmdag {
namespace {

using google::protobuf::DescriptorPool;

TEST(DagSchemaV2, RegistersPackageWithItsTypes) {
  const auto* file = registerSchema();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name(), "tolm-dag-v2.proto");
  EXPECT_EQ(file->package(), "fstypes");
  // Pointer equality shows that a repeated call gives the same descriptor and does not build
  // another.
  EXPECT_EQ(file, registerSchema());
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("tolm-dag-v2.proto"), file);

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
  // The comparison is ordered, so moving a message within the schema fails it as well as renaming
  // one. Nested types such as EccParam are not in this list.
  EXPECT_EQ(messages, (std::vector<std::string>{"TolmBlockEnvelop", "TolmDirectoryDag", "ContentMID",
                                                "TolmTrashDag", "TrashContentMID", "TolmFileDag",
                                                "TolmChunkDag", "TolmShardDag"}));
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->full_name(), "fstypes.DagType");

  const auto* chunk = DescriptorPool::generated_pool()->FindMessageTypeByName("fstypes.TolmChunkDag");
  ASSERT_NE(chunk, nullptr);
  ASSERT_EQ(chunk->nested_type_count(), 1);
  EXPECT_EQ(chunk->nested_type(0)->full_name(), "fstypes.TolmChunkDag.EccParam");
  ASSERT_EQ(chunk->enum_type_count(), 1);
  const auto* policy = chunk->enum_type(0);
  EXPECT_EQ(policy->full_name(), "fstypes.TolmChunkDag.ReplicationPolicy");
  EXPECT_EQ(policy->FindValueByName("REPLICATION")->number(), 2);
  // Presence decides whether a reader can tell an unset field from one holding its default; for
  // `size`, an unset value and 0 look the same.
  EXPECT_TRUE(chunk->FindFieldByName("replication_parameters")->has_presence());
  EXPECT_FALSE(chunk->FindFieldByName("size")->has_presence());

  const auto* trashEntry = DescriptorPool::generated_pool()->FindMessageTypeByName("fstypes.TrashContentMID");
  ASSERT_NE(trashEntry, nullptr);
  // Looked up by number because the number, not the name, identifies a field in encoded data.
  EXPECT_EQ(trashEntry->FindFieldByNumber(12)->name(), "trash_date");
  EXPECT_EQ(trashEntry->FindFieldByNumber(11)->name(), "original_parent_permission_public_key_hash");
}

TEST(DagSchemaV2, LivesBesideTheFirstVersion) {
  registerSchema();
  // Same simple names, distinct full names, both registered in one process.
  const auto* pool = DescriptorPool::generated_pool();
  // The first version is named through its generated class, which also links its schema into this
  // program for the lookups below.
  const auto* v1 = ::tolmtypes::dag::TolmChunkDag::descriptor();
  const auto* v2 = pool->FindMessageTypeByName("fstypes.TolmChunkDag");
  ASSERT_NE(v2, nullptr);
  EXPECT_NE(v1, v2);
  EXPECT_EQ(v1->full_name(), "tolmtypes.dag.TolmChunkDag");
  for (const char* name : {"TolmTrashDag", "TolmFileDag"}) {
    EXPECT_NE(pool->FindMessageTypeByName(std::string("tolmtypes.dag.") + name), nullptr) << name;
    EXPECT_NE(pool->FindMessageTypeByName(std::string("fstypes.") + name), nullptr) << name;
  }
  // EccParam is a top-level message in the first version but nested inside TolmChunkDag in the
  // second.
  EXPECT_NE(pool->FindMessageTypeByName("tolmtypes.dag.EccParam"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("fstypes.TolmChunkDag.EccParam"), nullptr);
}

}  // namespace
}  // namespace tolm::tolmtypes::v2::tolmdag
