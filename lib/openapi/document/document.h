// An OpenAPI 3.0 document as the request validator and the server generator read it: paths and
// operations with their parameters, request bodies and security, and the component schemas.
//
// `loadDocument` reads the JSON text and resolves the references that point into the document
// itself ("#/components/schemas/Task"); a reference to another document fails with "path not
// found: <path>" (no other document is known). The loader knows a fixed subset of OpenAPI and
// refuses, naming it, anything outside it (a schema keyword such as "oneOf" or "pattern", a
// parameter style or location other than "simple" in the path and header and exploded "form" in
// the query, a request media type it cannot decode), so a document never silently carries a rule
// that nothing checks. Descriptive members (descriptions, examples, responses) are read only as
// far as their references must resolve.
//
// A loaded document is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace openapi {

struct Schema {
  enum class Type { Unspecified, Object, Array, String, Integer, Number, Boolean };
  // A schema written as a reference is this reference alone; follow `ref` (see `resolved`).
  const Schema* ref = nullptr;
  std::string refName;  // the component's name of a reference ("Task")

  Type type = Type::Unspecified;
  std::string format;  // "int32", "int64", "int", "float", "double", "byte", "binary" or ""
  bool nullable = false;
  std::vector<nlohmann::json> enumValues;  // empty: no enumeration
  std::optional<uint64_t> maxLength;       // in characters (code points)
  std::vector<std::pair<std::string, const Schema*>> properties;  // in document order
  std::vector<std::string> required;
  const Schema* items = nullptr;
  // Members not listed in `properties`: allowed unless `additionalPropertiesAllowed` is false;
  // checked against `additionalProperties` when it is set.
  bool additionalPropertiesAllowed = true;
  const Schema* additionalProperties = nullptr;
  std::optional<nlohmann::json> defaultValue;

  // The schema itself, or the one its reference chain ends at.
  const Schema& resolved() const;
  // The schema of a listed property, or nullptr.
  const Schema* property(std::string_view name) const;
  bool isRequired(std::string_view name) const;
};

enum class ParameterLocation { Path, Query, Header };
std::string_view locationName(ParameterLocation location);  // "path", "query", "header"

struct Parameter {
  std::string name;
  ParameterLocation in = ParameterLocation::Query;
  bool required = false;
  bool allowEmptyValue = false;
  std::string componentName;  // the components.parameters entry it came from, or ""
  const Schema* schema = nullptr;
};

struct MediaType {
  std::string name;  // "application/json"
  const Schema* schema = nullptr;  // nullptr: no schema declared
};

struct RequestBody {
  bool required = false;
  std::vector<MediaType> content;  // in document order
};

struct Operation {
  std::string method;       // upper case: "GET"
  std::string path;         // the path template: "/files/{mid}"
  std::string operationId;
  std::vector<std::string> tags;
  // The path item's parameters and the operation's, the operation's replacing a path item's of
  // the same name and location; in document order.
  std::vector<Parameter> parameters;
  std::optional<RequestBody> requestBody;
  // True when the operation's effective security requirement asks for a scheme (an empty list,
  // or a list holding an empty requirement, leaves it open).
  bool secured = false;
};

struct PathItem {
  std::string path;                   // "/files/{mid}/thumbnail"
  std::vector<std::string> segments;  // "files", "{mid}", "thumbnail"
  int templatedSegments = 0;
  std::vector<Operation> operations;  // in the order GET, PUT, POST, DELETE, OPTIONS, HEAD, PATCH, TRACE

  const Operation* operation(std::string_view method) const;
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::string openapi;                  // "3.0.0"
  std::string infoVersion;
  std::vector<std::string> servers;     // server URLs
  std::vector<std::string> tags;        // the top-level tag list
  std::vector<PathItem> paths;          // in document order
  std::map<std::string, const Schema*> schemas;          // components.schemas
  std::map<std::string, Parameter> parameters;           // components.parameters
  std::vector<std::string> securitySchemes;              // components.securitySchemes names

  size_t operationCount() const;
  const PathItem* pathItem(std::string_view path) const;

 private:
  friend class Loader;
  std::deque<Schema> arena_;  // owns every schema; pointers into it stay valid
};

// Loads the document from its JSON text. Errors name what was refused and where
// ("unsupported schema keyword \"oneOf\" at #/components/schemas/X").
base::Result<std::shared_ptr<Document>> loadDocument(std::string_view json);

// The path of `p` with redundant separators and "." and ".." segments removed, as a URL path
// would be cleaned ("./a//b/../c" gives "a/c"; "" gives ".").
std::string cleanPath(std::string_view p);

}  // namespace openapi
