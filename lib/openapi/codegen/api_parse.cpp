#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "lib/openapi/codegen/api_model.h"

// The reading of a service description, one statement a line.
namespace codegen {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "tolm-openapi-codegen: " << msg << "\n";
  std::exit(1);
}

namespace {

std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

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

// "1000": a count of at least one.
size_t parseCount(const std::string& text, const std::string& where) {
  size_t value = 0, i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) value = value * 10 + (text[i] - '0');
  if (i == 0 || i != text.size() || value == 0) die(where + ": an entry bound is a count of at least one");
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
      api.ops.push_back(Op{t[1], t[2], t[3], {}, {}, {}, false, {}, {}, 0, 0});
      op = &api.ops.back();
      schema = nullptr;
    } else if (k == "limit") {
      need(2);
      (op ? op->limit : api.limit) = parseSize(t[1], file + ":" + std::to_string(lineNo));
    } else if (k == "entries") {
      need(2);
      (op ? op->entries : api.entries) = parseCount(t[1], file + ":" + std::to_string(lineNo));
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

}  // namespace codegen
