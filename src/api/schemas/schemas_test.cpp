/*
 * Compares the exact text produced by `toJson` with the expected answers, which fixes key order,
 * omitted keys, null against empty, number form and the closing line break in one go. The records
 * are built up by copying a base record and changing a few fields, and one table then holds each
 * text beside its expectation.
 */
#include "src/api/schemas/schemas.h"

#include <gtest/gtest.h>

namespace tolm::api::schemas {
namespace {

TEST(Schemas, PresenceOrderAndEmptyValues) {
  struct Case {
    std::string json, expected;
  };
  TaskInfo fresh;
  fresh.id = "t-1";
  fresh.status = "PENDING";
  fresh.type = "FILE_UPLOAD";
  // Set but empty, so the key must appear as "resultMid":""; the copy below resets it and must
  // lose the key.
  fresh.resultMid = "";
  fresh.timestamps.submitted = 1700000000;
  fresh.jsonMetadata = TaskInfo::Metadata(std::map<std::string, std::string>{{"name", "a.txt"}, {"size", ""}});
  // Copied only after the id, status, type, submission time and metadata are filled in, so those
  // carry over and later changes to one record do not touch the other.
  TaskInfo ran = fresh;
  ran.resultMid.reset();
  ran.jsonMetadata = TaskInfo::Metadata(std::monostate{});
  ran.progress = 42.5f;
  ran.nbTentatives = 2;
  // The values follow the declaration order failed, started, stopped, succeeded, so this run
  // started at 10 and stopped at 20.
  ran.timestamps.executions = {{0, 10, 20, 0}};
  TaskInfo noPayload = fresh;
  noPayload.jsonMetadata.reset();

  File bare;
  bare.mid = "m";
  bare.name = "f";
  File full = bare;
  full.createdAt = 1;
  full.updatedAt = 2;
  full.numChunks = 0;
  // Present but without any dates, which must give {} and not a missing key.
  full.metaData = FileMetadata{};
  full.size = 9;

  Volume volume;
  volume.name = "v";
  volume.volumeMID = "vm";
  Volume filled = volume;
  // An empty list, to contrast with `volume`, whose unset children must come out as null.
  filled.children = std::vector<Item>{};
  filled.trashMID = "tm";

  // The number rows pin the single-precision form: 0.1f prints as 0.1 and not with the extra
  // digits it would show as a double, and 1e6f prints as 1000000 without an exponent. The metadata
  // row is reduced to "absent" or "present" because only the missing key matters there.
  const Case cases[] = {
      {toJson(Error{429, ""}), "{\"code\":429,\"message\":\"\"}\n"},
      {toJson(fresh),
       R"({"errorMessage":"","failReason":"","id":"t-1","jsonMetadata":{"name":"a.txt","size":""},"nbTentatives":0,)"
       R"("progress":0,"resultMid":"","status":"PENDING","timestamps":{"executions":[],"submitted":1700000000},"type":"FILE_UPLOAD"})"
       "\n"},
      {toJson(ran),
       R"({"errorMessage":"","failReason":"","id":"t-1","jsonMetadata":null,"nbTentatives":2,"progress":42.5,"status":"PENDING",)"
       R"("timestamps":{"executions":[{"failed":0,"started":10,"stopped":20,"succeeded":0}],"submitted":1700000000},"type":"FILE_UPLOAD"})"
       "\n"},
      {toJson(noPayload).find("jsonMetadata") == std::string::npos ? "absent" : "present", "absent"},
      {toJson(bare), "{\"mid\":\"m\",\"name\":\"f\",\"size\":0}\n"},
      {toJson(full), "{\"createdAt\":1,\"metaData\":{},\"mid\":\"m\",\"name\":\"f\",\"numChunks\":0,\"size\":9,\"updatedAt\":2}\n"},
      {toJson(FileThumbNail{"m", {}}), "{\"mid\":\"m\",\"thumbnail\":\"\"}\n"},
      {toJson(FileThumbNail{"m", {1, 2, 3}}), "{\"mid\":\"m\",\"thumbnail\":\"AQID\"}\n"},
      {toJson(std::optional<std::vector<FileThumbNail>>()), "null\n"},
      {toJson(volume), "{\"children\":null,\"name\":\"v\",\"size\":0,\"version\":0,\"volumeMID\":\"vm\"}\n"},
      {toJson(filled), "{\"children\":[],\"name\":\"v\",\"size\":0,\"trashMID\":\"tm\",\"version\":0,\"volumeMID\":\"vm\"}\n"},
      {toJson(Item{std::nullopt, "file", "m", "n", std::nullopt, std::nullopt, 0, std::nullopt}),
       "{\"kind\":\"file\",\"mid\":\"m\",\"name\":\"n\",\"size\":0}\n"},
      {toJson(P2PChunkResponse{std::nullopt, "c", "not found"}), "{\"chunk\":null,\"cid\":\"c\",\"error\":\"not found\"}\n"},
      {toJson(P2PChunkResponse{Bytes{}, "c", ""}), "{\"chunk\":\"\",\"cid\":\"c\",\"error\":\"\"}\n"},
      {toJson(Settings{"/data", 0.1f}), "{\"dataLocation\":\"/data\",\"storageSize\":0.1}\n"},
      {toJson(Settings{std::nullopt, 1e6f}), "{\"storageSize\":1000000}\n"},
      {toJson(StorageNode{std::nullopt, "id"}), "{\"id\":\"id\"}\n"},
      {toJson(StorageNode{"", "id"}), "{\"address\":\"\",\"id\":\"id\"}\n"},
      {toJson(WorkspaceContext{"k", std::nullopt, std::vector<Volume>{}, "w", std::nullopt}),
       "{\"read_key\":\"k\",\"volumes\":[],\"workspace_mid\":\"w\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

}  // namespace
}  // namespace tolm::api::schemas
