/*
 * Splits a request body already in memory into its form parts, working with views so that only the
 * kept pieces are copied. parseMultipartForm takes the boundary from headerParams, walks from
 * delimiter to delimiter and uses headerParams again on a part's Content-Disposition. Text goes
 * into `values`; a file goes through writeTemp and its path into `files`. The form owns those
 * paths: destroying it, assigning to it or calling removeAll unlinks them, while a move hands them
 * on.
 */
#include "lib/http/server/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 may be; hence the cast
  // to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.txt"`.
std::map<std::string, std::string> headerParams(std::string_view value, std::string* mainValue) {
  std::map<std::string, std::string> out;
  // Without a semicolon this is npos: substr then yields the whole value and the loop does not
  // run.
  size_t semi = value.find(';');
  if (mainValue) *mainValue = lower(trim(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = lower(trim(value.substr(0, eq)));
    value.remove_prefix(eq + 1);
    value = trim(value);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      // Inside quotes a semicolon is plain text, and a backslash is dropped while the character
      // after it is kept, even if that is a quote.
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
      }
      // `i` stands on the closing quote, or at the end if there is none; min keeps the removal
      // within the view in that case.
      value.remove_prefix(std::min(value.size(), i + 1));
      semi = value.find(';');
    } else {
      semi = value.find(';');
      v = std::string(trim(value.substr(0, semi)));
    }
    // When a parameter is repeated, the last one wins.
    out[key] = v;
  }
  return out;
}

base::Result<std::string> writeTemp(const std::string& dir, std::string_view data) {
  std::string base = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
  std::string tmpl = base + "/multipart-XXXXXX";
  // mkstemp writes the chosen name over the six X characters, so `tmpl` then holds the real path,
  // and it creates the file itself, never opening an existing one.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::fail("multipart: cannot create a temporary file in " + base);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // A short write only moves `off` forward. On failure the partial file must be removed here,
    // because no form knows its path yet.
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmpl.c_str());
      return base::fail("multipart: cannot write a temporary file");
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return tmpl;
}

}  // namespace

MultipartForm::MultipartForm(MultipartForm&& o) noexcept : values(std::move(o.values)), files(std::move(o.files)) {
  // Leaves the source without paths, so its destructor cannot unlink files that now belong to this
  // form.
  o.files.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& o) noexcept {
  if (this != &o) {
    // The old files go first; overwriting the list would lose their paths and leave them on disk.
    removeAll();
    values = std::move(o.values);
    files = std::move(o.files);
    o.files.clear();
  }
  return *this;
}

const std::string* MultipartForm::value(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

void MultipartForm::removeAll() {
  for (auto& [name, list] : files) {
    for (auto& f : list) {
      if (!f.path.empty()) ::unlink(f.path.c_str());
    }
  }
  // With the list empty, a second call, such as the one from the destructor, does nothing.
  files.clear();
}

base::Result<MultipartForm> parseMultipartForm(const ServerRequest& request, const std::string& tempDir) {
  std::string mediaType;
  auto params = headerParams(request.header.value("Content-Type"), &mediaType);
  if (mediaType != "multipart/form-data") return base::fail("request Content-Type isn't multipart/form-data");
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty()) return base::fail("no multipart boundary param in Content-Type");
  const std::string delimiter = "--" + b->second;

  MultipartForm form;
  std::string_view body = request.body;
  // Skip any preamble up to the first delimiter line.
  size_t start = body.starts_with(delimiter) ? 0 : body.find("\r\n" + delimiter);
  if (start == std::string_view::npos) return base::fail("multipart: NextPart: EOF");
  // With boundary "AB" the delimiter "--AB" has 4 bytes. A body that opens with it loses 4; one
  // with "hi" before it has start = 2 and loses 2 + 2 + 4 = 8. Either way the view now begins
  // right after the delimiter, as each pass of the loop expects.
  body.remove_prefix(start + (start == 0 ? 0 : 2) + delimiter.size());
  for (;;) {
    if (body.starts_with("--")) return form;  // the closing delimiter
    // Rest of the delimiter line (transport padding allowed).
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos || !trim(body.substr(0, eol)).empty()) {
      return base::fail("multipart: NextPart: EOF");
    }
    body.remove_prefix(eol + 2);
    size_t headerEnd = body.find("\r\n\r\n");
    std::string_view headers;
    // A part without headers has its blank line at once. This is tested before `headerEnd` is
    // used, since the search may have found a blank line inside the content.
    if (body.starts_with("\r\n")) {
      headerEnd = 0;
      body.remove_prefix(2);
    } else if (headerEnd == std::string_view::npos) {
      return base::fail("multipart: NextPart: EOF");
    } else {
      headers = body.substr(0, headerEnd);
      body.remove_prefix(headerEnd + 4);
    }
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the content; an
    // empty part gives next = 0.
    size_t next = body.find("\r\n" + delimiter);
    if (next == std::string_view::npos) return base::fail("multipart: NextPart: EOF");
    std::string_view content = body.substr(0, next);
    body.remove_prefix(next + 2 + delimiter.size());

    std::string name, fileName, contentType;
    bool hasFileName = false;
    while (!headers.empty()) {
      size_t e = headers.find("\r\n");
      std::string_view line = headers.substr(0, e);
      headers.remove_prefix(e == std::string_view::npos ? headers.size() : e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        std::string disposition;
        auto p = headerParams(value, &disposition);
        if (disposition != "form-data") continue;
        // A missing name becomes an empty string here, and the part is then skipped below.
        name = p["name"];
        if (auto f = p.find("filename"); f != p.end()) {
          hasFileName = true;
          fileName = f->second;
        }
      } else if (key == "content-type") {
        contentType = std::string(value);
      }
    }
    if (name.empty()) continue;  // not a form field
    // The presence of the parameter decides, not its value: a part with an empty filename is still
    // stored as a file.
    if (!hasFileName) {
      form.values[name].emplace_back(content);
      continue;
    }
    auto path = writeTemp(tempDir, content);
    if (!path) return std::unexpected(path.error());  // `form` removes the files written so far
    form.files[name].push_back(FormFile{fileName, contentType, *path, content.size()});
  }
}

}  // namespace http
