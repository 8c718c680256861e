// What every fuzz target under fuzz/ defines besides libFuzzer's entry point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/log.h"

namespace tolm::fuzz {

struct Seed {
  std::string name;  // file name in the corpus folder
  std::vector<uint8_t> bytes;
};

// The target's seed corpus: valid inputs made by the tree's own encoders, written to
// fuzz/corpus/<target>/ by `<target>_replay --write-seeds <folder>`. Deterministic, so that
// writing them again changes no file.
std::vector<Seed> seeds();

// Loggers at Fatal from the start: the lines bad input makes the code log would slow every run.
inline const bool kQuietLogs = (base::setAllLogLevels(base::LogLevel::Fatal), true);

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace tolm::fuzz
