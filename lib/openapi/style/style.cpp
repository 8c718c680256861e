/*
 * Escapes and unescapes URL text, builds query strings and resolves relative references against a
 * base URL. A Query holds its pairs unescaped, whichever way they were added, and escapes them
 * only in `encode`, so nothing is escaped twice. Reference resolution works on still-escaped
 * paths: it joins base and reference, removes the dot segments and puts the URL together again.
 */
#include "lib/openapi/style/style.h"

#include <algorithm>
#include <boost/url.hpp>

namespace openapi {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned char because a negative value would shift to a negative index into the digit
// table. "/" is 0x2F and becomes "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string pathEscape(std::string_view s) {
  // "." and ".." would leave their segment when the path is resolved: their dots are escaped.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // These characters stay literal in a path segment; "/", "?", "#" and "%" are not among them,
    // so a value cannot end its segment or pass for an escape. Non-ASCII text is escaped byte by
    // byte.
    bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) out.push_back(ch);
    else appendEscaped(out, c);
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) out.push_back(ch);
    else if (c == ' ') out.push_back('+');
    else appendEscaped(out, c);
  }
  return out;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void Query::addDeepObject(std::string_view name, const std::map<std::string, std::string>& members) {
  // The brackets are stored plain and escaped by `encode`: name "f" with key "a" and value "1"
  // comes out as "f%5Ba%5D=1".
  for (const auto& [k, v] : members) pairs_.emplace_back(std::string(name) + "[" + k + "]", v);
}

void Query::addEncoded(std::string_view encoded) {
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view part = encoded.substr(0, amp);
    if (!part.empty()) {
      // Splits at the first "=" only, so "a=b=c" gives the name "a" and the value "b=c".
      size_t eq = part.find('=');
      pairs_.emplace_back(queryUnescape(part.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : queryUnescape(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    encoded.remove_prefix(amp + 1);
  }
}

std::string Query::encode() const {
  // Sorts a copy, leaving the pairs in the order they were added.
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(name);
    out.push_back('=');
    out += queryEscape(value);
  }
  return out;
}

namespace {

// RFC 3986 section 5.2.4, on the escaped path: "%2F" is no separator and "%2E" no dot.
std::string removeDotSegments(std::string_view in) {
  // Works as a stack: "/v1/users/../x/." pushes v1 and users, pops users, pushes x and ends in a
  // dot, giving "/v1/x/".
  std::vector<std::string_view> out;
  bool absolute = in.starts_with('/');
  if (absolute) in.remove_prefix(1);
  bool trailingSlash = false;
  while (true) {
    size_t slash = in.find('/');
    std::string_view seg = in.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // At the root there is nothing left to pop, so surplus ".." segments vanish.
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      // Empty segments are kept too, so a double slash survives.
      out.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    in.remove_prefix(slash + 1);
  }
  std::string path = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) path.push_back('/');
    path.append(out[i]);
  }
  // When ".." has emptied the stack, as in "/a/..", the path is already "/" and must not get a
  // second slash.
  if (trailingSlash && !path.ends_with('/')) path.push_back('/');
  return path;
}

}  // namespace

base::Result<std::string> resolveReference(std::string_view base, std::string_view reference,
                                           std::string_view encodedQuery) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return base::fail("parse \"" + std::string(base) + "\": " + b.error().message());
  auto r = boost::urls::parse_relative_ref(reference);
  if (!r) return base::fail("parse \"" + std::string(reference) + "\": " + r.error().message());
  std::string basePath(b->encoded_path());
  if (basePath.empty() && b->has_authority()) basePath = "/";
  // Keeps the base up to its last slash: "/v1/x" leaves "/v1/". With no slash, npos + 1 wraps to 0
  // and nothing is kept.
  std::string merged = basePath.substr(0, basePath.rfind('/') + 1);
  merged += std::string(r->encoded_path());
  std::string out = std::string(b->scheme()) + ":";
  if (b->has_authority()) out += "//" + std::string(b->encoded_authority());
  out += removeDotSegments(merged);
  // The "?" is added here, so the caller passes the query without it.
  if (!encodedQuery.empty()) out += "?" + std::string(encodedQuery);
  return out;
}

}  // namespace openapi
