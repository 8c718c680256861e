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
//   entries <count>                        outside an operation: the entry bound of every operation
//   op <Name> <METHOD> <path with %s>      an operation; then:
//     path <name>                          path parameters in order
//     header|query req|opt <name> <type>   parameters, in their declared order
//     body <type> | rawbody                typed JSON body / caller's content type and bytes only
//     answer <status> [<type>]             a declared answer (no type: no schema)
//     default <type>                       any other JSON answer
//     limit <bytes>[K|M]                   this operation's answer limit (K: KiB, M: MiB)
//     entries <count>                      this operation's entry bound
// Every operation has an answer limit, its own or the file's: the client reads at most that many
// bytes of an answer's body, and a longer answer fails the call (http::ErrResponseTooLarge). It
// also has an entry bound: an answer is decoded as it is read, straight into the typed records,
// and one that carries more entries (array items and map members, at any depth) fails the call.
// Types: string int32 int64 int bool float32 float64 map, []<type>, or a declared name.
#include <fstream>
#include <string>

#include "lib/openapi/codegen/api_model.h"
#include "lib/openapi/codegen/client_generator.h"

namespace {

using codegen::die;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: tolm-openapi-codegen <input.api> <output-dir> <include-prefix>");
  codegen::Api api = codegen::parse(argv[1]);
  if (api.ns.empty()) die("no namespace");
  codegen::Gen gen(api);
  std::string dir = argv[2], prefix = argv[3];
  writeFile(dir + "/api.h", gen.header(prefix));
  writeFile(dir + "/api.cpp", gen.source(prefix));
  writeFile(dir + "/api_testing.h", gen.testingHeader());
  writeFile(dir + "/api_testing.cpp", gen.testingSource(prefix));
  return 0;
}
