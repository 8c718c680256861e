// The emitters of tolm-openapi-codegen: from a parsed description, the client's header and source
// (schemas, parameter and answer records, request builders, Client, ClientWithResponses, parsers:
// client_header.cpp, client_source.cpp) and the operation table for table-driven tests
// (operation_table.cpp). Each returns the whole text of one file; the C++ type helpers below are
// shared by all of them. A type the description never declared ends the program (`die`).
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/openapi/codegen/api_model.h"

namespace codegen {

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

  // ---- the client (client_header.cpp, client_source.cpp) ----

  std::string header(const std::string& prefix) const;
  std::string source(const std::string& prefix) const;

  // The member reads of a schema: every member of the JSON object, in order, goes to the member
  // of the exact name (under "decode casefold", else to the first whose name matches ignoring
  // case); unknown names are skipped, and a name given twice is read twice, the last one winning.
  void memberReads(std::ostringstream& o, const Schema& s) const;
  // The entries an answer of `op` may carry: its own bound, else the file's.
  size_t entriesOf(const Op& op) const;
  // The answer limit of `op`: its own, else the file's.
  size_t limitOf(const Op& op) const;
  void builders(std::ostringstream& o, const Op& op) const;

  // ---- the operation table for tests (operation_table.cpp) ----

  std::string sampleParamValue(const Param& p, int i) const;
  static std::string paramLiteral(const std::string& type, const std::string& v);
  static std::string queryEscape(const std::string& s);
  static std::string canonical(const std::string& name);
  std::string testingHeader() const;
  std::string testingSource(const std::string& prefix) const;

 private:
  const Api& api_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, const Schema*> schemas_;
  std::set<std::string> unions_;
};

}  // namespace codegen
