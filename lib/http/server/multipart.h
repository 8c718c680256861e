// Reading a "multipart/form-data" request body: text parts are kept in memory, file parts (those
// with a file name) are written to temporary files at once, so a large upload never sits in
// memory twice. The form owns its temporary files and removes them when it is destroyed
// (or on `removeAll()`); move it to keep them longer. Plain values; no locks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/server/server.h"

namespace http {

struct FormFile {
  std::string fileName;     // as the client sent it; never used as a path
  std::string contentType;  // the part's Content-Type, "" when none
  std::string path;         // the temporary file holding the part's bytes
  size_t size = 0;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm() { removeAll(); }
  MultipartForm(MultipartForm&& o) noexcept;
  MultipartForm& operator=(MultipartForm&& o) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  std::map<std::string, std::vector<std::string>> values;  // text parts by name, in order
  std::map<std::string, std::vector<FormFile>> files;      // file parts by name, in order

  // The first text value of `name`, or nullptr.
  const std::string* value(std::string_view name) const;
  // Deletes the temporary files.
  void removeAll();
};

// Parses the request's multipart body; temporary files go to `tempDir` (the system's when empty).
// Fails on another content type, a missing boundary or a malformed body; no file is left behind
// on a failure.
base::Result<MultipartForm> parseMultipartForm(const ServerRequest& request, const std::string& tempDir = "");

}  // namespace http
