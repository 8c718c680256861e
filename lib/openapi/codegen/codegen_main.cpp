// Generates a typed service client from a compact description of the service's operations and
// schemas (one ".api" file per service), so that every operation is declared once.
//
//   tolm-openapi-codegen <input.api> <output-dir> <include-prefix>
//
// writes <output-dir>/api.h and api.cpp (schemas, parameter and answer records, request builders,
// Client, ClientWithResponses, parsers) and api_testing.h and api_testing.cpp (a table of every
// operation with sample arguments and the request they must produce, for table-driven tests).
//
// The description, one statement a line ("#" starts a comment):
//   namespace <c++ namespace>
//   type <Name> <type>                     a named alias (string, map, ...)
//   schema <Name>                          an object; then its members, in writing order:
//     req|opt|null <json key> <type> [Field]   required / left out when absent / null when absent
//   union <Name> <Member>...               raw JSON holding one of the member schemas
//   decode casefold                        schemas match members by exact name, else ignoring case
//   limit <bytes>[K|M]                     outside an operation: the answer limit of every operation
//   op <Name> <METHOD> <path with %s>      an operation; then:
//     path <name>                          path parameters in order
//     header|query req|opt <name> <type>   parameters, in their declared order
//     body <type> | rawbody                typed JSON body / caller's content type and bytes only
//     answer <status> [<type>]             a declared answer (no type: no schema)
//     default <type>                       any other JSON answer
//     limit <bytes>[K|M]                   this operation's answer limit (K: KiB, M: MiB)
// Every operation has an answer limit, its own or the file's: the client reads at most that many
// bytes of an answer's body, and a longer answer fails the call (http::ErrResponseTooLarge).
// Types: string int32 int64 int bool float32 float64 map, []<type>, or a declared name.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Member {
  std::string presence;  // req, opt, null
  std::string key;
  std::string type;
  std::string field;
};

struct Schema {
  std::string name;
  std::vector<Member> members;
};

struct Param {
  std::string where;  // header, query
  bool required = false;
  std::string name;
  std::string type;
  std::string field;
};

struct Answer {
  int status = 0;
  std::string type;  // empty: no schema
};

struct Op {
  std::string name, method, path;
  std::vector<std::string> pathParams;
  std::vector<Param> params;
  std::string body;  // typed body type, or empty
  bool rawBody = false;
  std::vector<Answer> answers;
  std::string defaultType;
  size_t limit = 0;  // answer bytes at most; 0: the file's limit
  bool hasParams() const { return !params.empty(); }
  bool hasBody() const { return rawBody || !body.empty(); }
};

struct Api {
  std::string ns;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<Schema> schemas;
  std::vector<std::pair<std::string, std::vector<std::string>>> unions;
  std::vector<Op> ops;
  bool caseFold = false;  // "decode casefold"
  size_t limit = 0;       // "limit" outside an operation
};

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "tolm-openapi-codegen: " << msg << "\n";
  std::exit(1);
}

std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// "tolm_class" -> TolmClass, "x-trace-id" -> XTraceId, "mId" -> MId.
std::string fieldName(const std::string& key) {
  std::string out, part;
  for (char c : key + "_") {
    if (c == '_' || c == '-') {
      out += upperFirst(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return out;
}

// "65536", "64K", "16M".
size_t parseSize(const std::string& text, const std::string& where) {
  size_t value = 0, i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) value = value * 10 + (text[i] - '0');
  const std::string unit = text.substr(i);
  if (i == 0 || (unit != "" && unit != "K" && unit != "M")) die(where + ": a limit is bytes, or KiB or MiB with K or M");
  if (unit == "K") value <<= 10;
  if (unit == "M") value <<= 20;
  if (value == 0) die(where + ": a limit of no bytes");
  return value;
}

Api parse(const std::string& file) {
  std::ifstream in(file);
  if (!in) die("cannot read " + file);
  Api api;
  Schema* schema = nullptr;
  Op* op = nullptr;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream ls(line);
    std::vector<std::string> t;
    for (std::string w; ls >> w;) t.push_back(w);
    if (t.empty()) continue;
    auto need = [&](size_t n) {
      if (t.size() < n) die(file + ":" + std::to_string(lineNo) + ": too few words");
    };
    const std::string& k = t[0];
    if (k == "namespace") {
      need(2);
      api.ns = t[1];
    } else if (k == "decode") {
      need(2);
      if (t[1] != "casefold") die(file + ":" + std::to_string(lineNo) + ": unknown decoding " + t[1]);
      api.caseFold = true;
    } else if (k == "type") {
      need(3);
      api.aliases.emplace_back(t[1], t[2]);
      schema = nullptr;
      op = nullptr;
    } else if (k == "schema") {
      need(2);
      api.schemas.push_back(Schema{t[1], {}});
      schema = &api.schemas.back();
      op = nullptr;
    } else if (k == "union") {
      need(3);
      api.unions.emplace_back(t[1], std::vector<std::string>(t.begin() + 2, t.end()));
      schema = nullptr;
      op = nullptr;
    } else if (k == "op") {
      need(4);
      api.ops.push_back(Op{t[1], t[2], t[3], {}, {}, {}, false, {}, {}, 0});
      op = &api.ops.back();
      schema = nullptr;
    } else if (k == "limit") {
      need(2);
      (op ? op->limit : api.limit) = parseSize(t[1], file + ":" + std::to_string(lineNo));
    } else if (k == "req" || k == "opt" || k == "null") {
      need(3);
      if (!schema) die(file + ":" + std::to_string(lineNo) + ": member outside a schema");
      schema->members.push_back(Member{k, t[1], t[2], t.size() > 3 ? t[3] : fieldName(t[1])});
    } else if (!op) {
      die(file + ":" + std::to_string(lineNo) + ": unknown statement " + k);
    } else if (k == "path") {
      need(2);
      op->pathParams.push_back(t[1]);
    } else if (k == "header" || k == "query") {
      need(4);
      op->params.push_back(Param{k, t[1] == "req", t[2], t[3], fieldName(t[2])});
    } else if (k == "body") {
      need(2);
      op->body = t[1];
    } else if (k == "rawbody") {
      op->rawBody = true;
    } else if (k == "answer") {
      need(2);
      op->answers.push_back(Answer{std::stoi(t[1]), t.size() > 2 ? t[2] : ""});
    } else if (k == "default") {
      need(2);
      op->defaultType = t[1];
    } else {
      die(file + ":" + std::to_string(lineNo) + ": unknown statement " + k);
    }
  }
  return api;
}

class Gen {
 public:
  explicit Gen(const Api& api) : api_(api) {
    for (const auto& [n, t] : api.aliases) aliases_[n] = t;
    for (const auto& s : api.schemas) schemas_[s.name] = &s;
    for (const auto& [n, m] : api.unions) unions_.insert(n);
  }

  std::string cppType(const std::string& t) const {
    if (t.starts_with("[]")) return "std::vector<" + cppType(t.substr(2)) + ">";
    if (t == "string") return "std::string";
    if (t == "int32") return "int32_t";
    if (t == "int64" || t == "int") return "int64_t";
    if (t == "bool") return "bool";
    if (t == "float32") return "float";
    if (t == "float64") return "double";
    if (t == "map") return "std::map<std::string, std::string>";
    if (aliases_.count(t) || schemas_.count(t) || unions_.count(t)) return t;
    die("unknown type " + t);
  }

  std::string resolve(const std::string& t) const {
    auto it = aliases_.find(t);
    return it == aliases_.end() ? t : resolve(it->second);
  }

  // The JSON of a default-constructed value of `t`.
  std::string zeroJson(const std::string& t) const {
    std::string r = resolve(t);
    if (r.starts_with("[]")) return "[]";
    if (r == "string") return "\"\"";
    if (r == "int32" || r == "int64" || r == "int" || r == "float32" || r == "float64") return "0";
    if (r == "bool") return "false";
    if (r == "map") return "{}";
    if (unions_.count(r)) return "null";
    const Schema* s = schemas_.at(r);
    std::string out = "{";
    bool first = true;
    for (const auto& m : s->members) {
      if (m.presence == "opt") continue;
      if (!first) out += ",";
      first = false;
      out += "\"" + m.key + "\":" + (m.presence == "null" ? std::string("null") : zeroJson(m.type));
    }
    return out + "}";
  }

  // A JSON text that decodes into `t` without error.
  std::string sampleJson(const std::string& t) const {
    std::string r = resolve(t);
    if (r == "Error") return R"({"code":7,"message":"m"})";
    return zeroJson(r.starts_with("[]") ? r : r);
  }

  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }

  std::string memberType(const Member& m) const {
    return m.presence == "req" ? qualified(m.type) : "std::optional<" + qualified(m.type) + ">";
  }

  std::string paramType(const Param& p) const {
    return p.required ? qualified(p.type) : "std::optional<" + qualified(p.type) + ">";
  }

  // Argument lists of an operation's layers.
  std::string pathArgs(const Op& op, bool withNames = true) const {
    std::string out;
    for (const auto& p : op.pathParams) out += "std::string_view" + (withNames ? " " + p : std::string()) + ", ";
    return out;
  }
  std::string paramsArg(const Op& op) const {
    return op.hasParams() ? "const " + op.name + "Params& params, " : "";
  }
  // Qualified, since an operation may be named like its body's schema (UpdateMutableRecord).
  std::string bodyArg(const Op& op) const { return "const " + qualified(op.body) + "& body, "; }
  std::string qualified(const std::string& t) const {
    std::string c = cppType(t);
    if (c.starts_with("std::") || c == "bool" || c.ends_with("_t") || c == "float" || c == "double") {
      if (t.starts_with("[]")) return "std::vector<" + qualified(t.substr(2)) + ">";
      return c;
    }
    return "::" + api_.ns + "::" + c;
  }
  std::string rawBodyArgs() const { return "std::string_view contentType, std::string body, "; }
  std::string callNames(const Op& op, bool body, bool raw) const {
    std::string out;
    for (const auto& p : op.pathParams) out += p + ", ";
    if (op.hasParams()) out += "params, ";
    if (raw) out += "contentType, std::move(body), ";
    else if (body) out += "body, ";
    return out;
  }

  // Each plain method: (name suffix, typed body?, raw body?)
  struct Variant {
    std::string suffix;
    bool body;
    bool raw;
  };
  std::vector<Variant> variants(const Op& op) const {
    std::vector<Variant> v;
    if (op.hasBody()) v.push_back({"WithBody", false, true});
    if (!op.body.empty()) v.push_back({"", true, false});
    if (!op.hasBody()) v.push_back({"", false, false});
    return v;
  }
  std::string methodArgs(const Op& op, const Variant& v) const {
    std::string a = "const base::Context& ctx, " + pathArgs(op) + paramsArg(op);
    if (v.raw) a += rawBodyArgs();
    else if (v.body) a += bodyArg(op);
    return a;
  }

  std::string header(const std::string& prefix) const {
    std::ostringstream o;
    o << "// Generated by tolm-openapi-codegen from the service description; do not edit.\n"
      << "#pragma once\n\n#include <cstdint>\n#include <map>\n#include <memory>\n#include <optional>\n"
      << "#include <string>\n#include <string_view>\n#include <vector>\n\n"
      << "#include \"lib/base/context.h\"\n#include \"lib/base/error.h\"\n#include \"lib/http/client/client.h\"\n"
      << "#include \"lib/openapi/client/client.h\"\n#include \"lib/openapi/client/json.h\"\n\n"
      << "namespace " << api_.ns << " {\n\n"
      << "using http::HttpRequestDoer;\nusing http::RequestEditorFn;\nusing openapi::ClientOption;\n"
      << "using openapi::WithHTTPClient;\nusing openapi::WithRequestEditorFn;\n"
      << "using RequestEditors = std::vector<http::RequestEditorFn>;\n\n";
    (void)prefix;
    for (const auto& [n, t] : api_.aliases) o << "using " << n << " = " << cppType(t) << ";\n";
    for (const auto& s : api_.schemas) o << "struct " << s.name << ";\n";
    o << "\n";
    for (const auto& [n, members] : api_.unions) {
      o << "// Raw JSON of one of: ";
      for (const auto& m : members) o << m << " ";
      o << "\n// (nothing stored is written as null). Not thread-safe: a plain value.\n";
      o << "class " << n << " {\n public:\n"
        << "  // The stored bytes exactly, or \"null\" when nothing is stored.\n"
        << "  base::Result<std::string> MarshalJSON() const;\n"
        << "  // Stores a copy of `data` in place of what was stored.\n"
        << "  base::Result<void> UnmarshalJSON(std::string_view data);\n"
        << "  const std::optional<std::string>& raw() const { return union_; }\n";
      for (const auto& m : members) {
        o << "  // Decodes the stored bytes into `out` (members that can be read are filled on an error).\n"
          << "  base::Result<void> As" << m << "(" << m << "& out) const;\n"
          << "  base::Result<void> From" << m << "(const " << m << "& v);\n"
          << "  // Merges v's encoding with what is stored; stored members win.\n"
          << "  base::Result<void> Merge" << m << "(const " << m << "& v);\n";
      }
      o << "\n private:\n  std::optional<std::string> union_;\n};\n"
        << "void writeJson(openapi::JsonWriter& w, const " << n << "& v);\n"
        << "void readJson(const openapi::JsonValue& j, " << n
        << "& v, openapi::JsonDecoder& d, std::string_view field);\n\n";
    }
    for (const auto& s : api_.schemas) {
      o << "struct " << s.name << " {\n";
      for (const auto& m : s.members) o << "  " << memberType(m) << " " << m.field << "{};  // \"" << m.key << "\"\n";
      o << "};\n"
        << "void writeJson(openapi::JsonWriter& w, const " << s.name << "& v);\n"
        << "void readJson(const openapi::JsonValue& j, " << s.name
        << "& v, openapi::JsonDecoder& d, std::string_view field);\n\n";
    }
    for (const auto& op : api_.ops) {
      if (op.hasParams()) {
        o << "struct " << op.name << "Params {\n";
        for (const auto& p : op.params) {
          o << "  " << paramType(p) << " " << p.field << "{};  // " << p.where << " \"" << p.name << "\"\n";
        }
        o << "};\n\n";
      }
      o << "struct " << op.name << "Response : openapi::ResponseBase {\n";
      for (const auto& a : op.answers) {
        if (!a.type.empty()) o << "  std::optional<" << cppType(a.type) << "> JSON" << a.status << ";\n";
      }
      if (!op.defaultType.empty()) o << "  std::optional<" << cppType(op.defaultType) << "> JSONDefault;\n";
      o << "};\n\n";
    }
    o << "// Request builders.\n";
    for (const auto& op : api_.ops) {
      if (op.hasBody()) {
        o << "base::Result<http::Request> New" << op.name << "RequestWithBody(std::string_view server, "
          << pathArgs(op) << paramsArg(op) << "std::string_view contentType, std::string body);\n";
      }
      if (!op.body.empty()) {
        o << "base::Result<http::Request> New" << op.name << "Request(std::string_view server, " << pathArgs(op)
          << paramsArg(op) << "const " << qualified(op.body) << "& body);\n";
      }
      if (!op.hasBody()) {
        std::string args = pathArgs(op) + paramsArg(op);
        if (args.size() >= 2) args.resize(args.size() - 2);
        o << "base::Result<http::Request> New" << op.name << "Request(std::string_view server"
          << (args.empty() ? "" : ", ") << args << ");\n";
      }
    }
    o << "\n// The plain operations: each returns the raw answer, whatever its status.\n"
      << "class ClientInterface {\n public:\n  virtual ~ClientInterface() = default;\n";
    for (const auto& op : api_.ops) {
      for (const auto& v : variants(op)) {
        o << "  virtual base::Result<http::Response> " << op.name << v.suffix << "(" << methodArgs(op, v)
          << "const RequestEditors& editors = {}) = 0;\n";
      }
    }
    o << "};\n\n"
      << "// The service's base URL (ending in \"/\"), its sender and its editors; not changed after\n"
      << "// construction, so one client serves concurrent calls.\n"
      << "class Client : public openapi::ClientCore, public ClientInterface {\n public:\n";
    for (const auto& op : api_.ops) {
      for (const auto& v : variants(op)) {
        o << "  base::Result<http::Response> " << op.name << v.suffix << "(" << methodArgs(op, v)
          << "const RequestEditors& editors = {}) override;\n";
      }
    }
    o << "};\n\n"
      << "// Builds a client: the options in order, then \"/\" appended to the server when missing, and\n"
      << "// the default sender when no option set one.\n"
      << "base::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options = {});\n\n"
      << "class ClientWithResponsesInterface {\n public:\n  virtual ~ClientWithResponsesInterface() = default;\n";
    for (const auto& op : api_.ops) {
      for (const auto& v : variants(op)) {
        o << "  virtual base::Result<" << op.name << "Response> " << op.name << v.suffix << "WithResponse("
          << methodArgs(op, v) << "const RequestEditors& editors = {}) = 0;\n";
      }
    }
    o << "};\n\n"
      << "// The typed operations over a plain client; the plain ones are offered unchanged too.\n"
      << "class ClientWithResponses : public ClientWithResponsesInterface {\n public:\n"
      << "  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : client_(std::move(client)) {}\n"
      << "  ClientInterface& client() const { return *client_; }\n";
    for (const auto& op : api_.ops) {
      for (const auto& v : variants(op)) {
        o << "  base::Result<http::Response> " << op.name << v.suffix << "(" << methodArgs(op, v)
          << "const RequestEditors& editors = {}) {\n    return client_->" << op.name << v.suffix << "(ctx, "
          << callNames(op, v.body, v.raw) << "editors);\n  }\n";
        o << "  base::Result<" << op.name << "Response> " << op.name << v.suffix << "WithResponse("
          << methodArgs(op, v) << "const RequestEditors& editors = {}) override;\n";
      }
    }
    o << "\n private:\n  std::shared_ptr<ClientInterface> client_;\n};\n\n"
      << "base::Result<ClientWithResponses> NewClientWithResponses(std::string server,\n"
      << "                                                         const std::vector<ClientOption>& options = {});\n\n"
      << "// Answer parsers: read the body, decode the declared JSON answer that matches.\n";
    for (const auto& op : api_.ops) {
      o << "base::Result<" << op.name << "Response> Parse" << op.name << "Response(http::Response rsp);\n";
    }
    o << "\n}  // namespace " << api_.ns << "\n";
    return o.str();
  }

  std::string source(const std::string& prefix) const {
    std::ostringstream o;
    o << "// Generated by tolm-openapi-codegen from the service description; do not edit.\n"
      << "#include \"" << prefix << "/api.h\"\n\n#include <utility>\n\n"
      << "namespace " << api_.ns << " {\n\n";
    for (const auto& [n, members] : api_.unions) {
      o << "base::Result<std::string> " << n << "::MarshalJSON() const { return union_ ? *union_ : std::string(\"null\"); }\n"
        << "base::Result<void> " << n << "::UnmarshalJSON(std::string_view data) {\n"
        << "  union_ = std::string(data);\n  return base::ok();\n}\n";
      for (const auto& m : members) {
        o << "base::Result<void> " << n << "::As" << m << "(" << m << "& out) const {\n"
          << "  out = " << m << "{};\n"
          << "  auto tree = openapi::parseJson(union_ ? std::string_view(*union_) : std::string_view());\n"
          << "  if (!tree) return std::unexpected(tree.error());\n"
          << "  openapi::JsonDecoder d;\n  readJson(*tree, out, d, \"\");\n"
          << "  if (d.error) return std::unexpected(*d.error);\n  return base::ok();\n}\n"
          << "base::Result<void> " << n << "::From" << m << "(const " << m << "& v) {\n"
          << "  auto b = openapi::encodeJson(v);\n"
          << "  if (!b) {\n    union_.reset();\n    return std::unexpected(b.error());\n  }\n"
          << "  union_ = std::move(*b);\n  return base::ok();\n}\n"
          << "base::Result<void> " << n << "::Merge" << m << "(const " << m << "& v) {\n"
          << "  auto b = openapi::encodeJson(v);\n  if (!b) return std::unexpected(b.error());\n"
          << "  auto merged = openapi::mergeJson(*b, union_ ? std::string_view(*union_) : std::string_view());\n"
          << "  if (!merged) {\n    union_.reset();\n    return std::unexpected(merged.error());\n  }\n"
          << "  union_ = std::move(*merged);\n  return base::ok();\n}\n";
      }
      o << "void writeJson(openapi::JsonWriter& w, const " << n << "& v) {\n"
        << "  if (!v.raw()) return w.null();\n"
        << "  auto c = openapi::compactJsonText(*v.raw());\n"
        << "  if (!c) {\n    w.fail(base::Error::withCause(\"json: error calling MarshalJSON for type " << n
        << ": \" + c.error().text(), c.error()));\n    return w.null();\n  }\n"
        << "  w.raw(*c);\n}\n"
        << "void readJson(const openapi::JsonValue& j, " << n << "& v, openapi::JsonDecoder&, std::string_view) {\n"
        << "  (void)v.UnmarshalJSON(j.raw);\n}\n\n";
    }
    for (const auto& s : api_.schemas) {
      o << "void writeJson(openapi::JsonWriter& w, const " << s.name << "& v) {\n  using openapi::writeJson;\n"
        << "  w.beginObject();\n";
      for (const auto& m : s.members) {
        if (m.presence == "opt") {
          o << "  if (v." << m.field << ") {\n    w.key(" << quote(m.key) << ");\n    writeJson(w, *v." << m.field
            << ");\n  }\n";
        } else {
          o << "  w.key(" << quote(m.key) << ");\n  writeJson(w, v." << m.field << ");\n";
        }
      }
      o << "  w.endObject();\n}\n"
        << "void readJson(const openapi::JsonValue& j, " << s.name
        << "& v, openapi::JsonDecoder& d, std::string_view field) {\n  using openapi::readJson;\n"
        << "  if (j.kind == openapi::JsonValue::Kind::Null) return;\n"
        << "  if (j.kind != openapi::JsonValue::Kind::Object) return d.typeError(j, \"" << s.name
        << "\", field);\n";
      if (api_.caseFold) {
        foldingMemberReads(o, s);
      } else {
        for (const auto& m : s.members) {
          o << "  if (const auto* m = j.find(" << quote(m.key) << ")) readJson(*m, v." << m.field << ", d, \""
            << s.name << "." << m.key << "\");\n";
        }
      }
      o << "}\n\n";
    }
    for (const auto& op : api_.ops) builders(o, op);
    o << "base::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options) {\n"
      << "  Client c;\n  if (auto r = openapi::initClient(c, std::move(server), options); !r) return std::unexpected(r.error());\n"
      << "  return c;\n}\n\n"
      << "base::Result<ClientWithResponses> NewClientWithResponses(std::string server,\n"
      << "                                                         const std::vector<ClientOption>& options) {\n"
      << "  auto c = NewClient(std::move(server), options);\n  if (!c) return std::unexpected(c.error());\n"
      << "  return ClientWithResponses(std::make_shared<Client>(std::move(*c)));\n}\n\n";
    for (const auto& op : api_.ops) {
      for (const auto& v : variants(op)) {
        std::string builder = "New" + op.name + "Request" + (v.raw ? "WithBody" : "");
        o << "base::Result<http::Response> Client::" << op.name << v.suffix << "(" << methodArgs(op, v)
          << "const RequestEditors& editors) {\n  return openapi::send(*this, ctx, " << builder << "(server, "
          << callNames(op, v.body, v.raw);
        o.seekp(-2, std::ios_base::cur);
        o << "), editors);\n}\n";
        o << "base::Result<" << op.name << "Response> ClientWithResponses::" << op.name << v.suffix
          << "WithResponse(" << methodArgs(op, v) << "const RequestEditors& editors) {\n"
          << "  auto rsp = client_->" << op.name << v.suffix << "(ctx, " << callNames(op, v.body, v.raw)
          << "editors);\n  if (!rsp) return std::unexpected(rsp.error());\n"
          << "  return Parse" << op.name << "Response(std::move(*rsp));\n}\n";
      }
      o << "base::Result<" << op.name << "Response> Parse" << op.name << "Response(http::Response rsp) {\n"
        << "  " << op.name << "Response r;\n  r.Body = std::move(rsp.body);\n  rsp.body.clear();\n"
        << "  [[maybe_unused]] bool json = openapi::isJsonAnswer(rsp);\n"
        << "  [[maybe_unused]] int code = rsp.statusCode;\n  r.HTTPResponse = std::move(rsp);\n";
      bool first = true;
      for (const auto& a : op.answers) {
        if (a.type.empty()) continue;
        o << "  " << (first ? "" : "else ") << "if (json && code == " << a.status << ") {\n"
          << "    " << cppType(a.type) << " v{};\n"
          << "    if (auto e = openapi::decodeJson(r.Body, v); !e) return std::unexpected(e.error());\n"
          << "    r.JSON" << a.status << " = std::move(v);\n  }\n";
        first = false;
      }
      if (!op.defaultType.empty()) {
        o << "  " << (first ? "" : "else ") << "if (json) {\n    " << cppType(op.defaultType) << " v{};\n"
          << "    if (auto e = openapi::decodeJson(r.Body, v); !e) return std::unexpected(e.error());\n"
          << "    r.JSONDefault = std::move(v);\n  }\n";
      }
      o << "  return r;\n}\n\n";
    }
    o << "}  // namespace " << api_.ns << "\n";
    return o.str();
  }

  // The member reads of a schema under "decode casefold": every member of the JSON object, in
  // order, goes to the member of the exact name, else to the first whose name matches ignoring
  // case; unknown names are skipped, and a name given twice keeps its last value.
  void foldingMemberReads(std::ostringstream& o, const Schema& s) const {
    if (s.members.empty()) return;
    o << "  static constexpr std::string_view names[] = {";
    for (size_t i = 0; i < s.members.size(); ++i) o << (i ? ", " : "") << quote(s.members[i].key);
    o << "};\n  for (const auto& [key, m] : j.members) {\n    switch (openapi::matchMember(key, names)) {\n";
    for (size_t i = 0; i < s.members.size(); ++i) {
      const auto& m = s.members[i];
      o << "      case " << i << ":\n        readJson(m, v." << m.field << ", d, \"" << s.name << "." << m.key
        << "\");\n        break;\n";
    }
    o << "      default:\n        break;\n    }\n  }\n";
  }

  size_t limitOf(const Op& op) const {
    const size_t limit = op.limit ? op.limit : api_.limit;
    if (limit == 0) die(op.name + ": no answer limit (a \"limit\" of its own or of the file)");
    return limit;
  }

  void builders(std::ostringstream& o, const Op& op) const {
    // The path: the template's "%s" take the styled path parameters in order.
    std::string expr;
    {
      std::string rest = op.path;
      size_t i = 0;
      expr = "std::string()";
      for (;;) {
        size_t at = rest.find("%s");
        expr += " + " + quote(rest.substr(0, at));
        if (at == std::string::npos) break;
        if (i >= op.pathParams.size()) die(op.name + ": more %s than path parameters");
        expr += " + openapi::styleSimplePath(" + op.pathParams[i++] + ")";
        rest = rest.substr(at + 2);
      }
      if (i != op.pathParams.size()) die(op.name + ": fewer %s than path parameters");
    }
    bool hasQuery = false;
    for (const auto& p : op.params) hasQuery |= p.where == "query";
    std::string args = pathArgs(op) + paramsArg(op);
    std::string bodyPart = op.hasBody() ? "std::string_view contentType, std::string body" : "";
    std::string all = args + bodyPart;
    if (!op.hasBody() && all.size() >= 2) all.resize(all.size() - 2);
    std::string name = "New" + op.name + "Request" + (op.hasBody() ? "WithBody" : "");
    o << "base::Result<http::Request> " << name << "(std::string_view server" << (all.empty() ? "" : ", ") << all
      << ") {\n  std::string path = " << expr << ";\n";
    if (hasQuery) {
      o << "  openapi::Query query;\n";
      for (const auto& p : op.params) {
        if (p.where != "query") continue;
        if (p.required) o << "  query.addForm(" << quote(p.name) << ", params." << p.field << ");\n";
        else o << "  if (params." << p.field << ") query.addForm(" << quote(p.name) << ", *params." << p.field << ");\n";
      }
    }
    o << "  auto req = openapi::newRequest(server, " << quote(op.method) << ", path, " << (hasQuery ? "&query" : "nullptr")
      << ", " << (op.hasBody() ? "std::optional<std::string_view>(contentType), std::optional<std::string>(std::move(body))"
                               : "std::nullopt, std::nullopt")
      << ");\n  if (!req) return req;\n"
      << "  req->maxResponseBytes = " << limitOf(op) << ";\n";
    for (const auto& p : op.params) {
      if (p.where != "header") continue;
      if (p.required) {
        o << "  req->header.set(" << quote(p.name) << ", openapi::styleSimpleHeader(params." << p.field << "));\n";
      } else {
        o << "  if (params." << p.field << ") req->header.set(" << quote(p.name)
          << ", openapi::styleSimpleHeader(*params." << p.field << "));\n";
      }
    }
    o << "  return req;\n}\n";
    if (!op.body.empty()) {
      o << "base::Result<http::Request> New" << op.name << "Request(std::string_view server, " << args << "const "
        << qualified(op.body) << "& body) {\n  auto buf = openapi::encodeJson(body);\n"
        << "  if (!buf) return std::unexpected(buf.error());\n  return New" << op.name
        << "RequestWithBody(server, " << callNames(op, false, false) << "\"application/json\", std::move(*buf));\n}\n";
    }
    o << "\n";
  }

  // ---- the operation table for tests ----

  std::string sampleParamValue(const Param& p, int i) const {
    std::string r = resolve(p.type);
    if (r == "bool") return "true";
    if (r == "int32" || r == "int64" || r == "int") return std::to_string(7 + i);
    if (p.name == "x-trace-id" || p.name == "X-Trace-Id") return "trace-" + std::to_string(i);
    return p.where == "query" ? "q v&" + std::to_string(i) : "h v/" + std::to_string(i);
  }
  static std::string paramLiteral(const std::string& type, const std::string& v) {
    if (type == "bool") return v;
    if (type == "int32" || type == "int64" || type == "int") return v;
    return quote(v);
  }
  static std::string queryEscape(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
      else if (c == ' ') out.push_back('+');
      else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  }
  static std::string canonical(const std::string& name) {
    std::string out = name;
    bool up = true;
    for (char& c : out) {
      c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
             : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      up = c == '-';
    }
    return out;
  }

  std::string testingHeader() const {
    std::ostringstream o;
    o << "// Generated by tolm-openapi-codegen: every operation with sample arguments and the request\n"
      << "// they must give, for table-driven tests against a fake service.\n#pragma once\n\n"
      << "#include <functional>\n#include <optional>\n#include <string>\n#include <utility>\n#include <vector>\n\n"
      << "#include \"lib/base/context.h\"\n#include \"lib/base/error.h\"\n\n"
      << "namespace " << api_.ns << " {\nclass ClientWithResponses;\n}\n\n"
      << "namespace " << api_.ns << "::testing {\n\n"
      << "// What a call of the typed method gave: its status code and the typed member that was set\n"
      << "// (the status, -1 for JSONDefault, 0 for none, -2 for more than one).\n"
      << "struct CallResult {\n  int statusCode = 0;\n  int member = 0;\n  std::string body;\n};\n\n"
      << "struct OperationCase {\n  std::string name;\n  std::string method;\n"
      << "  std::string path;                  // escaped, relative to the base URL's path\n"
      << "  std::string fullQuery, emptyQuery; // encoded query with every parameter set / none set\n"
      << "  std::vector<std::pair<std::string, std::string>> fullHeaders, emptyHeaders;  // canonical\n"
      << "  std::vector<std::string> optionalHeaders;  // canonical names not sent when absent\n"
      << "  std::optional<std::string> body;   // the JSON a default-constructed body is sent as\n"
      << "  std::vector<std::pair<int, std::string>> answers;  // declared JSON answers with a body that decodes\n"
      << "  std::vector<int> untypedAnswers;   // declared answers without a schema\n"
      << "  bool hasDefault = false;\n  bool rawBody = false;\n"
      << "  size_t maxResponseBytes = 0;      // the longest answer body the call reads\n"
      << "  std::function<base::Result<CallResult>(ClientWithResponses&, const base::Context&)> callFull, callEmpty;\n"
      << "  // The WithBody form with content type \"application/json\" and the text given.\n"
      << "  std::function<base::Result<CallResult>(ClientWithResponses&, const base::Context&, std::string)> callWithBody;\n"
      << "};\n\nconst std::vector<OperationCase>& operationCases();\n\n}  // namespace " << api_.ns << "::testing\n";
    return o.str();
  }

  std::string testingSource(const std::string& prefix) const {
    std::ostringstream o;
    o << "// Generated by tolm-openapi-codegen; do not edit.\n#include \"" << prefix << "/api_testing.h\"\n\n"
      << "#include \"" << prefix << "/api.h\"\n\nnamespace " << api_.ns << "::testing {\nnamespace {\n\n";
    for (const auto& op : api_.ops) {
      o << "template <typename R>\nCallResult result" << op.name << "(const R& r) {\n"
        << "  CallResult c{r.StatusCode(), 0, r.Body};\n  int n = 0;\n";
      for (const auto& a : op.answers) {
        if (!a.type.empty()) o << "  if (r.JSON" << a.status << ") { c.member = " << a.status << "; ++n; }\n";
      }
      if (!op.defaultType.empty()) o << "  if (r.JSONDefault) { c.member = -1; ++n; }\n";
      o << "  if (n > 1) c.member = -2;\n  return c;\n}\n\n";
    }
    o << "}  // namespace\n\nconst std::vector<OperationCase>& operationCases() {\n"
      << "  static const std::vector<OperationCase> cases = [] {\n    std::vector<OperationCase> v;\n";
    for (const auto& op : api_.ops) {
      o << "    {\n      OperationCase c;\n      c.name = " << quote(op.name) << ";\n      c.method = "
        << quote(op.method) << ";\n";
      // Path with sample path parameters.
      std::string path = op.path, pathArgs;
      for (size_t i = 0; i < op.pathParams.size(); ++i) {
        std::string sample = "p" + std::to_string(i) + " a/b";
        std::string escaped = "p" + std::to_string(i) + "%20a%2Fb";
        path.replace(path.find("%s"), 2, escaped);
        pathArgs += quote(sample) + ", ";
      }
      o << "      c.path = " << quote(path) << ";\n";
      std::vector<std::pair<std::string, std::string>> fullQuery, emptyQuery;
      std::string fullInit, emptyInit;
      int i = 0;
      for (const auto& p : op.params) {
        std::string value = sampleParamValue(p, i++);
        fullInit += "      full." + p.field + " = " + paramLiteral(resolve(p.type), value) + ";\n";
        if (p.where == "query") {
          fullQuery.emplace_back(p.name, value);
          if (p.required) emptyQuery.emplace_back(p.name, resolve(p.type) == "bool" ? "false" : resolve(p.type) == "string" ? "" : "0");
        } else {
          o << "      c.fullHeaders.emplace_back(" << quote(canonical(p.name)) << ", " << quote(value) << ");\n";
          if (p.required) {
            std::string zero = resolve(p.type) == "bool" ? "false" : resolve(p.type) == "string" ? "" : "0";
            o << "      c.emptyHeaders.emplace_back(" << quote(canonical(p.name)) << ", " << quote(zero) << ");\n";
          } else {
            o << "      c.optionalHeaders.push_back(" << quote(canonical(p.name)) << ");\n";
          }
        }
      }
      auto encode = [&](std::vector<std::pair<std::string, std::string>> q) {
        std::stable_sort(q.begin(), q.end(), [](auto& a, auto& b) { return a.first < b.first; });
        std::string s;
        for (auto& [n, val] : q) s += (s.empty() ? "" : "&") + queryEscape(n) + "=" + queryEscape(val);
        return s;
      };
      o << "      c.fullQuery = " << quote(encode(fullQuery)) << ";\n      c.emptyQuery = " << quote(encode(emptyQuery))
        << ";\n";
      if (!op.body.empty()) {
        std::string r = resolve(op.body);
        std::string bodyJson = r.starts_with("[]") ? "[" + zeroJson(r.substr(2)) + "]" : zeroJson(r);
        o << "      c.body = " << quote(bodyJson) << ";\n";
      }
      for (const auto& a : op.answers) {
        if (a.type.empty()) o << "      c.untypedAnswers.push_back(" << a.status << ");\n";
        else o << "      c.answers.emplace_back(" << a.status << ", " << quote(sampleJson(a.type)) << ");\n";
      }
      o << "      c.hasDefault = " << (op.defaultType.empty() ? "false" : "true") << ";\n";
      o << "      c.rawBody = " << (op.rawBody ? "true" : "false") << ";\n";
      o << "      c.maxResponseBytes = " << limitOf(op) << ";\n";
      std::string bodyValue;
      if (!op.body.empty()) {
        std::string r = resolve(op.body);
        bodyValue = r.starts_with("[]") ? cppType(op.body) + "(1)" : cppType(op.body) + "{}";
      }
      auto callExpr = [&](const std::string& paramsName, bool raw) {
        std::string args = "ctx, " + pathArgs;
        if (op.hasParams()) args += paramsName + ", ";
        std::string fn = op.name;
        if (raw) {
          fn += "WithBody";
          args += "\"application/json\", std::move(text), ";
        } else if (!op.body.empty()) {
          args += bodyValue + ", ";
        } else if (op.rawBody) {
          fn += "WithBody";
          args += "\"application/octet-stream\", std::string(\"raw-bytes\"), ";
        }
        args.resize(args.size() - 2);
        return "client." + fn + "WithResponse(" + args + ")";
      };
      for (const auto& [which, init] : {std::pair<std::string, std::string>{"callFull", fullInit},
                                        std::pair<std::string, std::string>{"callEmpty", ""}}) {
        o << "      c." << which << " = [](ClientWithResponses& client, const base::Context& ctx) -> base::Result<CallResult> {\n";
        if (op.hasParams()) o << "        " << op.name << "Params full;\n" << (init.empty() ? "" : init);
        std::string call = callExpr("full", false);
        o << "        auto r = " << call << ";\n        if (!r) return std::unexpected(r.error());\n"
          << "        return result" << op.name << "(*r);\n      };\n";
      }
      if (op.hasBody()) {
        o << "      c.callWithBody = [](ClientWithResponses& client, const base::Context& ctx, std::string text) -> base::Result<CallResult> {\n";
        if (op.hasParams()) o << "        " << op.name << "Params full;\n";
        o << "        auto r = " << callExpr("full", true) << ";\n        if (!r) return std::unexpected(r.error());\n"
          << "        return result" << op.name << "(*r);\n      };\n";
      }
      o << "      v.push_back(std::move(c));\n    }\n";
    }
    o << "    return v;\n  }();\n  return cases;\n}\n\n}  // namespace " << api_.ns << "::testing\n";
    return o.str();
  }

 private:
  const Api& api_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, const Schema*> schemas_;
  std::set<std::string> unions_;
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: tolm-openapi-codegen <input.api> <output-dir> <include-prefix>");
  Api api = parse(argv[1]);
  if (api.ns.empty()) die("no namespace");
  Gen gen(api);
  std::string dir = argv[2], prefix = argv[3];
  writeFile(dir + "/api.h", gen.header(prefix));
  writeFile(dir + "/api.cpp", gen.source(prefix));
  writeFile(dir + "/api_testing.h", gen.testingHeader());
  writeFile(dir + "/api_testing.cpp", gen.testingSource(prefix));
  return 0;
}
