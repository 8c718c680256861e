/*
 * Tests how single values are escaped for paths, headers and queries, how Query orders its pairs,
 * and how a relative reference joins a base URL. The tests share no state and compare whole output
 * strings, so a change in a single escape shows up.
 */
#include "lib/openapi/style/style.h"

#include <gtest/gtest.h>

namespace openapi {
namespace {

TEST(Style, EscapesPathSegmentsAndQueries) {
  EXPECT_EQ(styleSimplePath(std::string("a/b c")), "a%2Fb%20c");
  EXPECT_EQ(styleSimplePath(std::string("x$&+:=@-._~;,?#%")), "x$&+:=@-._~%3B%2C%3F%23%25");
  EXPECT_EQ(styleSimplePath(int64_t{-42}), "-42");
  // A whole dot segment stays one segment; dots inside a segment are plain.
  EXPECT_EQ(styleSimplePath(std::string(".")), "%2E");
  // Unescaped, this segment would be removed along with the one before it when the URL is
  // resolved.
  EXPECT_EQ(styleSimplePath(std::string("..")), "%2E%2E");
  EXPECT_EQ(styleSimplePath(std::string("...")), "...");
  EXPECT_EQ(styleSimplePath(std::string("a..b")), "a..b");
  EXPECT_EQ(styleSimplePath(std::string("../x")), "..%2Fx");
  EXPECT_EQ(styleSimpleHeader(std::string("a b/c")), "a b/c");
  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

TEST(Style, QueriesAreSortedByNameKeepingValueOrder) {
  Query q;
  q.addForm("type", std::string("a b&c"));
  q.addForm("offset", int64_t{5});
  q.addForm("limit", int32_t{10});
  q.addForm("limit", int32_t{3});
  // Names are sorted, but equal names keep the order they were added in: 10 stays ahead of 3.
  EXPECT_EQ(q.encode(), "limit=10&limit=3&offset=5&type=a+b%26c");
  Query d;
  d.addDeepObject("filter", {{"b", "2"}, {"a", "x y"}});
  EXPECT_EQ(d.encode(), "filter%5Ba%5D=x+y&filter%5Bb%5D=2");
  Query e;
  e.addEncoded("b=1&a=x+y%26");
  EXPECT_EQ(e.encode(), "a=x+y%26&b=1");
}

TEST(Style, ResolvesAgainstTheBasePath) {
  struct Case { std::string_view base, ref, query, want; };
  // The last case has no trailing slash on its base, so "v1" counts as the last segment and is
  // replaced by "x".
  const Case cases[] = {
      {"http://h:1/v1/", "./dataAccounting/abc", "", "http://h:1/v1/dataAccounting/abc"},
      {"http://h:1/v1/", "./dataAccounting/", "", "http://h:1/v1/dataAccounting/"},
      {"http://h/", "./p2p/storage/block", "blockType=FILE", "http://h/p2p/storage/block?blockType=FILE"},
      {"https://h/v1/", "./tolmSendRecord/a%2Fb", "", "https://h/v1/tolmSendRecord/a%2Fb"},
      {"http://h/v1", "./x", "", "http://h/x"},
  };
  for (const auto& c : cases) {
    auto r = resolveReference(c.base, c.ref, c.query);
    // An ASSERT, because the next line dereferences r.
    ASSERT_TRUE(r) << c.base;
    EXPECT_EQ(*r, c.want);
  }
  // Neither base has a scheme and host to resolve against, so no URL comes back.
  EXPECT_FALSE(resolveReference("/", "./x"));
  EXPECT_FALSE(resolveReference("::", "./x"));
}

}  // namespace
}  // namespace openapi
