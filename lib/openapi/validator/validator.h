// Checks HTTP requests against an OpenAPI document before any route runs, and completes them with
// the document's declared defaults.
//
// For one request, stopping at the first failure:
//  1. The operation is looked up by path and method. The document's paths are tried with fewer
//     templated segments first, paths with as many in reverse alphabetical order; a templated
//     segment matches one non-empty path segment. The first path that matches decides: without
//     the request's method the request fails "method not allowed"; no path at all gives "no
//     matching operation was found".
//  2. Parameters, in the operation's order ("simple" in the path and the headers, exploded "form"
//     in the query; only the first value of a repeated query parameter or header is checked): a
//     required one that is absent fails "value is required but missing", an empty one "empty value
//     is not allowed"; a value is read by its declared type (integers must be whole numbers,
//     booleans "true" or "false") and checked against its schema (enumeration, maximum length).
//     The default of an absent query parameter is added to the query, that of an absent header to
//     the headers.
//  3. The body, when the operation declares one (a body of an operation that declares none is
//     ignored): a missing or empty body passes unless the body is required; its Content-Type must
//     match a declared media type (exactly, then without parameters, then "type/*", then "*/*");
//     JSON, multipart and raw bodies are decoded and checked against the schema; the defaults of
//     absent properties are written into a JSON body (a multipart body cannot be rewritten, so one
//     that lacks a defaulted part is refused with "rewriting failed").
// Failures of steps 2 and 3 read "parameter \"offset\" in query has an error: <reason>" and
// "request body has an error: <reason>"; reasons name the parameter or property and the rule,
// never the value sent.
//
// The validator is immutable after construction and safe to use from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/server/server.h"
#include "lib/openapi/document/document.h"

namespace openapi {

struct ValidationError {
  int status = 400;
  std::string message;
};

class RequestValidator {
 public:
  explicit RequestValidator(std::shared_ptr<const Document> doc);

  enum class Miss { None, NoMatchingOperation, MethodNotAllowed };
  // The operation of `method` on the raw (still escaped) request path, or nullptr with `miss`
  // saying why.
  const Operation* findOperation(std::string_view method, std::string_view rawPath, Miss* miss = nullptr) const;

  // Checks and completes the request (query, headers and body may change); nothing when it passes.
  std::optional<ValidationError> validate(http::ServerRequest& request) const;
  // Steps 1 and 2 only, for a request whose body is not read yet: what its line and headers
  // alone already break.
  std::optional<ValidationError> validateHead(http::ServerRequest& request) const;

  const Document& document() const { return *doc_; }

 private:
  std::optional<std::string> checkParameters(const Operation& op, http::ServerRequest& request,
                                             const std::vector<std::string_view>& segments,
                                             const PathItem& item) const;
  std::optional<std::string> checkBody(const Operation& op, http::ServerRequest& request) const;
  std::optional<ValidationError> check(http::ServerRequest& request, bool withBody) const;

  std::shared_ptr<const Document> doc_;
  std::vector<const PathItem*> lookupOrder_;
};

// The middleware that runs the validator and answers a failure with its status and
// {"message": first line of the error} (no body for HEAD).
http::Middleware validatorMiddleware(std::shared_ptr<const RequestValidator> validator);

namespace detail {
// The checks of one JSON body against a schema, without building a tree. Exposed for tests.
struct JsonCheck {
  std::optional<std::string> syntaxError;  // the body is not one JSON value
  std::optional<std::string> schemaError;  // the first rule broken
  std::string rewritten;                   // the body with defaults added; empty when none were
};
JsonCheck checkJson(std::string_view body, const Schema* schema);

// One part of a multipart body: its name, whether it is a file part, and its bytes (pointing
// into the body).
struct FormPart {
  std::string name;
  bool file = false;
  std::string_view data;
};
base::Result<std::vector<FormPart>> scanMultipart(std::string_view body, std::string_view boundary);
}  // namespace detail

}  // namespace openapi
