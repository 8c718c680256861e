/*
 * Runs the whole-file reads against real files, a pipe and a directory. Each test gets its own
 * temporary directory, which the fixture removes afterwards, and compares the bytes read with a
 * computed pattern. One test also hands buffers to the thread's store and checks that reads take
 * their memory from it without showing old content.
 */
#include "lib/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/memory.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tolm-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // test opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  fs::path dir_;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The values run 7, 138, 13 (269 mod 256) and so on, repeating only after 256 bytes, so most
  // misplaced reads show up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

TEST_F(FilesTest, ReadsWholeFilesOfEverySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{65537}, size_t{3} << 20}) {
    const auto bytes = pattern(size);
    auto read = readFileBytes(write("f" + std::to_string(size), bytes));
    ASSERT_TRUE(read) << size << ": " << read.error().text();
    EXPECT_EQ(*read, bytes) << size;
  }
}

TEST_F(FilesTest, AThreadThatKeepsBuffersReadsFilesIntoThemWithNothingOfTheirOldBytes) {
  ReusedLargeBuffers reuse;
  std::vector<uint8_t> kept(5u << 20, 0xee);
  // Moving a vector keeps its allocation, so this address later tells whether the read used the
  // same memory.
  const uint8_t* at = kept.data();
  reuseLater(std::move(kept));
  const auto bytes = pattern((3u << 20) + 5);
  auto read = readFileBytes(write("shard", bytes));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->data(), at);
  EXPECT_TRUE(*read == bytes);
  reuseLater(std::move(*read));
  // The buffer just given back is full of file bytes; an empty file must still come out with size
  // zero.
  auto empty = readFileBytes(write("empty", {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FilesTest, ReadAllStartsAtTheOffsetAndReadsWhatAStreamGives) {
  const auto bytes = pattern(10000);
  const std::string path = write("f", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  auto rest = readAll(fd, path);
  ::close(fd);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector<uint8_t>(bytes.begin() + 1000, bytes.end()));

  // A pipe has no size to go by: the buffer grows until the writer ends.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const auto streamed = pattern(200000);
  // The writer needs its own thread: a pipe may hold less than 200000 bytes, and write would then
  // block until someone reads.
  std::thread writer([&] {
    size_t done = 0;
    while (done < streamed.size()) {
      const ssize_t n = ::write(p[1], streamed.data() + done, streamed.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(p[1]);
  });
  auto piped = readAll(p[0], "pipe");
  writer.join();
  ::close(p[0]);
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, streamed);
}

TEST_F(FilesTest, ErrorsNameTheCallAndThePath) {
  const std::string missing = (dir_ / "missing").string();
  auto read = readFileBytes(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "open " + missing + ": No such file or directory");

  // Opening a directory read-only succeeds and the read is what fails, so the message starts with
  // "read" and not "open".
  auto directory = readFileBytes(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + dir_.string() + ": Is a directory");
}

}  // namespace
}  // namespace base
