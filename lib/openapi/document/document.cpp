/*
 * Turns OpenAPI 3.0 JSON text into a Document and answers simple lookups on the result.
 * loadDocument parses the text and hands the JSON tree to a Loader, which reads the components
 * first and then the paths, because later steps look up names that earlier ones stored. Schemas
 * live in the document's arena and point at one another, so a recursive schema is a cycle of
 * pointers rather than an endless copy. Reading is strict: an unexpected member or unsupported
 * value ends the load with an error naming its place as a JSON pointer, and no document is
 * returned.
 */
#include "lib/openapi/document/document.h"

#include <algorithm>
#include <set>

namespace openapi {
namespace {

// loadPath walks this list, so the operations of a path are stored in this order, not in the order
// of the JSON text. The names are lower case because they are used as member keys of the path
// item.
constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "~" and "/" escaped as a JSON pointer token.
std::string pointerToken(std::string_view s) {
  // Used to build the places named in errors: the path "/pets/{id}" becomes "~1pets~1{id}", so its
  // slashes are not read as separators. Loader::pointer does the reverse.
  std::string out;
  for (char c : s) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

// Such keys are skipped wherever members are checked against a list, so they pass at those places
// without being read.
bool isExtension(const std::string& key) { return key.starts_with("x-"); }

}  // namespace

// Walks the chain of `ref` pointers to the schema that holds the actual content. A component that
// is just a reference takes two hops: from its slot to the node made by readSchema, then to the
// target's slot.
const Schema& Schema::resolved() const {
  const Schema* s = this;
  // The limit ends the walk when components refer to each other in a circle. In that case the
  // returned schema still has `ref` set, so a caller must not assume it is null.
  for (int hops = 0; s->ref && hops < 64; ++hops) s = s->ref;
  return *s;
}

// Returns the schema as stored, which may be a mere reference; call resolved() on it before
// looking at its type. Properties reached through this schema's own `ref` are not searched. Null
// means the name is not declared here.
const Schema* Schema::property(std::string_view name) const {
  for (const auto& [n, s] : properties) {
    if (n == name) return s;
  }
  return nullptr;
}

// Looks at the `required` list alone. The loader does not compare that list with `properties`, so
// a name can be required without being declared.
bool Schema::isRequired(std::string_view name) const {
  return std::find(required.begin(), required.end(), name) != required.end();
}

// The switch has no default case, so compilers can warn when a new enumerator is not handled. The
// return after it covers a value outside the enumerators.
std::string_view locationName(ParameterLocation location) {
  switch (location) {
    case ParameterLocation::Path: return "path";
    case ParameterLocation::Query: return "query";
    case ParameterLocation::Header: return "header";
  }
  return "";
}

// The method must be in upper case, such as "GET", because loadPath stores it that way; "get"
// finds nothing. The pointer refers into `operations` and is valid while that list is unchanged.
const Operation* PathItem::operation(std::string_view method) const {
  for (const auto& op : operations) {
    if (op.method == method) return &op;
  }
  return nullptr;
}

size_t Document::operationCount() const {
  size_t n = 0;
  for (const auto& p : paths) n += p.operations.size();
  return n;
}

// Compares with the path as written in the document, so "/pets/{id}" is found but "/pets/7" is
// not: no template matching happens here.
const PathItem* Document::pathItem(std::string_view path) const {
  for (const auto& p : paths) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

// Normalizes a path by its text alone, without touching the file system. Empty parts and "."
// vanish and ".." removes the part before it: "./x/../a.json" gives "a.json", while "a/.." gives
// ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes p.size() because after a trailing slash `start` equals the size; the last
  // part is then empty and is dropped.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A leading ".." in a relative path has nothing to remove and must be kept: "a/../../b"
      // gives "../b". In a rooted path it is discarded, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

// Fills one Document from one JSON tree, both held by reference, so they must outlive the loader.
// Schema pointers are kept while `arena_` still grows, so that container must leave its elements
// in place on append. The tree is gone once loadDocument returns, so whatever the document keeps
// must be a copy and not a pointer into the JSON.
class Loader {
 public:
  Loader(const nlohmann::json& root, Document& doc) : root_(root), doc_(doc) {}

  // Steps through the root in a fixed order. Components come before security, which checks names
  // against the stored schemes, and before paths, which use the stored schemas and parameters. On
  // failure the document is left partly filled, and loadDocument discards it.
  base::Result<void> load() {
    if (!root_.is_object()) return base::fail("the document is not a JSON object");
    static const std::set<std::string> kRoot = {"openapi", "info", "servers", "paths", "components",
                                                "security", "tags", "externalDocs"};
    if (auto r = onlyKeys(root_, kRoot, "#"); !r) return r;
    // On a const JSON value, operator[] must not be given an absent key, so contains() comes first
    // here and in the similar checks below. The prefix test accepts patch versions such as
    // "3.0.3".
    if (!root_.contains("openapi") || !root_["openapi"].is_string() ||
        !root_["openapi"].get<std::string>().starts_with("3.0")) {
      return base::fail("unsupported document version: an OpenAPI 3.0 document is expected");
    }
    doc_.openapi = root_["openapi"].get<std::string>();
    if (root_.contains("info") && root_["info"].is_object() && root_["info"].contains("version") &&
        root_["info"]["version"].is_string()) {
      doc_.infoVersion = root_["info"]["version"].get<std::string>();
    }
    if (root_.contains("servers")) {
      if (!root_["servers"].is_array()) return base::fail("servers must be a list at #/servers");
      for (const auto& s : root_["servers"]) {
        if (!s.is_object() || !s.contains("url") || !s["url"].is_string()) {
          return base::fail("a server without url at #/servers");
        }
        doc_.servers.push_back(s["url"].get<std::string>());
      }
    }
    if (root_.contains("tags")) {
      for (const auto& t : root_["tags"]) {
        // Entries without a text name are skipped here, whereas a server without a url fails the
        // load.
        if (t.is_object() && t.contains("name") && t["name"].is_string()) doc_.tags.push_back(t["name"].get<std::string>());
      }
    }
    if (auto r = loadComponents(); !r) return r;
    std::vector<std::string> globalSecurity;
    // Without a root security list, operations need no credentials unless they declare their own
    // list.
    bool globalOpen = true;
    if (root_.contains("security")) {
      if (auto r = readSecurity(root_["security"], "#/security", globalOpen); !r) return r;
    }
    if (!root_.contains("paths") || !root_["paths"].is_object()) return base::fail("the document has no paths");
    for (const auto& [path, item] : root_["paths"].items()) {
      if (isExtension(path)) continue;
      if (auto r = loadPath(path, item, globalOpen); !r) return r;
    }
    return base::ok();
  }

 private:
  // Rejects members that are not in `allowed`, so something the loader does not handle is reported
  // instead of silently ignored. A feature that adds a member has to extend the matching set as
  // well. It also guarantees that `obj` is an object, which callers rely on afterwards.
  base::Result<void> onlyKeys(const nlohmann::json& obj, const std::set<std::string>& allowed, const std::string& where) {
    if (!obj.is_object()) return base::fail("an object is expected at " + where);
    for (const auto& [k, v] : obj.items()) {
      if (isExtension(k)) continue;
      if (!allowed.count(k)) return base::fail("unsupported member \"" + k + "\" at " + where);
    }
    return base::ok();
  }

  // Follows an internal reference; an external one fails as no other document is known.
  base::Result<std::pair<const nlohmann::json*, std::string>> follow(const nlohmann::json& value, std::string where) {
    const nlohmann::json* v = &value;
    for (int hops = 0; v->is_object() && v->contains("$ref"); ++hops) {
      // The check runs before the reference is followed, so 33 in a row are accepted and the 34th
      // fails. This stops circles such as a to b to a.
      if (hops > 32) return base::fail("reference loop at " + where);
      const auto& refValue = (*v)["$ref"];
      if (!refValue.is_string()) return base::fail("a reference that is not a text at " + where);
      const std::string ref = refValue.get<std::string>();
      // Splits at the first "#": "other.json#/a" has the file part "other.json" and fails, while
      // "#/a" has an empty one and goes on. Without a "#", substr takes the whole text as the
      // file.
      const size_t hash = ref.find('#');
      const std::string file = ref.substr(0, hash);
      if (!file.empty()) return base::fail("path not found: " + cleanPath(file));
      const std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
      const nlohmann::json* target = pointer(fragment);
      if (!target) return base::fail("reference \"" + ref + "\" not found at " + where);
      // The place moves along with the value, so later errors name the referenced spot and not the
      // one that referred to it.
      v = target;
      where = "#" + fragment;
    }
    return std::pair{v, where};
  }

  // Walks the tree one token at a time and returns null when a step does not exist. An empty
  // fragment means the whole document; otherwise it must start with "/".
  const nlohmann::json* pointer(const std::string& fragment) const {
    if (fragment.empty()) return &root_;
    if (fragment.front() != '/') return nullptr;
    const nlohmann::json* cur = &root_;
    size_t start = 1;
    for (;;) {
      size_t slash = fragment.find('/', start);
      std::string token = fragment.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      std::string decoded;
      // Decoding is done in a single pass after splitting, so "~1" yields a slash inside a token
      // and not a new token. For the same reason "~01" becomes "~1" and is not decoded a second
      // time.
      for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
          decoded.push_back(token[i + 1] == '1' ? '/' : '~');
          ++i;
        } else {
          decoded.push_back(token[i]);
        }
      }
      if (cur->is_object()) {
        auto it = cur->find(decoded);
        if (it == cur->end()) return nullptr;
        cur = &*it;
      } else if (cur->is_array()) {
        size_t index = 0;
        for (char c : decoded) {
          // In an array the token has to be a plain decimal index, so "-1" or "x" finds nothing.
          if (c < '0' || c > '9') return nullptr;
          index = index * 10 + size_t(c - '0');
        }
        if (decoded.empty() || index >= cur->size()) return nullptr;
        cur = &(*cur)[index];
      } else {
        return nullptr;
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return cur;
  }

  // The order of the sections matters. Parameters and request bodies look at the resolved type of
  // their schemas, so the schemas must already be filled when those sections are read.
  base::Result<void> loadComponents() {
    if (!root_.contains("components")) return base::ok();
    const auto& c = root_["components"];
    static const std::set<std::string> kComponents = {"schemas", "parameters", "securitySchemes", "requestBodies",
                                                      "responses", "examples"};
    if (auto r = onlyKeys(c, kComponents, "#/components"); !r) return r;
    if (c.contains("schemas")) {
      // Every component first gets its slot, so references between them (and to themselves)
      // resolve whatever their order.
      for (const auto& [name, s] : c["schemas"].items()) {
        // The same slot is registered in the loader's map, through which it is filled, and in the
        // document's map. Until the second pass reaches it, it is an empty schema that others may
        // point to but must not inspect.
        Schema& slot = doc_.arena_.emplace_back();
        componentSchemas_[name] = &slot;
        doc_.schemas[name] = &slot;
      }
      for (const auto& [name, s] : c["schemas"].items()) {
        const std::string where = "#/components/schemas/" + pointerToken(name);
        if (auto r = fillSchema(*componentSchemas_[name], s, where, 0); !r) return r;
      }
    }
    if (c.contains("securitySchemes")) {
      // The names alone are kept; readSecurity compares requirements with them.
      for (const auto& [name, s] : c["securitySchemes"].items()) doc_.securitySchemes.push_back(name);
    }
    if (c.contains("parameters")) {
      for (const auto& [name, p] : c["parameters"].items()) {
        auto param = readParameter(p, "#/components/parameters/" + pointerToken(name));
        if (!param) return std::unexpected(param.error());
        // Set after reading because a component that refers to another one may come back as a copy
        // carrying the other's name. The name survives in the copies handed to operations that
        // refer to this component.
        param->componentName = name;
        doc_.parameters[name] = *param;
      }
    }
    if (c.contains("requestBodies")) {
      for (const auto& [name, b] : c["requestBodies"].items()) {
        // Read for its checks alone; the result is dropped. An operation that refers to this body
        // goes through follow and reads the JSON again.
        auto body = readRequestBody(b, "#/components/requestBodies/" + pointerToken(name));
        if (!body) return std::unexpected(body.error());
      }
    }
    if (c.contains("responses")) {
      for (const auto& [name, r] : c["responses"].items()) {
        if (auto checked = checkResponse(r, "#/components/responses/" + pointerToken(name)); !checked) return checked;
      }
    }
    return base::ok();
  }

  // Returns a schema owned by the document's arena. A reference to a component becomes a small
  // node pointing at that component's slot; any other reference is read into a fresh schema behind
  // such a node; a plain schema is filled directly.
  base::Result<const Schema*> readSchema(const nlohmann::json& value, const std::string& where, int depth) {
    // Nested schemas raise the depth by one, so 64 is accepted and 65 fails. This also ends
    // recursion through references outside the component schemas, which are expanded again at each
    // use.
    if (depth > 64) return base::fail("schema nested too deeply at " + where);
    if (value.is_object() && value.contains("$ref")) {
      const auto& refValue = value["$ref"];
      if (!refValue.is_string()) return base::fail("a reference that is not a text at " + where);
      const std::string ref = refValue.get<std::string>();
      // A description beside the reference is tolerated but not stored. Other members fail, since
      // their effect on the target would otherwise be lost.
      for (const auto& [k, v] : value.items()) {
        if (k != "$ref" && k != "description" && !isExtension(k)) {
          return base::fail("unsupported member \"" + k + "\" beside a reference at " + where);
        }
      }
      static constexpr std::string_view kPrefix = "#/components/schemas/";
      Schema& s = doc_.arena_.emplace_back();
      if (ref.starts_with(kPrefix)) {
        std::string name = ref.substr(kPrefix.size());
        auto it = componentSchemas_.find(name);
        if (it == componentSchemas_.end()) return base::fail("reference \"" + ref + "\" not found at " + where);
        // Storing the pointer without reading the target is what lets a schema contain itself: a
        // Node whose property "next" refers to Node ends here instead of recursing. The target may
        // not be filled yet.
        s.ref = it->second;
        s.refName = name;
        return &s;
      }
      // Follows the whole chain, so `inner` is filled from a value without "$ref". `refName` is
      // not set on this branch.
      auto target = follow(value, where);
      if (!target) return std::unexpected(target.error());
      Schema& inner = doc_.arena_.emplace_back();
      if (auto r = fillSchema(inner, *target->first, target->second, depth + 1); !r) return std::unexpected(r.error());
      s.ref = &inner;
      return &s;
    }
    Schema& s = doc_.arena_.emplace_back();
    if (auto r = fillSchema(s, value, where, depth); !r) return std::unexpected(r.error());
    return &s;
  }

  // Fills a schema that already has its address, which is why component slots can be pointed to
  // beforehand. It goes through the members present and fails on an unknown keyword, so fields
  // whose keyword is absent keep their defaults.
  base::Result<void> fillSchema(Schema& s, const nlohmann::json& value, const std::string& where, int depth) {
    if (!value.is_object()) return base::fail("a schema must be an object at " + where);
    // Reached for component slots, as readSchema handles references itself before calling here.
    // The slot keeps its identity and points to the node that readSchema creates.
    if (value.contains("$ref")) {
      auto inner = readSchema(value, where, depth + 1);
      if (!inner) return std::unexpected(inner.error());
      s.ref = *inner;
      return base::ok();
    }
    for (const auto& [k, v] : value.items()) {
      if (isExtension(k)) continue;
      if (k == "type") {
        if (!v.is_string()) return base::fail("unsupported schema type at " + where);
        const std::string t = v.get<std::string>();
        if (t == "object") s.type = Schema::Type::Object;
        else if (t == "array") s.type = Schema::Type::Array;
        else if (t == "string") s.type = Schema::Type::String;
        else if (t == "integer") s.type = Schema::Type::Integer;
        else if (t == "number") s.type = Schema::Type::Number;
        else if (t == "boolean") s.type = Schema::Type::Boolean;
        else return base::fail("unsupported schema type \"" + t + "\" at " + where);
      } else if (k == "format") {
        static const std::set<std::string> kFormats = {"int32", "int64", "int", "float", "double", "byte", "binary"};
        // A format outside this list, such as "date-time", fails the load rather than being
        // treated as a hint.
        if (!v.is_string() || !kFormats.count(v.get<std::string>())) {
          return base::fail("unsupported schema format " + v.dump() + " at " + where);
        }
        s.format = v.get<std::string>();
      } else if (k == "nullable") {
        if (!v.is_boolean()) return base::fail("nullable must be a boolean at " + where);
        s.nullable = v.get<bool>();
      } else if (k == "enum") {
        if (!v.is_array() || v.empty()) return base::fail("enum must be a non-empty list at " + where);
        for (const auto& e : v) s.enumValues.push_back(e);
      } else if (k == "maxLength") {
        // The parser stores 10 as unsigned, -1 as signed and 10.0 as floating point, so just the
        // first passes.
        if (!v.is_number_unsigned()) return base::fail("maxLength must be a whole number at " + where);
        s.maxLength = v.get<uint64_t>();
      } else if (k == "properties") {
        if (!v.is_object()) return base::fail("properties must be an object at " + where);
        for (const auto& [name, ps] : v.items()) {
          auto p = readSchema(ps, where + "/properties/" + pointerToken(name), depth + 1);
          if (!p) return std::unexpected(p.error());
          s.properties.emplace_back(name, *p);
        }
      } else if (k == "required") {
        if (!v.is_array()) return base::fail("required must be a list at " + where);
        for (const auto& r : v) {
          if (!r.is_string()) return base::fail("required must list texts at " + where);
          s.required.push_back(r.get<std::string>());
        }
      } else if (k == "items") {
        auto i = readSchema(v, where + "/items", depth + 1);
        if (!i) return std::unexpected(i.error());
        s.items = *i;
      } else if (k == "additionalProperties") {
        // Takes two forms: a boolean sets the flag, while an object is read as the schema for the
        // extra values and leaves the flag at its default.
        if (v.is_boolean()) {
          s.additionalPropertiesAllowed = v.get<bool>();
        } else {
          auto a = readSchema(v, where + "/additionalProperties", depth + 1);
          if (!a) return std::unexpected(a.error());
          s.additionalProperties = *a;
        }
      } else if (k == "default") {
        s.defaultValue = v;
      } else if (k == "description" || k == "example" || k == "title" || k == "readOnly" || k == "writeOnly" ||
                 k == "deprecated") {
        // descriptive only
      } else {
        return base::fail("unsupported schema keyword \"" + k + "\" at " + where);
      }
    }
    // Checked after the loop so that the order of "type" and "items" does not matter.
    if (s.type == Schema::Type::Array && !s.items) return base::fail("an array schema without items at " + where);
    return base::ok();
  }

  // Reads a parameter, following references, and accepts only the default serialization and scalar
  // schemas. The result is a value, so callers can change their copy freely.
  base::Result<Parameter> readParameter(const nlohmann::json& value, std::string where) {
    if (value.is_object() && value.contains("$ref") && value["$ref"].is_string()) {
      const std::string ref = value["$ref"].get<std::string>();
      static constexpr std::string_view kPrefix = "#/components/parameters/";
      if (ref.starts_with(kPrefix)) {
        // Components loaded earlier are copied whole, with their componentName. While the
        // components themselves are being read, the one referred to may not be stored yet; the
        // lookup then misses and follow reads it from the JSON.
        auto it = doc_.parameters.find(ref.substr(kPrefix.size()));
        if (it != doc_.parameters.end()) return it->second;
      }
    }
    auto target = follow(value, where);
    if (!target) return std::unexpected(target.error());
    const nlohmann::json& p = *target->first;
    where = target->second;
    static const std::set<std::string> kKeys = {"name", "in", "description", "required", "deprecated",
                                                "allowEmptyValue", "style", "explode", "schema", "example",
                                                "examples"};
    if (auto r = onlyKeys(p, kKeys, where); !r) return std::unexpected(r.error());
    Parameter out;
    if (!p.contains("name") || !p["name"].is_string()) return base::fail("a parameter without name at " + where);
    out.name = p["name"].get<std::string>();
    const std::string in = p.contains("in") && p["in"].is_string() ? p["in"].get<std::string>() : "";
    std::string defaultStyle;
    bool defaultExplode = false;
    if (in == "path") {
      out.in = ParameterLocation::Path;
      defaultStyle = "simple";
    } else if (in == "query") {
      out.in = ParameterLocation::Query;
      defaultStyle = "form";
      defaultExplode = true;
    } else if (in == "header") {
      out.in = ParameterLocation::Header;
      defaultStyle = "simple";
    } else {
      return base::fail("unsupported parameter location \"" + in + "\" for parameter \"" + out.name + "\" at " + where);
    }
    const std::string style = p.contains("style") && p["style"].is_string() ? p["style"].get<std::string>() : defaultStyle;
    const bool explode = p.contains("explode") && p["explode"].is_boolean() ? p["explode"].get<bool>() : defaultExplode;
    // Spelling out the defaults is fine, but a deviation fails: a query parameter with style
    // "form" and explode false is refused, because "form" in a query defaults to explode true.
    if (style != defaultStyle || explode != defaultExplode) {
      return base::fail("unsupported parameter style \"" + style + "\"" + (explode ? " exploded" : "") +
                        " for parameter \"" + out.name + "\" in " + in + " at " + where);
    }
    out.required = p.contains("required") && p["required"].is_boolean() && p["required"].get<bool>();
    if (out.in == ParameterLocation::Path && !out.required) {
      return base::fail("path parameter \"" + out.name + "\" must be required at " + where);
    }
    out.allowEmptyValue = p.contains("allowEmptyValue") && p["allowEmptyValue"].is_boolean() &&
                          p["allowEmptyValue"].get<bool>();
    if (!p.contains("schema")) return base::fail("parameter \"" + out.name + "\" has no schema at " + where);
    auto schema = readSchema(p["schema"], where + "/schema", 0);
    if (!schema) return std::unexpected(schema.error());
    // The check looks through references to the real type, but the schema stored below is the
    // unresolved one, so the component's name stays available.
    const Schema& r = (*schema)->resolved();
    if (r.type != Schema::Type::String && r.type != Schema::Type::Integer && r.type != Schema::Type::Number &&
        r.type != Schema::Type::Boolean) {
      return base::fail("unsupported schema of parameter \"" + out.name + "\" at " + where + ": a text, number or boolean is expected");
    }
    out.schema = *schema;
    return out;
  }

  // Reads the media types of a body. Multipart needs an object schema, raw bytes may omit the
  // schema but must otherwise be a text, and JSON is accepted with or without one.
  base::Result<RequestBody> readRequestBody(const nlohmann::json& value, std::string where) {
    auto target = follow(value, where);
    if (!target) return std::unexpected(target.error());
    const nlohmann::json& b = *target->first;
    where = target->second;
    if (auto r = onlyKeys(b, {"description", "content", "required"}, where); !r) return std::unexpected(r.error());
    RequestBody out;
    out.required = b.contains("required") && b["required"].is_boolean() && b["required"].get<bool>();
    if (!b.contains("content") || !b["content"].is_object()) return base::fail("a request body without content at " + where);
    for (const auto& [name, media] : b["content"].items()) {
      const std::string mwhere = where + "/content/" + pointerToken(name);
      if (auto r = onlyKeys(media, {"schema", "example", "examples"}, mwhere); !r) return std::unexpected(r.error());
      MediaType m;
      m.name = name;
      if (media.contains("schema")) {
        auto s = readSchema(media["schema"], mwhere + "/schema", 0);
        if (!s) return std::unexpected(s.error());
        m.schema = *s;
      }
      // The suffix test lets in types such as "application/problem+json". The name is compared as
      // written, so "application/json; charset=utf-8" matches none of the accepted forms and
      // fails.
      const bool json = name == "application/json" || name.ends_with("+json");
      if (name == "multipart/form-data") {
        if (!m.schema || m.schema->resolved().type != Schema::Type::Object) {
          return base::fail("a multipart request body needs an object schema at " + mwhere);
        }
      } else if (name == "application/octet-stream") {
        if (m.schema && m.schema->resolved().type != Schema::Type::String) {
          return base::fail("a raw request body must be declared as a text at " + mwhere);
        }
      } else if (!json) {
        return base::fail("unsupported request media type \"" + name + "\" at " + mwhere);
      }
      out.content.push_back(std::move(m));
    }
    return out;
  }

  // Checks a response and stores nothing about it in the document's paths or components. Its
  // schemas are read so that a broken one fails the load; the nodes made on the way stay in the
  // arena.
  base::Result<void> checkResponse(const nlohmann::json& value, std::string where) {
    auto target = follow(value, where);
    if (!target) return std::unexpected(target.error());
    const nlohmann::json& r = *target->first;
    where = target->second;
    if (auto ok = onlyKeys(r, {"description", "headers", "content", "links"}, where); !ok) return ok;
    if (r.contains("content")) {
      for (const auto& [name, media] : r["content"].items()) {
        if (media.is_object() && media.contains("schema")) {
          auto s = readSchema(media["schema"], where + "/content/" + pointerToken(name) + "/schema", 0);
          if (!s) return std::unexpected(s.error());
        }
      }
    }
    return base::ok();
  }

  // Reads a security requirement list; `open` is true when it asks for nothing.
  base::Result<void> readSecurity(const nlohmann::json& list, const std::string& where, bool& open) {
    if (!list.is_array()) return base::fail("security must be a list at " + where);
    // Assigned from the list at once, so an operation's own list replaces the inherited value: an
    // empty list opens an operation even when the root demands credentials.
    open = list.empty();
    for (const auto& requirement : list) {
      if (!requirement.is_object()) return base::fail("a security requirement must be an object at " + where);
      // The entries are alternatives, so one empty requirement is enough to let a call through
      // without credentials: [{"key": []}, {}] is open.
      if (requirement.empty()) open = true;
      for (const auto& [name, scopes] : requirement.items()) {
        if (std::find(doc_.securitySchemes.begin(), doc_.securitySchemes.end(), name) == doc_.securitySchemes.end()) {
          return base::fail("unknown security scheme \"" + name + "\" at " + where);
        }
      }
    }
    return base::ok();
  }

  // Builds one PathItem: splits the template, reads the shared parameters, then reads the
  // operations on top of them. The item is added to the document at the end, when all its
  // operations have been accepted.
  base::Result<void> loadPath(const std::string& path, const nlohmann::json& item, bool globalOpen) {
    const std::string where = "#/paths/" + pointerToken(path);
    if (!path.starts_with("/")) return base::fail("a path must start with \"/\" at " + where);
    static const std::set<std::string> kItem = {"summary", "description", "get", "put", "post", "delete",
                                                "options", "head", "patch", "trace", "parameters"};
    if (auto r = onlyKeys(item, kItem, where); !r) return r;
    PathItem p;
    p.path = path;
    std::set<std::string> templateNames;
    {
      std::string_view rest = std::string_view(path).substr(1);
      // For "/pets/{id}" this yields the segments "pets" and "{id}", the name "id" and a count of
      // 1. The path "/" yields one empty segment, and a trailing slash adds an empty one at the
      // end.
      for (;;) {
        size_t slash = rest.find('/');
        std::string seg(rest.substr(0, slash));
        const bool opens = seg.find('{') != std::string::npos || seg.find('}') != std::string::npos;
        if (opens) {
          // A name has to fill its whole segment. "{}" is too short, "{id}.json" does not end in a
          // brace, and in "{a}{b}" the first brace after the start is at index 2 instead of 5.
          if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}' ||
              seg.find_first_of("{}", 1) != seg.size() - 1) {
            return base::fail("unsupported path template segment \"" + seg + "\" at " + where);
          }
          templateNames.insert(seg.substr(1, seg.size() - 2));
          ++p.templatedSegments;
        }
        p.segments.push_back(std::move(seg));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    std::vector<Parameter> shared;
    if (item.contains("parameters")) {
      for (size_t i = 0; i < item["parameters"].size(); ++i) {
        auto param = readParameter(item["parameters"][i], where + "/parameters/" + std::to_string(i));
        if (!param) return std::unexpected(param.error());
        shared.push_back(std::move(*param));
      }
    }
    for (std::string_view method : kMethods) {
      const std::string key(method);
      if (!item.contains(key)) continue;
      const auto& o = item[key];
      const std::string owhere = where + "/" + key;
      static const std::set<std::string> kOp = {"tags", "summary", "description", "externalDocs", "operationId",
                                                "parameters", "requestBody", "responses", "deprecated", "security"};
      if (auto r = onlyKeys(o, kOp, owhere); !r) return r;
      Operation op;
      op.method = upper(method);
      op.path = path;
      if (o.contains("operationId") && o["operationId"].is_string()) op.operationId = o["operationId"].get<std::string>();
      if (o.contains("tags")) {
        for (const auto& t : o["tags"]) {
          if (t.is_string()) op.tags.push_back(t.get<std::string>());
        }
      }
      // Each operation starts from its own copy, so replacing a shared parameter below does not
      // affect the other methods.
      op.parameters = shared;
      if (o.contains("parameters")) {
        for (size_t i = 0; i < o["parameters"].size(); ++i) {
          auto param = readParameter(o["parameters"][i], owhere + "/parameters/" + std::to_string(i));
          if (!param) return std::unexpected(param.error());
          // A parameter is identified by name and location together. A query "id" replaces a
          // shared query "id" in its position, but is added beside a path "id".
          auto same = std::find_if(op.parameters.begin(), op.parameters.end(), [&](const Parameter& q) {
            return q.name == param->name && q.in == param->in;
          });
          if (same != op.parameters.end()) *same = std::move(*param);
          else op.parameters.push_back(std::move(*param));
        }
      }
      std::set<std::string> pathParams;
      for (const auto& q : op.parameters) {
        if (q.in == ParameterLocation::Path) pathParams.insert(q.name);
      }
      // The sets must be equal, so both an undeclared template name and a path parameter absent
      // from the template fail. This has to wait until shared and own parameters are merged.
      if (pathParams != templateNames) {
        return base::fail("the path parameters of " + op.method + " " + path + " do not match its template at " + owhere);
      }
      if (o.contains("requestBody")) {
        auto body = readRequestBody(o["requestBody"], owhere + "/requestBody");
        if (!body) return std::unexpected(body.error());
        op.requestBody = std::move(*body);
      }
      if (o.contains("responses")) {
        for (const auto& [code, r] : o["responses"].items()) {
          if (auto checked = checkResponse(r, owhere + "/responses/" + pointerToken(code)); !checked) return checked;
        }
      }
      // The root's setting holds unless the operation has its own list, in which case readSecurity
      // overwrites it.
      bool open = globalOpen;
      if (o.contains("security")) {
        if (auto r = readSecurity(o["security"], owhere + "/security", open); !r) return r;
      }
      op.secured = !open;
      p.operations.push_back(std::move(op));
    }
    doc_.paths.push_back(std::move(p));
    return base::ok();
  }

  const nlohmann::json& root_;
  Document& doc_;
  // Gives write access to the arena slots by component name. It is complete before the first
  // schema is filled, so a name missing here is an unknown component.
  std::map<std::string, Schema*> componentSchemas_;
};

// Parses with exceptions turned off, so bad JSON shows up as a discarded value and is returned as
// an error. When loading fails, the partly filled document is released here and the caller
// receives the error alone.
base::Result<std::shared_ptr<Document>> loadDocument(std::string_view json) {
  nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
  if (root.is_discarded()) return base::fail("the document is not valid JSON");
  auto doc = std::make_shared<Document>();
  Loader loader(root, *doc);
  if (auto r = loader.load(); !r) return std::unexpected(r.error());
  return doc;
}

}  // namespace openapi
