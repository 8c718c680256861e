// storage-probe's download, thumbnail and namespace actions against the fakes: the test puts a
// volume and a file of three chunks on the platform and helper fakes, and a probe in limited
// connectivity lists, creates, moves, renames, reads thumbnails and downloads through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/transfer/download_fixture_test.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Probe = storageprobe::ProbeProcess;
namespace tt = tolm::tolmtypes;

// Joins the inherited platform, helper and events fakes to a probe running as its own process: the
// fakes' addresses reach it only through the environment built here.
class DownloadProbe : public tolm::transfer::testing::DownloadTest {
 protected:
  std::map<std::string, std::string> probeEnv() const {
    std::string p = platform.baseUrl();
    // The platform URL loses its last four characters, while the helper and events URLs go over
    // whole, so this relies on a fixed four-character tail. Home and both sockets lie in the
    // test's own directory.
    return {{"HOME", home.path().string()},
            {"TOLM_HOME", (home.path() / ".tolm").string()},
            {"TOLM_PLATFORM_URL", p.substr(0, p.size() - 4)},
            {"TOLM_HELPER_URL", helperNode.baseUrl()},
            {"TOLM_EVENTS_URL", events.baseUrl()},
            {"TOLM_API_SOCKET", (home.path() / "api.sock").string()},
            {"TOLM_EVENTS_SOCKET", (home.path() / "events.sock").string()},
            {"TOLM_NAT_PORT_MAPPING", "off"}};
  }
  std::string key() const { return tolm::crypto::hexEncode(readKey); }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also fails when the file is missing.
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  base::testing::TempDir home{"tolm-probe-download"};
};

TEST_F(DownloadProbe, NamespaceThumbnailsAndDownloadsThroughTheProbe) {
  // Three chunks of 1000 bytes give the 3000 that the volume's entry and total both state.
  const std::string file = storeFileOf(3, 1000, 1, 1, "notes.tar.gz");
  const std::string volume = makeVolume("Volume 1", {{file, 1, 3000, "File", "notes.tar.gz"}}, 3000);
  Probe probe({"--limited"}, probeEnv());
  ASSERT_TRUE(probe.next()) << "the probe did not print its ready line";

  json v = probe.ask({{"action", "get-volume"}, {"mid", volume}, {"readKey", key()}});
  ASSERT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(v["volume"]["Size"], 3000);
  ASSERT_EQ(v["volume"]["Content"].size(), 1u);
  EXPECT_EQ(v["volume"]["Content"][0]["Name"], "notes.tar.gz");

  json docs = probe.ask({{"action", "mkdir"}, {"parent", volume}, {"name", "Docs"}, {"readKey", key()}});
  ASSERT_EQ(docs["ok"], true) << docs.dump();
  // The name is a path from the volume, and its first component already exists. It has to be
  // reused: a second Docs would raise the total below from 2 to 3.
  json inner = probe.ask({{"action", "mkdir"}, {"parent", volume}, {"name", "Docs/Inner"}, {"readKey", key()}});
  ASSERT_EQ(inner["ok"], true) << inner.dump();
  // The volume holds the file at index 0 and Docs at index 1. Offset 1 with limit 1 returns Docs
  // alone, while the total still counts both.
  json listed = probe.ask({{"action", "ls"}, {"mid", volume}, {"readKey", key()}, {"limit", 1}, {"offset", 1}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["total"], 2);
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["Mid"], docs["mid"]);

  json moved = probe.ask({{"action", "move"}, {"item", file}, {"from", volume}, {"to", docs["mid"]},
                          {"readKey", key()}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  // Inner was there first, so the moved file comes second.
  json inDocs = probe.ask({{"action", "ls"}, {"mid", docs["mid"]}, {"readKey", key()}});
  ASSERT_EQ(inDocs["entries"].size(), 2u);
  EXPECT_EQ(inDocs["entries"][1]["Mid"], file);
  // Inner lies inside Docs, so this move would close a loop. The whole answer is compared, so an
  // extra field would fail too.
  json cycle = probe.ask({{"action", "move"}, {"item", docs["mid"]}, {"from", volume}, {"to", inner["mid"]},
                          {"readKey", key()}});
  EXPECT_EQ(cycle, (json{{"ok", false}, {"error", "cannot move a folder into one of its own subfolders"}}));

  const std::filesystem::path thumbnail = home.path() / "thumb.png";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // probe is asked to read them.
  std::ofstream(thumbnail, std::ios::binary) << "png bytes of a preview";
  json put = probe.ask({{"action", "thumbnail-put"}, {"mid", file}, {"readKey", key()}, {"file", thumbnail}});
  ASSERT_EQ(put["ok"], true) << put.dump();
  // Renaming after the thumbnail was put lets the next read show that the thumbnail survives it.
  // The parent is Docs, where the file now lives.
  json renamed = probe.ask({{"action", "rename"}, {"item", file}, {"parent", docs["mid"]}, {"name", "notes.zip"},
                            {"readKey", key()}});
  ASSERT_EQ(renamed["ok"], true) << renamed.dump();
  // Docs has no thumbnail: its entry carries an error of its own while the answer as a whole stays
  // ok, and entries keep the order of the request.
  json thumbs = probe.ask({{"action", "thumbnails"}, {"mids", {file, docs["mid"]}}, {"readKey", key()}});
  ASSERT_EQ(thumbs["ok"], true) << thumbs.dump();
  ASSERT_EQ(thumbs["thumbnails"].size(), 2u);
  EXPECT_EQ(thumbs["thumbnails"][0]["thumbnail"], tolm::crypto::hexEncode(tolm::transfer::testing::bytesOf("png bytes of a preview")));
  EXPECT_EQ(thumbs["thumbnails"][1]["error"], "Record not found");
  json metadata = probe.ask({{"action", "metadata"}, {"mid", file}, {"values", {{"accessDate", "9"}}}});
  ASSERT_EQ(metadata["ok"], true) << metadata.dump();
  // Reads the record in the test's own process, not through the probe. The thumbnail's entry must
  // remain beside the new value, as the metadata action merges values and does not replace the
  // map.
  auto record = tolm::mutablelayer::GetMutableRecord(ctx, file, readKey);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Metadata->at("accessDate"), "9");
  EXPECT_TRUE(record->Metadata->count("thumbnailCid"));

  const auto whole = home.path() / "whole.bin";
  json got = probe.ask({{"action", "download"}, {"mid", file}, {"readKey", key()}, {"output", whole}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  // The extension follows the new name, notes.zip, not the notes.tar.gz the file was stored under.
  EXPECT_EQ(got["event"]["fileExtension"], ".zip");
  EXPECT_EQ(got["event"]["nbSuccessfulChunks"], 3);
  EXPECT_EQ(got["event"]["connectivityMode"], "READY_LIMITED");
  const auto plain = joined(0, 3);
  EXPECT_EQ(slurp(whole), std::string(plain.begin(), plain.end()));
  const auto window = home.path() / "window.bin";
  // Offset and limit count chunks, not bytes: 1 and 1 select the second chunk alone.
  got = probe.ask({{"action", "download"}, {"mid", file}, {"readKey", key()}, {"offset", 1}, {"limit", 1},
                   {"output", window}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(slurp(window), std::string(plains[1].begin(), plains[1].end()));

  helperNode.clearScript();
  // Comes after the good downloads, since from here the helper fake answers GET requests with 404
  // and no chunk can be fetched.
  helperNode.script("GET", "*", {404, "application/json", "{}"}, true);
  const auto failed = home.path() / "failed.bin";
  got = probe.ask({{"action", "download"}, {"mid", file}, {"readKey", key()}, {"output", failed}});
  EXPECT_EQ(got["ok"], false);
  EXPECT_THAT(got.value("error", ""), HasSubstr("statusCode 404"));
  // A failed download must leave nothing at the output path, not even a partial file.
  EXPECT_FALSE(std::filesystem::exists(failed));
  // The refused move and the failed download were ordinary answers, so the probe still exits with
  // 0.
  EXPECT_EQ(probe.finish(), 0);
}

}  // namespace
