// The debug build's driver of a fuzz target: runs the target once on every file of the folders
// (or files) it is given, so that the seed corpus and the crash inputs kept as regressions are
// replayed by every test run, under the debug build's sanitizers.
//   <target>_replay <folder or file>...     replays; fails when nothing was found to replay
//   <target>_replay --write-seeds <folder>  writes the target's seed corpus
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), bytes.size());
  // A copy of exactly the input's size, so that the sanitizers see a read past its end.
  auto* exact = new uint8_t[bytes.size() + !bytes.size()];
  std::copy(bytes.begin(), bytes.end(), exact);
  LLVMFuzzerTestOneInput(exact, bytes.size());
  delete[] exact;
  return true;
}

int writeSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  for (auto& s : tolm::fuzz::seeds()) {
    std::ofstream out(dir / s.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / s.name).c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") return writeSeeds(argv[2]);
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      if (!replay(p)) return 1;
      ++replayed;
      continue;
    }
    if (!fs::is_directory(p, ec)) continue;  // a target without kept crash inputs has no folder
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(p)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      if (!replay(f)) return 1;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no input to replay: the target's seed corpus is missing\n");
    return 1;
  }
  std::fprintf(stderr, "replayed %zu inputs\n", replayed);
  return 0;
}
