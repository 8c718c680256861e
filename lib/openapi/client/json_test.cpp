/*
 * Checks the JSON layer from both ends: written numbers and strings, the parsed tree, typed
 * decoding with its entry bound and error order, member matching, and merging. Several tests run a
 * table of cases through one call and print the case on failure. Output is compared byte for byte,
 * so escaping, number forms and member order are all pinned.
 */
#include "lib/openapi/client/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace openapi {
namespace {

TEST(Json, FloatFormsAreShortestWithExponentsOnlyAtTheEdges) {
  struct Case32 { float v; std::string_view want; };
  // 0.1f has to give "0.1"; formatted after widening to double it would be 0.10000000149011612.
  const Case32 f32[] = {{0.1f, "0.1"}, {1.0f, "1"}, {-2.5f, "-2.5"}, {0.0f, "0"}, {1e-7f, "1e-7"},
                        {1e21f, "1e+21"}, {123456.79f, "123456.79"}, {3.4028235e38f, "3.4028235e+38"},
                        {0.000001f, "0.000001"}, {1.5e-10f, "1.5e-10"}};
  for (const auto& c : f32) EXPECT_EQ(*formatFloat32(c.v), c.want) << c.want;
  struct Case64 { double v; std::string_view want; };
  // The limits are pinned from both sides: 1e-6 and 1e20 stay plain, while 9.9e-7 and 1e21 take an
  // exponent. Negative zero keeps its sign.
  const Case64 f64[] = {{0.1, "0.1"}, {100, "100"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
                        {1e-6, "0.000001"}, {9.9e-7, "9.9e-7"}, {-0.0, "-0"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : f64) EXPECT_EQ(*formatFloat64(c.v), c.want) << c.want;
  EXPECT_FALSE(formatFloat32(std::nanf("")));
  EXPECT_FALSE(formatFloat64(std::numeric_limits<double>::infinity()));
}

TEST(Json, WriterEscapesLikeTheServicesEncoders) {
  JsonWriter w;
  w.beginObject();
  w.key("a");
  w.string("q\"\\\n\t<>&\x01 é \xe2\x80\xa8 \xff");
  w.key("b");
  w.beginArray();
  w.integer(-5);
  w.boolean(true);
  w.null();
  w.endArray();
  w.endObject();
  EXPECT_EQ(*w.finish(), R"({"a":"q\"\\\n\t\u003c\u003e\u0026\u0001 é \u2028 \ufffd","b":[-5,true,null]})");
}

TEST(Json, ParsesKeepsRawTextAndCompacts) {
  auto v = parseJson(" { \"n\" : 1.50 , \"s\":\"\\u00e9\\ud83d\\ude00\", \"a\":[ 1e2 ,true,null] } ");
  ASSERT_TRUE(v);
  // Escapes and the 1.50 stay as written here, while the decoded string below joins the surrogate
  // pair into one four-byte character.
  EXPECT_EQ(compactJson(*v), R"({"n":1.50,"s":"\u00e9\ud83d\ude00","a":[1e2,true,null]})");
  EXPECT_EQ(v->find("s")->string, "é\xf0\x9f\x98\x80");
  EXPECT_EQ(sortedJson(*v), R"({"a":[1e2,true,null],"n":1.50,"s":"\u00e9\ud83d\ude00"})");
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"\x01\"", "nul", "1 2", "{\"a\":1,}"}) {
    EXPECT_FALSE(parseJson(bad)) << bad;
  }
  EXPECT_FALSE(parseJson(std::string(5000, '[') + std::string(5000, ']')));
}

TEST(Json, TypedDecodingReportsTypeErrorsButKeepsOtherMembers) {
  std::vector<std::optional<int64_t>> ints;
  // The null keeps its place in the list as an absent value, and the last item is the lowest
  // int64.
  ASSERT_TRUE(decodeJson("[1,null,-9223372036854775808]", ints));
  EXPECT_EQ(ints, (std::vector<std::optional<int64_t>>{1, std::nullopt, INT64_MIN}));
  int32_t small = 0;
  // One above the largest int32.
  EXPECT_FALSE(decodeJson("2147483648", small));
  int64_t i = 0;
  // A whole value is not enough: 1.0 is refused for its form, and digits in a string are not
  // converted.
  EXPECT_FALSE(decodeJson("1.0", i));
  EXPECT_FALSE(decodeJson("\"42\"", i));
  std::string s;
  EXPECT_FALSE(decodeJson("42", s));
  std::map<std::string, std::string> m;
  ASSERT_TRUE(decodeJson(R"({"b":"2","a":"1"})", m));
  EXPECT_EQ(m.size(), 2u);
}

// Entries are array items and map members at any depth; the bound holds for the whole text.
TEST(Json, TextsPastTheirEntryBoundFailAndTheRestDecode) {
  auto repeat = [](std::string_view item, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(item);
    return s;
  };
  struct Case { std::string text; size_t bound; bool ok; };
  // Outer and inner items add up: "[[1,2],[1,2]]" has 2 + 4 = 6 entries, so a bound of 5 fails on
  // the last one. A null item counts too, but an empty array or a top-level null needs no entry.
  const Case cases[] = {
      {"[" + repeat("[]", 3) + "]", 3, true},
      {"[" + repeat("[]", 4) + "]", 3, false},
      {"[" + repeat("[1,2]", 2) + "]", 6, true},
      {"[" + repeat("[1,2]", 2) + "]", 5, false},
      {"[[],null,[7]]", 4, true},
      {"[]", 0, true},
      {"null", 0, true},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<int32_t>> out;
    auto r = decodeJson(c.text, out, c.bound);
    EXPECT_EQ(bool(r), c.ok) << c.text << " bound " << c.bound;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "json: more than " + std::to_string(c.bound) + " entries in one answer");
    }
  }
  std::map<std::string, std::string> m;
  EXPECT_TRUE(decodeJson(R"({"a":"1","b":"2"})", m, 2));
  m.clear();
  EXPECT_FALSE(decodeJson(R"({"a":"1","b":"2","c":"3"})", m, 2));
}

TEST(Json, DecodingAsItReadsReportsSyntaxBeforeTypeErrors) {
  struct Case { std::string_view text; std::string_view want; };
  // decodeJson asks the reader's finish before it looks at the remembered type error. So the "x"
  // is reported only in the first case, where the rest of the text is well formed.
  const Case cases[] = {
      {R"([1,"x",2])", "json: cannot unmarshal string into value of type int32"},
      {R"([1,"x",2,])", "invalid character ']' looking for beginning of value"},
      {R"([1,"x"] 3)", "invalid character '3' after top-level value"},
      {R"([1,{"a":[1,{}]},2)", "unexpected end of JSON input"},
      {R"({"a":1})", "json: cannot unmarshal object into value of type array"},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> out;
    auto r = decodeJson(c.text, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  // The inner array stands where a string is wanted, so deep nesting meets the path for mismatched
  // values and must still end in an error.
  std::vector<std::string> skipped;
  EXPECT_FALSE(decodeJson(std::string(5000, '[') + std::string(5000, ']'), skipped));
}

TEST(Json, MemberNamesMatchExactlyFirstThenIgnoringCase) {
  static constexpr std::string_view names[] = {"readKeyID", "readkeyid", "mID", "id"};
  struct Case { std::string_view key; int want; };
  // "readkeyid" takes index 1 although index 0 matches ignoring case, because an exact match goes
  // first; "READKEYID" equals neither and takes the earlier of the two. The last key starts with a
  // dotless i, which ASCII folding does not turn into "i".
  const Case cases[] = {{"readKeyID", 0}, {"readkeyid", 1}, {"READKEYID", 0}, {"mid", 2}, {"MID", 2},
                        {"ID", 3}, {"id ", -1}, {"", -1}, {"\xc4\xb1" "d", -1}};
  for (const auto& c : cases) EXPECT_EQ(matchMember(c.key, names), c.want) << c.key;
}

TEST(Json, MergeKeepsStoredMembersAndSortsKeys) {
  struct Case { std::string_view base, patch, want; };
  // Objects merge member by member, and the patch wins on "type". An object in the base is kept
  // when the patch holds a number or an array there. A patch object reaches into a base array by
  // index: "0" merges into the first item and "1" replaces the second.
  const Case cases[] = {
      {R"({"type":"new","b":1,"a":{"x":1,"y":2}})", "", R"({"a":{"x":1,"y":2},"b":1,"type":"new"})"},
      {R"({"type":"new","b":1})", R"({"type":"old","c":1.50})", R"({"b":1,"c":1.50,"type":"old"})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})", R"({"a":{"x":1,"y":3,"z":4}})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":{"x":1}})"},
      {R"({"a":[{"x":1},2]})", R"({"a":{"0":{"y":2},"1":7}})", R"({"a":[{"x":1,"y":2},7]})"},
      {R"({"a":1})", R"([1])", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto r = mergeJson(c.base, c.patch);
    ASSERT_TRUE(r) << c.base;
    EXPECT_EQ(*r, c.want);
  }
  // The prefix tells which of the two texts failed to parse: "data" is the base.
  EXPECT_THAT(mergeJson("{", "{}").error().text(), ::testing::StartsWith("error in data JSON: "));
  EXPECT_THAT(mergeJson("{}", "x").error().text(), ::testing::StartsWith("error in patch JSON: "));
}

}  // namespace
}  // namespace openapi
