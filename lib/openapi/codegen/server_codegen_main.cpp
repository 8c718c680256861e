// Server side of the OpenAPI generator: embeds a document and generates a server from it, so that
// the route set, the parameter records and the binders all follow the one document.
//
//   tolm-openapi-server-codegen embed <document.yaml|json> <output-dir> <namespace>
//     writes <output-dir>/document.json (compact JSON, object keys in ascending order, top-level
//     "x-" members dropped: they only hold the source's shared pieces) and document.gen.cpp, which
//     defines `<namespace>::detail::embeddedDocumentPieces()`: the JSON compressed with gzip,
//     encoded in standard Base64 and cut into pieces of 80 characters.
//   tolm-openapi-server-codegen server <document.json> <output-dir> <namespace> <include-prefix>
//     writes server.gen.h and server.gen.cpp: ServerInterface (one operation per route), the
//     parameter records (<OperationId>Params: query parameters, then headers, in document order),
//     ServerInterfaceWrapper (one binder per operation), ServerInterfaceDefaults (every operation
//     answered by one fallback), the operation table and RegisterHandlersWithBaseURL.
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lib/openapi/document/document.h"

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "tolm-openapi-server-codegen: " << msg << "\n";
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot write " + path);
  out << text;
}

// ---- embed ----

// A YAML node as JSON: plain scalars that read as integers, numbers, booleans or null keep
// that type; quoted scalars and every other plain scalar are texts.
nlohmann::json toJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: return nullptr;
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(toJson(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = toJson(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string text = node.Scalar();
      if (node.Tag() == "!") return text;  // quoted
      if (text == "true") return true;
      if (text == "false") return false;
      if (text == "null" || text == "~") return nullptr;
      if (!text.empty()) {
        bool integer = true, number = true;
        size_t i = (text[0] == '-') ? 1 : 0;
        if (i == text.size()) integer = number = false;
        bool dot = false;
        for (; i < text.size(); ++i) {
          if (std::isdigit(static_cast<unsigned char>(text[i]))) continue;
          integer = false;
          if (text[i] == '.' && !dot) {
            dot = true;
            continue;
          }
          number = false;
          break;
        }
        if (integer) return nlohmann::json::parse(text);
        if (number && text.back() != '.') return std::stod(text);
      }
      return text;
    }
    case YAML::NodeType::Undefined: break;
  }
  return nullptr;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2 failed");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string base64(const std::string& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == data.size()) {
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

void embed(const std::string& input, const std::string& outDir, const std::string& ns) {
  nlohmann::json doc;
  if (input.ends_with(".json")) {
    doc = nlohmann::json::parse(readFile(input));
  } else {
    try {
      doc = toJson(YAML::LoadFile(input));
    } catch (const std::exception& e) {
      die(input + ": " + e.what());
    }
  }
  if (!doc.is_object()) die(input + ": the document is not an object");
  for (auto it = doc.begin(); it != doc.end();) {
    if (it.key().starts_with("x-")) it = doc.erase(it);
    else ++it;
  }
  const std::string json = doc.dump();  // compact; nlohmann::json keeps object keys sorted
  if (auto loaded = openapi::loadDocument(json); !loaded) die(input + ": " + loaded.error().text());
  writeFile(outDir + "/document.json", json);
  const std::string encoded = base64(gzip(json));
  std::string cpp = "// Generated by tolm-openapi-server-codegen from " + input.substr(input.find_last_of('/') + 1) +
                    "; do not edit.\n#include <span>\n#include <string_view>\n\nnamespace " + ns +
                    "::detail {\n\nstd::span<const std::string_view> embeddedDocumentPieces() {\n"
                    "  static constexpr std::string_view kPieces[] = {\n";
  for (size_t i = 0; i < encoded.size(); i += 80) cpp += "      \"" + encoded.substr(i, 80) + "\",\n";
  cpp += "  };\n  return kPieces;\n}\n\n}  // namespace " + ns + "::detail\n";
  writeFile(outDir + "/document.gen.cpp", cpp);
}

// ---- server ----

std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// "X-Tolm-User-ID" -> XTolmUserID, "metadata_only" -> MetadataOnly, "json-original" -> JsonOriginal.
std::string fieldName(const std::string& name) {
  std::string out, part;
  for (char c : name + "_") {
    if (c == '_' || c == '-' || c == ' ') {
      out += upperFirst(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return out;
}

std::string cppString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct Param {
  const openapi::Parameter* p;
  std::string field;
  std::string type;      // C++ type of the value
  std::string enumType;  // alias name for an enumerated text, or ""
  std::string kind;      // string, int64, bool
};

struct Op {
  const openapi::Operation* op;
  std::string pattern;  // with ":name" segments
  std::vector<std::string> pathParams;  // in path order
  std::vector<Param> params;            // query, then header
  std::string paramsType;               // "" when none
};

std::vector<Op> collect(const openapi::Document& doc) {
  std::vector<Op> ops;
  std::vector<const openapi::PathItem*> paths;
  for (const auto& p : doc.paths) paths.push_back(&p);
  std::sort(paths.begin(), paths.end(), [](auto* a, auto* b) { return a->path < b->path; });
  for (const auto* item : paths) {
    std::vector<const openapi::Operation*> byMethod;
    for (const auto& o : item->operations) byMethod.push_back(&o);
    std::sort(byMethod.begin(), byMethod.end(), [](auto* a, auto* b) { return a->method < b->method; });
    for (const auto* o : byMethod) {
      if (o->operationId.empty()) die(o->method + " " + o->path + " has no operationId");
      Op op{o, "", {}, {}, ""};
      for (const auto& seg : item->segments) {
        op.pattern += "/";
        if (seg.starts_with('{')) {
          const std::string name = seg.substr(1, seg.size() - 2);
          op.pattern += ":" + name;
          op.pathParams.push_back(name);
        } else {
          op.pattern += seg;
        }
      }
      for (auto where : {openapi::ParameterLocation::Query, openapi::ParameterLocation::Header}) {
        for (const auto& p : o->parameters) {
          if (p.in != where) continue;
          Param param{&p, fieldName(p.name), "", "", ""};
          const openapi::Schema& s = p.schema->resolved();
          if (s.type == openapi::Schema::Type::Integer) {
            param.kind = "int64";
            param.type = "int64_t";
          } else if (s.type == openapi::Schema::Type::Boolean) {
            param.kind = "bool";
            param.type = "bool";
          } else if (s.type == openapi::Schema::Type::String) {
            param.kind = "string";
            param.type = "std::string";
            if (!s.enumValues.empty()) {
              param.enumType = o->operationId + "Params" + param.field;
              param.type = param.enumType;
            }
          } else {
            die("parameter " + p.name + " of " + o->operationId + ": only texts, integers and booleans are bound");
          }
          op.params.push_back(std::move(param));
        }
      }
      if (!op.params.empty()) op.paramsType = o->operationId + "Params";
      ops.push_back(std::move(op));
    }
  }
  return ops;
}

std::string signature(const Op& op, bool named) {
  std::string s = "openapi::server::RouteContext&" + std::string(named ? " ctx" : "");
  for (const auto& p : op.pathParams) s += ", const std::string&" + (named ? " " + p : std::string());
  if (!op.paramsType.empty()) s += ", const " + op.paramsType + "&" + (named ? " params" : std::string());
  return s;
}

void server(const std::string& input, const std::string& outDir, const std::string& ns, const std::string& prefix) {
  auto loaded = openapi::loadDocument(readFile(input));
  if (!loaded) die(input + ": " + loaded.error().text());
  const std::vector<Op> ops = collect(**loaded);

  std::ostringstream h;
  h << "// Generated by tolm-openapi-server-codegen from the API document; do not edit.\n"
       "#pragma once\n\n#include <cstdint>\n#include <memory>\n#include <optional>\n#include <span>\n"
       "#include <string>\n#include <string_view>\n\n#include \"lib/openapi/server/server.h\"\n\n"
       "namespace " << ns << " {\n\n";
  h << "// ---- Enumerated parameter types ----\n\n";
  for (const auto& op : ops) {
    for (const auto& p : op.params) {
      if (p.enumType.empty()) continue;
      h << "using " << p.enumType << " = std::string;\n";
      for (const auto& v : p.p->schema->resolved().enumValues) {
        const std::string value = v.get<std::string>();
        h << "inline constexpr std::string_view " << p.enumType << fieldName(value) << " = " << cppString(value) << ";\n";
      }
      h << "\n";
    }
  }
  h << "// ---- Parameter records: query parameters, then headers, in document order ----\n\n";
  for (const auto& op : ops) {
    if (op.paramsType.empty()) continue;
    h << "struct " << op.paramsType << " {\n";
    for (const auto& p : op.params) {
      const std::string t = p.p->required ? p.type : "std::optional<" + p.type + ">";
      h << "  " << t << " " << p.field << ";  // " << openapi::locationName(p.p->in) << " \"" << p.p->name << "\""
        << (p.p->required ? ", required" : "") << "\n";
    }
    h << "};\n\n";
  }
  h << "// Every route of the API. An operation either writes its answer and returns nothing, or\n"
       "// returns the refusal that the router answers.\n"
       "class ServerInterface {\n public:\n  virtual ~ServerInterface() = default;\n";
  for (const auto& op : ops) {
    h << "  // " << op.op->method << " " << op.op->path << "\n";
    h << "  virtual openapi::server::HandlerResult " << op.op->operationId << "(" << signature(op, true) << ") = 0;\n";
  }
  h << "};\n\n";
  h << "// Answers every operation through `fallback`; implementations override what they serve.\n"
       "class ServerInterfaceDefaults : public ServerInterface {\n public:\n"
       "  virtual openapi::server::HandlerResult fallback(openapi::server::RouteContext& ctx, std::string_view operationId) = 0;\n";
  for (const auto& op : ops) {
    h << "  openapi::server::HandlerResult " << op.op->operationId << "(" << signature(op, false)
      << ") override;\n";
  }
  h << "};\n\n";
  h << "// The binders: each reads its operation's parameters from the request and calls the operation.\n"
       "class ServerInterfaceWrapper {\n public:\n  std::shared_ptr<ServerInterface> Handler;\n";
  for (const auto& op : ops) {
    h << "  openapi::server::HandlerResult " << op.op->operationId << "(openapi::server::RouteContext& ctx);\n";
  }
  h << "};\n\n";
  h << "struct OperationEntry {\n  std::string_view method;\n  std::string_view pattern;  // \":name\" segments\n"
       "  std::string_view operationId;\n  bool secured;  // the document asks for a security scheme\n};\n"
       "// Every operation of the document, in registration order.\n"
       "std::span<const OperationEntry> Operations();\n\n"
       "// Registers every operation on `router` under `baseURL` followed by its path, in Operations() order.\n"
       "void RegisterHandlersWithBaseURL(openapi::server::RouteRegistrar& router, std::shared_ptr<ServerInterface> server,\n"
       "                                 std::string_view baseURL);\n"
       "void RegisterHandlers(openapi::server::RouteRegistrar& router, std::shared_ptr<ServerInterface> server);\n\n"
       "}  // namespace " << ns << "\n";

  std::ostringstream c;
  c << "// Generated by tolm-openapi-server-codegen from the API document; do not edit.\n"
       "#include \"" << prefix << "/server.gen.h\"\n\n#include <utility>\n\nnamespace " << ns << " {\n\n"
       "using openapi::server::HandlerResult;\nusing openapi::server::RouteContext;\n"
       "using openapi::server::httpError;\n\n";
  for (const auto& op : ops) {
    const std::string& id = op.op->operationId;
    std::string unnamed = signature(op, false);
    unnamed.replace(0, std::string("openapi::server::RouteContext&").size(), "RouteContext& ctx");
    c << "HandlerResult ServerInterfaceDefaults::" << id << "(" << unnamed << ") {\n  return fallback(ctx, " << cppString(id) << ");\n}\n\n";
  }
  for (const auto& op : ops) {
    const std::string& id = op.op->operationId;
    c << "HandlerResult ServerInterfaceWrapper::" << id << "(RouteContext& ctx) {\n";
    for (const auto& name : op.pathParams) {
      c << "  std::string " << name << ";\n  {\n    auto bound = openapi::server::bindPathParameter(ctx, "
        << cppString(name) << ");\n    if (!bound) return std::unexpected(httpError(400, "
        << cppString("Invalid format for parameter " + name + ": ") << " + bound.error()));\n    " << name
        << " = std::move(*bound);\n  }\n";
    }
    if (!op.paramsType.empty()) c << "  " << op.paramsType << " params;\n";
    for (const auto& p : op.params) {
      const std::string prefixText = cppString("Invalid format for parameter " + p.p->name + ": ");
      const std::string target = "params." + p.field;
      c << "  {\n";
      if (p.p->in == openapi::ParameterLocation::Query) {
        c << "    auto bound = openapi::server::bindQueryValue(ctx, " << cppString(p.p->name) << ", "
          << (p.p->required ? "true" : "false") << ");\n"
          << "    if (!bound) return std::unexpected(httpError(400, " << prefixText << " + bound.error()));\n"
          << "    if (*bound) {\n";
        if (p.kind == "string") {
          c << "      " << target << " = std::move(**bound);\n";
        } else {
          c << "      auto converted = openapi::server::" << (p.kind == "bool" ? "convertBool" : "convertInt64")
            << "(**bound);\n      if (!converted) return std::unexpected(httpError(400, " << prefixText
            << " + converted.error()));\n      " << target << " = *converted;\n";
        }
        c << "    }\n";
      } else {
        c << "    auto bound = openapi::server::bindHeaderValue(ctx, " << cppString(p.p->name) << ", "
          << (p.p->required ? "true" : "false") << ");\n"
          << "    if (!bound) return std::unexpected(bound.error());\n"
          << "    if (*bound) " << target << " = std::move(**bound);\n";
      }
      c << "  }\n";
    }
    c << "  return Handler->" << id << "(ctx";
    for (const auto& name : op.pathParams) c << ", " << name;
    if (!op.paramsType.empty()) c << ", params";
    c << ");\n}\n\n";
  }
  c << "std::span<const OperationEntry> Operations() {\n  static constexpr OperationEntry kOperations[] = {\n";
  for (const auto& op : ops) {
    c << "      {" << cppString(op.op->method) << ", " << cppString(op.pattern) << ", " << cppString(op.op->operationId)
      << ", " << (op.op->secured ? "true" : "false") << "},\n";
  }
  c << "  };\n  return kOperations;\n}\n\n";
  c << "void RegisterHandlersWithBaseURL(openapi::server::RouteRegistrar& router, std::shared_ptr<ServerInterface> server,\n"
       "                                 std::string_view baseURL) {\n"
       "  auto wrapper = std::make_shared<ServerInterfaceWrapper>();\n  wrapper->Handler = std::move(server);\n"
       "  const std::string base(baseURL);\n";
  for (const auto& op : ops) {
    c << "  router." << op.op->method << "(base + " << cppString(op.pattern)
      << ", [wrapper](RouteContext& ctx) { return wrapper->" << op.op->operationId << "(ctx); });\n";
  }
  c << "}\n\nvoid RegisterHandlers(openapi::server::RouteRegistrar& router, std::shared_ptr<ServerInterface> server) {\n"
       "  RegisterHandlersWithBaseURL(router, std::move(server), \"\");\n}\n\n}  // namespace " << ns << "\n";

  writeFile(outDir + "/server.gen.h", h.str());
  writeFile(outDir + "/server.gen.cpp", c.str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "embed") {
    embed(args[1], args[2], args[3]);
  } else if (args.size() == 5 && args[0] == "server") {
    server(args[1], args[2], args[3], args[4]);
  } else {
    die("usage: embed <document> <output-dir> <namespace> | server <document.json> <output-dir> <namespace> <include-prefix>");
  }
  return 0;
}
