/*
 * Implements the header list and the checks and tables around it. Lookups and changes first bring
 * the given name into canonical form and then compare it exactly with the stored names, which
 * `add` and `set` have stored in that form. The entries sit in one vector searched from the front,
 * so insertion order is kept and repeated names stay separate entries. `add` and `set` accept any
 * name or value; the valid... functions are separate checks for the caller.
 */
#include "lib/http/message.h"

#include <algorithm>

namespace http {
namespace {

// Plain ranges instead of `isalnum`, whose answer depends on the locale. Bytes from 0x80 up are no
// token characters.
bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validHeaderValue(std::string_view value) {
  // The length 3 is needed: without it the view would end before the NUL, and values holding one
  // would pass.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string canonicalHeaderKey(std::string_view name) {
  // An invalid name keeps its case, so "x y" and "X Y" are two different headers.
  if (!validHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is raised only right after a "-": "eTAG-v2" gives "Etag-V2", while "x-2fa"
    // gives "X-2fa" because the digit uses up the flag.
    upper = c == '-';
  }
  return out;
}

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void Headers::add(std::string_view name, std::string value) {
  entries_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  std::string key = canonicalHeaderKey(name);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // The first match keeps its place and later ones go: setting A to 9 in A:1, B:2, A:3 leaves A:9,
  // B:2.
  it->second = std::move(value);
  entries_.erase(std::remove_if(std::next(it), entries_.end(), [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

void Headers::del(std::string_view name) {
  std::string key = canonicalHeaderKey(name);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

const std::string* Headers::get(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  for (const auto& e : entries_) {
    // Points into the list, so the pointer must not be used after the list is changed or
    // destroyed.
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

std::string Headers::value(std::string_view name) const {
  const std::string* v = get(name);
  // Returns a copy, in which a missing header looks like an empty one; `has` tells them apart.
  return v ? *v : std::string();
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.first == key) out.push_back(e.second);
  }
  return out;
}

}  // namespace http
