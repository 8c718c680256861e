/*
 * Feeds hand-built bodies to parseMultipartForm and checks that text fields come back as values,
 * that an uploaded file exists on disk while the form does, and that malformed input yields an
 * error.
 */
#include "lib/http/server/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace http {
namespace {

ServerRequest formRequest(std::string contentType, std::string body) {
  ServerRequest r;
  r.method = "POST";
  r.header.set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

TEST(Multipart, TextPartsInMemoryFilePartsInTemporaryFiles) {
  std::string dir = ::testing::TempDir() + "/multipart-test";
  std::filesystem::create_directories(dir);
  // The "--XyZ no" inside the JSON does not start a line, so it must stay part of the value; the
  // preamble before the first delimiter must be skipped.
  std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"type\"\r\n\r\nFILE_UPLOAD\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"jsonMetadata\"\r\n\r\n{\"a\":\"--XyZ no\"}\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"thumbnail\"; filename=\"../../etc/thumb.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n\r\nbytes\r\n"
      "--XyZ--\r\n";
  std::string path;
  {
    auto form = parseMultipartForm(formRequest("multipart/form-data; boundary=\"XyZ\"", body), dir);
    ASSERT_TRUE(form) << form.error().text();
    EXPECT_EQ(*form->value("type"), "FILE_UPLOAD");
    EXPECT_EQ(*form->value("jsonMetadata"), "{\"a\":\"--XyZ no\"}");
    ASSERT_EQ(form->files["thumbnail"].size(), 1u);
    const auto& f = form->files["thumbnail"][0];
    EXPECT_EQ(f.fileName, "../../etc/thumb.png");
    EXPECT_EQ(f.contentType, "image/png");
    // 4 bytes of "\x89PNG", 4 of the two line breaks and 5 of "bytes" make 13; the CRLF before the
    // delimiter is not counted.
    EXPECT_EQ(f.size, 13u);
    path = f.path;
    // The client's name climbs with "../../", yet the stored file must sit directly in dir.
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "\x89PNG\r\n\r\nbytes");
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with the form

  struct Bad { std::string contentType, body; };
  // In order: another media type, no boundary parameter, a part whose closing delimiter never
  // comes, and a body without the delimiter.
  const Bad bad[] = {
      {"application/json", "{}"},
      {"multipart/form-data", "--a\r\n\r\nx\r\n--a--"},
      {"multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated"},
      {"multipart/form-data; boundary=a", "no delimiter at all"},
  };
  for (const auto& c : bad) EXPECT_FALSE(parseMultipartForm(formRequest(c.contentType, c.body), dir)) << c.body;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace http
