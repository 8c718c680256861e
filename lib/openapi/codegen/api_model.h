// The model of a service description (".api" file) for tolm-openapi-codegen: its schemas, named
// types, unions and operations as the file declares them, in their order, and its reading.
// `parse` ends the program with a message naming the file and line of the first error; so does
// `die`, for the emitters' errors.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace codegen {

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
  size_t limit = 0;    // answer bytes at most; 0: the file's limit
  size_t entries = 0;  // answer entries (array items, map members) at most; 0: the file's bound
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
  size_t entries = 0;     // "entries" outside an operation
};

// Prints `msg` and ends the program with status 1.
[[noreturn]] void die(const std::string& msg);

// "tolm_class" -> TolmClass, "x-trace-id" -> XTraceId, "mId" -> MId.
std::string fieldName(const std::string& key);

// The description in `file`.
Api parse(const std::string& file);

}  // namespace codegen
