// Reads the parts of a "multipart/form-data" body in place: names, whether a part is a file, and
// the bytes of each, pointing into the body. Only what the checks need; the route reads the form
// with the HTTP server's own reader.
#include <cctype>

#include "lib/openapi/validator/validator.h"

namespace openapi::detail {
namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
// may have.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `name` in a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  // Whatever precedes the first semicolon, such as "form-data", is skipped. With no semicolon
  // there are no parameters.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t keyStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string key = lower(trim(value.substr(keyStart, i - keyStart)));
    std::string v;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        // Inside quotes a semicolon is plain text, and a backslash makes the next character
        // literal: "a\"b" yields a"b.
        while (i < value.size() && value[i] != '"') {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          v.push_back(value[i++]);
        }
        if (i < value.size()) ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        size_t vStart = i;
        while (i < value.size() && value[i] != ';') ++i;
        v = std::string(trim(value.substr(vStart, i - vStart)));
      }
    }
    // The key was lowercased, so `name` must be given in lower case. A parameter without "=" is
    // found with an empty value, which differs from an absent one.
    if (key == name) return v;
    if (i >= value.size()) break;
  }
  return std::nullopt;
}

}  // namespace

// Walks from delimiter to delimiter; at the top of the loop `pos` is at the first dash of one. The
// returned data are views, so `body` must outlive the parts and stay unchanged. A body that stops
// before the closing delimiter is an error, not a short list.
base::Result<std::vector<FormPart>> scanMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return base::fail("no multipart boundary");
  const std::string delimiter = "--" + std::string(boundary);
  size_t pos;
  if (body.starts_with(delimiter)) {
    pos = 0;
  } else {
    // Text before the first delimiter is skipped. The delimiter must then start a line, and the 2
    // steps over the CR LF.
    pos = body.find("\r\n" + delimiter);
    if (pos == std::string_view::npos) return base::fail("malformed multipart body");
    pos += 2;
  }
  std::vector<FormPart> parts;
  for (;;) {
    pos += delimiter.size();
    // Two more dashes mark the closing delimiter; what follows it is ignored.
    if (body.substr(pos, 2) == "--") return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // Also refuses a longer token that merely begins with the delimiter, such as "--bX" for the
    // boundary "b".
    if (body.substr(pos, 2) != "\r\n") return base::fail("malformed multipart body");
    pos += 2;
    const size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos && body.substr(pos, 2) != "\r\n") return base::fail("malformed multipart body");
    FormPart part;
    std::string_view headers = headersEnd == std::string_view::npos ? std::string_view() : body.substr(pos, headersEnd - pos);
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "content-disposition") {
        std::string_view value = trim(line.substr(colon + 1));
        part.name = headerParam(value, "name").value_or("");
        // Being present is enough: filename="" still makes the part a file.
        part.file = headerParam(value, "filename").has_value();
      }
      if (eol == std::string_view::npos) break;
      headers.remove_prefix(eol + 2);
    }
    const size_t dataStart = headersEnd == std::string_view::npos ? pos + 2 : headersEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so "hi\r\n--b" yields the data
    // "hi". The same delimiter in mid-line stays data.
    const size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return base::fail("malformed multipart body");
    part.data = body.substr(dataStart, next - dataStart);
    // Parts without a name are dropped, as no property could match them.
    if (!part.name.empty()) parts.push_back(std::move(part));
    pos = next + 2;
  }
}

}  // namespace openapi::detail
