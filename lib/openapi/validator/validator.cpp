/*
 * Finds the operation of a request in the document and checks the request's parameters and body
 * against it. The path is split while still percent-encoded and compared with the path items in a
 * fixed order; the item found supplies the operation, whose parameters are checked before the
 * body. Checking also changes the request: defaults of absent values are written into its query,
 * headers or JSON body, so a handler behind the middleware sees them. The first failure ends the
 * check and becomes the error response.
 */
#include "lib/openapi/validator/validator.h"

#include <algorithm>
#include <cctype>

#include "lib/base/json/nlohmann.h"
#include "lib/openapi/server/server.h"
#include "lib/openapi/validator/rules.h"

namespace openapi {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps a malformed escape as written.
std::string unescapeLenient(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" with fewer than two characters after it is kept, as is one followed by something other
    // than hex digits: "100%" and "%zz" come back unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // A decoded byte skips the plus rule below, so "%2B" stays a plus sign even where a bare
        // "+" means a space.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// The counterpart of unescapeLenient with plusIsSpace set: "a b&c" becomes "a+b%26c" and reads
// back the same.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A text in double quotes, with quotes, backslashes and unprintable bytes escaped.
std::string quoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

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

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c" gives "a%2Fb"
// and "c". A trailing slash adds an empty segment. The result points into `rawPath`, which must
// outlive it.
std::vector<std::string_view> pathSegments(std::string_view rawPath) {
  std::vector<std::string_view> out;
  if (rawPath.starts_with('/')) rawPath.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = rawPath.find('/', start);
    out.push_back(rawPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A template segment matches any text but the empty one. A literal is compared as sent first, and
// decoded only if it contains a "%" and differs.
bool matches(const PathItem& item, const std::vector<std::string_view>& segments) {
  if (item.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& p = item.segments[i];
    if (p.starts_with('{')) {
      if (segments[i].empty()) return false;
    } else if (p != segments[i] &&
               (segments[i].find('%') == std::string_view::npos || p != unescapeLenient(segments[i], false))) {
      return false;
    }
  }
  return true;
}

// The text of a default value as it goes into a query or header.
std::string defaultText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  auto encoded = base::json::encode(v);
  // If encoding fails, the library's own dump is used, so a text always results.
  return encoded ? *encoded : v.dump();
}

// The first value of a query parameter in the raw query, decoded; nothing when absent.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Names are decoded before the comparison, so "filter%5Ba%5D" is found as "filter[a]".
      if (unescapeLenient(part.substr(0, eq), true) == name) {
        // A name without "=" is present with an empty value, which the caller treats differently
        // from an absent one.
        return eq == std::string_view::npos ? std::string() : unescapeLenient(part.substr(eq + 1), true);
      }
    }
    if (amp == std::string_view::npos) break;
    rawQuery.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string parameterError(const Parameter& p, std::string_view reason) {
  return "parameter " + quoteText(p.name) + " in " + std::string(locationName(p.in)) + " has an error: " + std::string(reason);
}

std::string bodyError(std::string_view reason) { return "request body has an error: " + std::string(reason); }

const MediaType* matchMediaType(const RequestBody& body, std::string_view contentType) {
  auto find = [&](std::string_view name) -> const MediaType* {
    for (const auto& m : body.content) {
      if (m.name == name) return &m;
    }
    return nullptr;
  };
  if (const MediaType* m = find(contentType)) return m;
  const std::string base = lower(trim(contentType.substr(0, contentType.find(';'))));
  if (const MediaType* m = find(base)) return m;
  const size_t slash = base.find('/');
  if (slash != std::string::npos) {
    if (const MediaType* m = find(base.substr(0, slash) + "/*")) return m;
  }
  return find("*/*");
}

std::string boundaryOf(std::string_view contentType) {
  size_t pos = 0;
  // Searches a lowercase copy, but the value is cut from the original since boundaries are
  // case-sensitive. Positions agree because lowercasing works byte by byte.
  std::string lowered = lower(contentType);
  while ((pos = lowered.find("boundary=", pos)) != std::string::npos) {
    // Only a match at the start of a parameter counts, so "xboundary=" is passed over.
    if (pos == 0 || lowered[pos - 1] == ';' || lowered[pos - 1] == ' ' || lowered[pos - 1] == '\t') break;
    ++pos;
  }
  // scanMultipart() turns the empty result into an error.
  if (pos == std::string::npos) return "";
  std::string_view v = contentType.substr(pos + 9);
  if (v.starts_with('"')) {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('"')));
  }
  return std::string(trim(v.substr(0, v.find(';'))));
}

// The checks of a multipart body's parts against the object schema; `needsDefault` is set when a
// declared default would have to be added.
std::optional<std::string> checkForm(const Schema& schema, const std::vector<detail::FormPart>& parts,
                                     bool& needsDefault) {
  for (const auto& [name, ps] : schema.properties) {
    const Schema& r = ps->resolved();
    std::vector<std::string_view> values;
    for (const auto& part : parts) {
      if (part.name == name) values.push_back(part.data);
    }
    // A default takes precedence over the required rule. It is only noted here, because a broken
    // rule found later should be reported first.
    if (values.empty()) {
      if (ps->defaultValue || r.defaultValue) {
        needsDefault = true;
      } else if (schema.isRequired(name)) {
        return "property \"" + name + "\" is missing";
      }
      continue;
    }
    // An array arrives as several parts of the same name, each holding one item. If the second
    // "tag" part breaks a rule, the message names "tag[1]".
    if (r.type == Schema::Type::Array) {
      const Schema& item = r.items->resolved();
      for (size_t i = 0; i < values.size(); ++i) {
        if (auto broken = detail::checkTextValue(item, values[i])) {
          return "property \"" + name + "[" + std::to_string(i) + "]\": " + *broken;
        }
      }
    } else if (auto broken = detail::checkTextValue(r, values.front())) {
      return "property \"" + name + "\": " + *broken;
    }
  }
  if (!schema.additionalPropertiesAllowed) {
    for (const auto& part : parts) {
      if (!schema.property(part.name)) return "property \"" + part.name + "\": property is not allowed";
    }
  }
  return std::nullopt;
}

}  // namespace

// Stores pointers into the document's paths; they stay valid because doc_ shares ownership of the
// document, which is const here.
RequestValidator::RequestValidator(std::shared_ptr<const Document> doc) : doc_(std::move(doc)) {
  for (const auto& p : doc_->paths) lookupOrder_.push_back(&p);
  // Paths with fewer template segments come first, so "/users/me" is tried before "/users/{id}".
  // Ties go in descending path order, which makes the lookup independent of the order in the
  // document.
  std::stable_sort(lookupOrder_.begin(), lookupOrder_.end(), [](const PathItem* a, const PathItem* b) {
    if (a->templatedSegments != b->templatedSegments) return a->templatedSegments < b->templatedSegments;
    return a->path > b->path;
  });
}

// The first matching path decides, even if it lacks the method: no later path is tried, and the
// miss is MethodNotAllowed. `miss` may be null.
const Operation* RequestValidator::findOperation(std::string_view method, std::string_view rawPath, Miss* miss) const {
  const auto segments = pathSegments(rawPath);
  for (const PathItem* item : lookupOrder_) {
    if (!matches(*item, segments)) continue;
    const Operation* op = item->operation(method);
    if (miss) *miss = op ? Miss::None : Miss::MethodNotAllowed;
    return op;
  }
  if (miss) *miss = Miss::NoMatchingOperation;
  return nullptr;
}

std::optional<ValidationError> RequestValidator::validate(http::ServerRequest& request) const {
  return check(request, true);
}

// For use when the body should be left out: path, query and header parameters are checked and
// given defaults, and the body is not touched.
std::optional<ValidationError> RequestValidator::validateHead(http::ServerRequest& request) const {
  return check(request, false);
}

std::optional<ValidationError> RequestValidator::check(http::ServerRequest& request, bool withBody) const {
  // These are views into request.rawPath. They stay valid during the parameter checks, which
  // change only the query and the headers.
  const auto segments = pathSegments(request.rawPath);
  const PathItem* item = nullptr;
  for (const PathItem* candidate : lookupOrder_) {
    if (matches(*candidate, segments)) {
      item = candidate;
      break;
    }
  }
  if (!item) return ValidationError{400, "no matching operation was found"};
  const Operation* op = item->operation(request.method);
  if (!op) return ValidationError{400, "method not allowed"};
  // The security step admits every request: tokens are checked by the server's own middleware.
  if (auto failed = checkParameters(*op, request, segments, *item)) return ValidationError{400, *failed};
  if (withBody) {
    if (auto failed = checkBody(*op, request)) return ValidationError{400, *failed};
  }
  return std::nullopt;
}

std::optional<std::string> RequestValidator::checkParameters(const Operation& op, http::ServerRequest& request,
                                                             const std::vector<std::string_view>& segments,
                                                             const PathItem& item) const {
  // Takes parameters in the document's order and stops at the first error. Defaults added for
  // earlier parameters then remain in the request.
  for (const Parameter& p : op.parameters) {
    std::optional<std::string> value;
    switch (p.in) {
      case ParameterLocation::Path:
        for (size_t i = 0; i < item.segments.size(); ++i) {
          const std::string& seg = item.segments[i];
          // The 2 stands for the braces: "{id}" has four characters and "id" has two. The index
          // also fits `segments`, because matches() required equal counts.
          if (seg.size() == p.name.size() + 2 && seg.compare(1, p.name.size(), p.name) == 0) {
            // In a path "+" is an ordinary character, so it is not read as a space.
            value = unescapeLenient(segments[i], false);
            break;
          }
        }
        break;
      case ParameterLocation::Query:
        value = firstQueryValue(request.rawQuery, p.name);
        break;
      case ParameterLocation::Header:
        if (const std::string* h = request.header.get(p.name)) value = *h;
        break;
    }
    const Schema& schema = p.schema->resolved();
    if (!value) {
      // Tested before the default, so a required parameter must be sent even if its schema has
      // one.
      if (p.required) return parameterError(p, "value is required but missing");
      const auto& dflt = p.schema->defaultValue ? p.schema->defaultValue : schema.defaultValue;
      if (!dflt) continue;
      const std::string text = defaultText(*dflt);
      if (p.in == ParameterLocation::Query) {
        // The separator is needed only after existing text: "a=1" becomes "a=1&limit=10", and an
        // empty query becomes "limit=10".
        if (!request.rawQuery.empty()) request.rawQuery.push_back('&');
        request.rawQuery += queryEscape(p.name) + "=" + queryEscape(text);
      } else if (p.in == ParameterLocation::Header) {
        request.header.set(p.name, text);
      }
      continue;
    }
    // Comes before the type check, so an empty number is reported as empty rather than as
    // malformed.
    if (value->empty() && !p.allowEmptyValue) return parameterError(p, "empty value is not allowed");
    if (auto broken = detail::checkTextValue(schema, *value)) return parameterError(p, *broken);
  }
  return std::nullopt;
}

std::optional<std::string> RequestValidator::checkBody(const Operation& op, http::ServerRequest& request) const {
  if (!op.requestBody) return std::nullopt;
  const RequestBody& body = *op.requestBody;
  // An empty body is settled before the Content-Type is looked at, so an optional body may be left
  // out together with its header.
  if (request.body.empty()) {
    if (body.required) return bodyError("value is required but missing");
    return std::nullopt;
  }
  const std::string contentType = request.header.value("Content-Type");
  const MediaType* media = matchMediaType(body, contentType);
  if (!media) return bodyError("header Content-Type has unexpected value " + quoteText(contentType));
  // The name of the declared entry chooses the check, not the request's header. The suffix covers
  // types such as "application/problem+json".
  const bool json = media->name == "application/json" || media->name.ends_with("+json");
  if (json) {
    detail::JsonCheck check = detail::checkJson(request.body, media->schema);
    if (check.syntaxError) return bodyError("failed to decode request body: " + *check.syntaxError);
    if (check.schemaError) return bodyError("doesn't match the schema: " + *check.schemaError);
    // Empty means that no default was added and the body stays byte for byte as sent.
    if (!check.rewritten.empty()) {
      request.body = std::move(check.rewritten);
      // The length must follow the new body, or a later reader would stop too early; it is taken
      // after the move, from the body now in place.
      request.header.set("Content-Length", std::to_string(request.body.size()));
    }
    return std::nullopt;
  }
  if (media->name == "multipart/form-data") {
    // The parts point into request.body, so the body must not change while they are in use.
    auto parts = detail::scanMultipart(request.body, boundaryOf(contentType));
    if (!parts) return bodyError("failed to decode request body: " + parts.error().text());
    bool needsDefault = false;
    if (auto broken = checkForm(media->schema->resolved(), *parts, needsDefault)) {
      return bodyError("doesn't match the schema: " + *broken);
    }
    // Defaults are written only into JSON bodies, so a form that lacks a property with a default
    // is refused rather than passed on without it.
    if (needsDefault) return bodyError("rewriting failed: unsupported content type " + quoteText(media->name));
    return std::nullopt;
  }
  // Raw bytes: nothing to decode.
  return std::nullopt;
}

// The returned middleware and the handlers made from it share ownership of the validator, so the
// caller need not keep it.
http::Middleware validatorMiddleware(std::shared_ptr<const RequestValidator> validator) {
  return [validator](http::Handler next) -> http::Handler {
    return [validator, next = std::move(next)](http::ServerRequest& request, http::ResponseWriter& writer) {
      std::optional<ValidationError> failed;
      try {
        failed = validator->validate(request);
      } catch (const std::exception& e) {
        // An exception during the check answers 500, apart from the 400 of a request that breaks
        // the rules.
        failed = ValidationError{500, std::string("error validating request: ") + e.what()};
      }
      // Runs outside the try block, so an exception thrown by the next handler is not reported as
      // a validation error.
      if (!failed) return next(request, writer);
      // Keeps the first line only; without a line feed, find() gives npos and the whole message
      // stays.
      std::string message = failed->message.substr(0, failed->message.find('\n'));
      server::writeHttpError(request, writer, server::httpError(failed->status, std::move(message)));
    };
  };
}

}  // namespace openapi
