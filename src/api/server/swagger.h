// The API document the agent carries: stored as pieces of Base64 text of the gzip-compressed
// JSON, decoded once when the process starts, and loaded for the request validator and the
// route registration. The server interface, the parameter records and the binders generated
// from the same document are in server.gen.h.
//
// Thread-safe: the decoded document is made once and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/openapi/document/document.h"

namespace tolm::api {

namespace detail {
// The stored pieces (generated from the document source at build time).
std::span<const std::string_view> embeddedDocumentPieces();
}  // namespace detail

// Joins the pieces, decodes Base64 and inflates gzip: the document's JSON, or "error base64
// decoding spec: <why>" or "error decompressing spec: <why>".
base::Result<std::string> decodeSpecFrom(std::span<const std::string_view> pieces);
// decodeSpecFrom on the stored pieces.
base::Result<std::string> decodeSpec();
// Runs decodeSpec once and returns a function that hands back that one result on every call.
std::function<base::Result<std::string>()> decodeSpecCached();

// The loaded document, from the decoding made at process start: the cached decoding error, or
// the loader's error (an external reference fails "path not found: <path>").
base::Result<std::shared_ptr<openapi::Document>> GetSwagger();
// Loads the document from `json` the way GetSwagger does.
base::Result<std::shared_ptr<openapi::Document>> loadSwagger(base::Result<std::string> json);

// GetSwagger for the server start: on failure logs "Error loading swagger spec: %s" and ends the
// process with status 1. The returned document has no servers, so requests are matched by path
// and method alone.
std::shared_ptr<const openapi::Document> swaggerOrExit(base::Result<std::shared_ptr<openapi::Document>> loaded);

}  // namespace tolm::api
