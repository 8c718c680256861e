// Whole-file reads. The buffer is sized once from the file's size and the bytes are read straight
// into it (a file that grows meanwhile is still read to its end, one that shrinks gives what it
// holds). Errors read "open <path>: <reason>" or "read <path>: <reason>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace base {

// "<op> <path>: <reason of err>", the form of every file error here.
Error fileError(std::string_view op, std::string_view path, int err);

// Reads the open file `fd` from its current offset to its end; `path` names it in errors. The
// caller keeps and closes `fd`.
Result<std::vector<uint8_t>> readAll(int fd, std::string_view path);
// The same into `out`, whose memory serves again where it has room; on failure `out` holds part of
// the file or nothing.
Result<void> readAllInto(int fd, std::string_view path, std::vector<uint8_t>& out);

Result<std::vector<uint8_t>> readFileBytes(const std::string& path);

}  // namespace base
