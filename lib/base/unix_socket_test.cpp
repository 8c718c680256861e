/*
 * Runs the listener against real files in a temporary directory and checks the mode, the
 * replacement of a leftover socket and the refusal of a regular file.
 */
#include "lib/base/unix_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/base/testing/files.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using base::testing::TempDir;

TEST(UnixSocket, PrivateModeAndOnlySocketsReplaced) {
  TempDir dir;
  const fs::path path = dir / "agent.sock";
  auto fd = base::listenUnixSocket(path);
  ASSERT_TRUE(fd) << fd.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(*fd);
  // A socket left behind is replaced.
  auto again = base::listenUnixSocket(path);
  // Closing a descriptor doesn't remove the socket's file, so the second call does find one to
  // replace.
  ASSERT_TRUE(again) << again.error().text();
  ::close(*again);
  // Anything else at the path is refused and kept.
  const fs::path file = dir / "notes.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // call.
  std::ofstream(file) << "keep me";
  auto refused = base::listenUnixSocket(file);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("is not a socket"));
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
