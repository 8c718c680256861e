/*
 * Turns the embedded text pieces into a loaded API document in three steps: base64Decode, gunzip,
 * then openapi::loadDocument. Each step returns a Result, and a failure in the first two gets a
 * prefix that names the step. cachedDecoding keeps the outcome of those two, success or error, so
 * GetSwagger repeats only the loading. swaggerOrExit comes last and turns a failed load into the
 * end of the process.
 */
#include "src/api/server/swagger.h"

#include <zlib.h>

#include <cstdlib>
#include <iostream>

#include "lib/base/log.h"

namespace tolm::api {
namespace {

base::Logger& log() { return base::logger("agent:api"); }

// Four characters give 24 bits in n, hence three bytes, less one for each '='. "TWE=" has the
// values 19, 22, 4 and 0, so n is 0x4D6100 and with pad 1 the output is "Ma". Empty text gives
// empty output.
base::Result<std::string> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  if (text.size() % 4 != 0) {
    return base::fail("illegal base64 data at input byte " + std::to_string(text.size() / 4 * 4));
  }
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' is accepted only in the last group, as its fourth character, or as its third when the
      // fourth is '=' too.
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = value(c);
      if (v[j] < 0 || pad > 0) return base::fail("illegal base64 data at input byte " + std::to_string(i + j));
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

base::Result<std::string> gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and check the gzip
  // trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::fail("cannot start the decompressor");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of the stream" : "invalid stream");
      inflateEnd(&z);
      return base::fail(why);
    }
    out.append(buffer, sizeof buffer - z.avail_out);
    // Input used up with output room to spare means the data was cut short. With a full buffer
    // zlib may still hold output, so the loop goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return base::fail("unexpected end of the stream");
    }
  }
  inflateEnd(&z);
  return out;
}

// The decoding made when the process starts, kept for its whole life.
const std::function<base::Result<std::string>()>& cachedDecoding() {
  static const std::function<base::Result<std::string>()> cached = decodeSpecCached();
  return cached;
}
// The initialiser calls cachedDecoding for its side effect, so the work is done at startup and not
// in the first GetSwagger.
[[maybe_unused]] const bool kDecodedAtStart = (cachedDecoding(), true);

}  // namespace

base::Result<std::string> decodeSpecFrom(std::span<const std::string_view> pieces) {
  std::string joined;
  for (std::string_view p : pieces) joined.append(p);
  auto compressed = base64Decode(joined);
  if (!compressed) return base::fail("error base64 decoding spec: " + compressed.error().text());
  auto json = gunzip(*compressed);
  if (!json) return base::fail("error decompressing spec: " + json.error().text());
  return json;
}

base::Result<std::string> decodeSpec() { return decodeSpecFrom(detail::embeddedDocumentPieces()); }

std::function<base::Result<std::string>()> decodeSpecCached() {
  // Shared, so copies of the returned function hold one result; each call hands out a copy of it.
  auto result = std::make_shared<const base::Result<std::string>>(decodeSpec());
  return [result] { return *result; };
}

base::Result<std::shared_ptr<openapi::Document>> loadSwagger(base::Result<std::string> json) {
  if (!json) return std::unexpected(json.error());
  return openapi::loadDocument(*json);
}

base::Result<std::shared_ptr<openapi::Document>> GetSwagger() { return loadSwagger(cachedDecoding()()); }

std::shared_ptr<const openapi::Document> swaggerOrExit(base::Result<std::shared_ptr<openapi::Document>> loaded) {
  if (!loaded) {
    log().errorf("Error loading swagger spec: %s", loaded.error().text());
    std::cerr << "Error loading swagger spec: " << loaded.error().text() << std::endl;
    std::exit(1);
  }
  (*loaded)->servers.clear();
  return *loaded;
}

}  // namespace tolm::api
