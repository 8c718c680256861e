/*
 * Runs both secret functions against real files in a temporary directory and a real environment
 * variable. One test feeds readSecretFile a table of contents and modes, then paths that are no
 * plain file; the other checks the order of the sources in offeredSecret.
 */
#include "src/cmd/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "lib/base/testing/files.h"

namespace tolm::cmd {
namespace {

TEST(SecretFile, OnlyAFileOfTheAgentsUserAloneIsRead) {
  base::testing::TempDir dir("tolm-secret-test");
  struct Case {
    std::string text;
    mode_t mode;
    std::string want;  // "" when refused
    std::string why;
  };
  // The refused modes each grant one bit outside the owner's, for example 0604 & 077 = 04. The
  // 5000-byte text passes the limit on the fifth read, after four of 1024 bytes.
  const Case cases[] = {
      {"abc\n", 0600, "abc", ""},
      {"abc \r\n\n", 0400, "abc", ""},
      {"abc", 0640, "", "make it 0600"},
      {"abc", 0604, "", "make it 0600"},
      {"abc", 0620, "", "make it 0600"},
      {std::string(5000, 'a'), 0600, "", "more than 4096 bytes"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.path().string() + "/secret" + std::to_string(i++);
    std::ofstream(path) << c.text;
    // Set explicitly, because the mode at creation depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto got = readSecretFile(path);
    if (c.why.empty()) {
      ASSERT_TRUE(got) << path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << path;
      EXPECT_THAT(got.error().text(), ::testing::HasSubstr(c.why));
    }
  }
  EXPECT_FALSE(readSecretFile(dir.path().string() + "/missing"));
  // A directory opens for reading, so the file type check has to refuse it.
  EXPECT_FALSE(readSecretFile(dir.path().string()));
  const std::string link = dir.path().string() + "/link";
  // The target is the first case's file, readable by itself, so only the link can cause the
  // refusal.
  ASSERT_EQ(::symlink((dir.path().string() + "/secret0").c_str(), link.c_str()), 0);
  EXPECT_FALSE(readSecretFile(link));
}

TEST(SecretFile, FlagThenFileThenEnvironment) {
  base::testing::TempDir dir("tolm-secret-test");
  const std::string file = dir.path().string() + "/token";
  std::ofstream(file) << "from-file\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  struct Case {
    std::string flag, file;
    const char* environment;
    std::string want;
  };
  const Case cases[] = {
      {"from-flag", file, "from-env", "from-flag"},
      {"", file, "from-env", "from-file"},
      {"", "", "from-env", "from-env"},
      {"", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    // The null case sets nothing and relies on the call before it having removed the variable.
    if (c.environment) ::setenv("TOLM_SECRET_TEST", c.environment, 1);
    auto got = offeredSecret(c.flag, c.file, "TOLM_SECRET_TEST");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(std::getenv("TOLM_SECRET_TEST"), nullptr) << "the variable stays for the programs started";
  }
}

}  // namespace
}  // namespace tolm::cmd
