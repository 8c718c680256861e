// Multipart form bodies from anyone who reaches POST "/tasks", "/v2/tasks" or "/debug/put-block".
// The body is the input after its first line, the boundary that line. A file part's temporary
// file holds exactly its size, and no temporary file outlives the form, nor a failed parse.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "lib/http/server/multipart.h"

namespace {

namespace fs = std::filesystem;
using tolm::fuzz::bytesOf;

const std::string& tempDir() {
  static const std::string dir = [] {
    auto d = fs::temp_directory_path() / ("multipart-fuzz-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d.string();
  }();
  return dir;
}

bool empty(const std::string& dir) { return fs::is_empty(dir); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  http::ServerRequest req;
  req.method = "POST";
  const std::string boundary(in.substr(0, eol == std::string_view::npos ? 0 : eol));
  req.header.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::string(eol == std::string_view::npos ? in : in.substr(eol + 1));
  {
    auto form = http::parseMultipartForm(req, tempDir());
    if (!form) {
      if (!empty(tempDir())) std::abort();
      return 0;
    }
    for (const auto& [name, files] : form->files) {
      for (const auto& f : files) {
        if (fs::file_size(f.path) != f.size || f.size > req.body.size()) std::abort();
      }
    }
  }
  if (!empty(tempDir())) std::abort();
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  return {{"task-form", bytesOf("XyZ\n--XyZ\r\nContent-Disposition: form-data; name=\"Type\"\r\n\r\nUpload\r\n"
                                "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                                "Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n")},
          {"quoted-boundary", bytesOf("\"b c\"\n--b c\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b c--")}};
}
