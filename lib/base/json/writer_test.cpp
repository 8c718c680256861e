/*
 * Pins the exact bytes the Writer produces, since a single changed character would alter a
 * signature or hash made over the text. The cases go from structure and escaping to numbers,
 * base64 and misuse, and end with nlohmann values sent through encode(). Expected texts are mostly
 * raw string literals, so the backslashes in them are literal output.
 */
#include "lib/base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/json/nlohmann.h"

namespace base::json {
namespace {

TEST(JsonWriter, KeepsMemberOrderWithoutWhiteSpace) {
  Writer w;
  w.beginObject()
      .key("z").value(1)
      .key("a").beginArray().value("x").value(true).null().beginObject().endObject().endArray()
      .key("m").value(-2.5)
      .key("empty").beginArray().endArray()
      .endObject();
  EXPECT_EQ(w.finish().value(), R"({"z":1,"a":["x",true,null,{}],"m":-2.5,"empty":[]})");
}

TEST(JsonWriter, EscapesStringsLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // valid UTF-8 as is
      {"a\xffz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                 // truncated sequence
      {"\xC0\x80", R"("\ufffd\ufffd")"},       // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\x7f/", "\"\x7f/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
  // With HTML escaping off, the three characters pass through unchanged.
  EXPECT_EQ(quote("<&>", false), R"("<&>")");
}

TEST(JsonWriter, NumbersLikeGo) {
  struct Case {
    double v;
    const char* want;
  };
  // The values sit on both sides of the switch to exponents: 1.5e-6 and 1e20 stay in plain digits,
  // 1e-7 and 1e21 do not.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.23e-10, "1.23e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatNumber(c.v).value(), c.want);
  }
  // 0.1f widened to double is about 0.10000000149; bitSize 32 asks for the shortest text that
  // reads back as the same float.
  EXPECT_EQ(formatNumber(0.1f, 32).value(), "0.1");
  EXPECT_EQ(formatNumber(1e-7f, 32).value(), "1e-7");
  Writer w;
  w.beginArray()
      .value(std::numeric_limits<int64_t>::min())
      .value(std::numeric_limits<uint64_t>::max())
      .value(uint8_t{7})
      .value(3.0f)
      .endArray();
  // The extreme 64-bit integers would lose digits if they went through double. uint8_t must print
  // as a number, not a character.
  EXPECT_EQ(w.str(), "[-9223372036854775808,18446744073709551615,7,3]");
  EXPECT_EQ(formatNumber(NAN).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(formatNumber(-INFINITY).error().text(), "json: unsupported value: -Inf");
  Writer bad;
  // INFINITY is a float constant, so this takes the float overload. The calls after the refused
  // number still run, and only finish() reports it.
  bad.beginArray().value(INFINITY).endArray();
  EXPECT_FALSE(bad.finish());
}

TEST(JsonWriter, BytesAsBase64) {
  const uint8_t data[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  Writer w;
  // Lengths 0, 1, 2 and 5 cover empty input, two padding signs, one sign, and a full group
  // followed by a remainder of two.
  w.beginArray().bytes({}).bytes(std::span(data, 1)).bytes(std::span(data, 2)).bytes(data).endArray();
  EXPECT_EQ(w.str(), R"(["","3g==","3q0=","3q2+7wE="])");
}

TEST(JsonWriter, RefusesMisplacedParts) {
  Writer keyless;
  // Each writer below breaks one rule: a value without a key, an array left open, a second
  // top-level value, and a key inside an array.
  keyless.beginObject().value(1).endObject();
  EXPECT_FALSE(keyless.finish());
  Writer open;
  open.beginArray();
  EXPECT_FALSE(open.finish());
  Writer two;
  two.value(1).value(2);
  EXPECT_FALSE(two.finish());
  Writer keyInArray;
  keyInArray.beginArray().key("a");
  EXPECT_FALSE(keyInArray.finish());
}

TEST(JsonWriter, NlohmannValues) {
  // The input names are out of order at both levels, so the check shows that nested objects are
  // sorted too.
  auto sorted = nlohmann::json::parse(R"({"b":1,"a":{"y":[1,2.5,"<"],"x":null},"c":true})");
  EXPECT_EQ(encode(sorted).value(), R"({"a":{"x":null,"y":[1,2.5,"\u003c"]},"b":1,"c":true})");
  // These names are not alphabetical, so sorting them would change the text and fail the check.
  nlohmann::ordered_json ordered;
  ordered["publicKey"] = "k";
  ordered["algorithm"] = "RSA";
  ordered["n"] = 18446744073709551615ULL;
  EXPECT_EQ(encode(ordered).value(), R"({"publicKey":"k","algorithm":"RSA","n":18446744073709551615})");
  EXPECT_EQ(encode(nlohmann::json::object()).value(), "{}");
}

}  // namespace
}  // namespace base::json
