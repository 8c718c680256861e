/*
 * Checks header names and values: how a name is brought to canonical form, how Headers adds,
 * replaces, finds and deletes entries whatever the case of the name, and which bytes a value may
 * hold.
 */
#include "lib/http/message.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// A letter is raised at the start and after a hyphen and lowered elsewhere, so "MPTR" gives
// "Mptr"; a name with a space in it comes back unchanged.
TEST(CanonicalHeaderKey, UpperCasesWordStarts) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"x-trace-id", "X-Trace-Id"},       {"isTransactional", "Istransactional"},
      {"MPTR", "Mptr"},                   {"HashCID", "Hashcid"},
      {"X-Tolm-Send-API-Key", "X-Tolm-Send-Api-Key"},
      {"x-tolm-ipfs-publicId", "X-Tolm-Ipfs-Publicid"},
      {"x-tolm-p2p-publicId", "X-Tolm-P2p-Publicid"},
      {"content-type", "Content-Type"},   {"bad name", "bad name"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Headers, AddSetAndLookupIgnoreCase) {
  Headers h;
  h.add("content-type", "a");
  h.add("Content-Type", "b");
  EXPECT_EQ(h.values("CONTENT-TYPE"), (std::vector<std::string>{"a", "b"}));
  h.set("x-trace-id", "1");
  h.set("X-TRACE-ID", "2");
  EXPECT_EQ(h.values("x-trace-id"), (std::vector<std::string>{"2"}));
  h.set("Content-Type", "c");
  EXPECT_EQ(h.values("content-type"), (std::vector<std::string>{"c"}));
  h.del("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
}

TEST(Headers, ValueValidity) {
  EXPECT_TRUE(validHeaderValue(""));
  EXPECT_TRUE(validHeaderValue("a b\tc"));
  EXPECT_FALSE(validHeaderValue("a\rb"));
  EXPECT_FALSE(validHeaderValue("a\nb"));
  // The explicit length of 3 keeps the NUL inside the string; built from the bare literal, it
  // would stop after "a".
  EXPECT_FALSE(validHeaderValue(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace http
