/*
 * Checks the framing against fixed bytes, then runs select and handle against each other over a
 * real TCP pair driven by one io_context.
 */
#include "lib/libp2p/multistream/multistream.h"

#include <gtest/gtest.h>

#include "lib/libp2p/transport/testing.h"

namespace p2p::multistream {
namespace {

TEST(Multistream, EncodesFixedVector) {
  Bytes m = encode("/multistream/1.0.0");
  std::string hex;
  for (uint8_t b : m) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  // The leading 0x13 is 19: the 18 characters of the text and its newline.
  EXPECT_EQ(hex, "132f6d756c746973747265616d2f312e302e300a");
  auto d = decode(m);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->first, "/multistream/1.0.0");
  EXPECT_EQ((*d)->second, m.size());
}

TEST(Multistream, RejectsBadMessages) {
  Bytes noNewline = {3, 'a', 'b', 'c'};
  EXPECT_TRUE(decode(noNewline).error().is(ErrProtocol));
  // These bytes decode to 65535. No body follows, so the refusal has to come from the length
  // alone.
  Bytes huge = {0xff, 0xff, 0x03};
  EXPECT_TRUE(decode(huge).error().is(ErrTooLarge));
  Bytes partial = {5, 'a'};
  auto p = decode(partial);
  // An incomplete frame is a success holding nothing, unlike the errors above.
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

TEST(Multistream, NegotiatesOverTcp) {
  asio::io_context io;
  auto pair = testing::run(io, testing::tcpPair(io.get_executor()));
  std::vector<std::string> listed = {"/b"}, proposals = {"/a", "/b"};
  auto responder = asio::co_spawn(io, handle(*pair.b, [](const std::string& p) { return p == "/b"; }, listed), asio::use_future);
  // "/a" is answered "na", then "/b" is echoed.
  auto chosen = testing::run(io, select(*pair.a, proposals));
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, "/b");
  EXPECT_EQ(*testing::wait(io, responder), "/b");
  

  // Nothing in common: the initiator learns it.
  auto responder2 = asio::co_spawn(io, handle(*pair.b, [](const std::string&) { return false; }), asio::use_future);
  std::vector<std::string> x = {"/x"};
  auto none = testing::run(io, select(*pair.a, x));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrProtocolNotSupported));
  // After its refusal the responder waits for another proposal; closing this end makes that read
  // fail, so the wait below can finish.
  pair.a->close();
  EXPECT_FALSE(testing::wait(io, responder2));  // the responder matched nothing either
}

}  // namespace
}  // namespace p2p::multistream
