/*
 * Checks that stored values survive encoding and decoding, pins the exact bytes of one descriptor,
 * and feeds handmade bytes to the decoders for the empty, mistyped, unknown and nil cases.
 */
#include "src/transfer/stored.h"

#include <gtest/gtest.h>

#include "lib/base/testing/hex.h"

namespace tolm::transfer {
namespace {

TEST(StoredValues, RoundTripAndFixedForm) {
  tolmtypes::CidDesc desc{"QmCid", 1, 42, {{1, 2}}, "Shard", "mid", "hash"};
  auto d = cidDescFrom(toStored(desc));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, desc);
  tolmtypes::MidDesc mid{"m", 1, 10, "File", "a.txt"};
  // Pins field order as well as content: 85 opens a map of five, a3 4d6964 is "Mid", a1 6d is "m",
  // and the 0a after "Size" is 10.
  EXPECT_EQ(base::testing::hex(toStored(mid).bytes),
            "85a34d6964a16da756657273696f6e01a453697a650aa454797065a446696c65a44e616d65a5612e747874");
  EXPECT_EQ(*midDescFrom(toStored(mid)), mid);

  mutablelayer::MutableRecord r;
  r.Mid = "m";
  r.Cid = "c";
  r.Size = -5;
  r.Expiry = -1;
  r.Type = "FILE";
  r.Metadata = mutablelayer::MutableRecordMetadata{{"createDate", "1"}};
  EXPECT_EQ(*mutableRecordFrom(toStored(r)), r);
  // Absent metadata takes the nil branch and must come back unset, not as an empty map.
  r.Metadata.reset();
  EXPECT_EQ(*mutableRecordFrom(toStored(r)), r);

  metrics::FileUploadEvent e;
  e.TaskID = "t";
  e.NbDataShards = 12;
  e.ConnectivityMode = "READY";
  e.addTimeProfiling("chunks", 1.5);
  auto back = uploadEventFrom(toStored(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // Empty reads as empty; a value of the wrong type is an error.
  EXPECT_EQ(*cidDescFrom({}), tolmtypes::CidDesc{});
  EXPECT_FALSE(midDescFrom(task::StoredValue{{0x81, 0xa3, 'M', 'i', 'd', 0x01}}));
  // Unknown names and nil values are skipped.
  EXPECT_EQ(midDescFrom(task::StoredValue{{0x82, 0xa1, 'x', 0x01, 0xa3, 'M', 'i', 'd', 0xc0}})->Mid, "");
}

}  // namespace
}  // namespace tolm::transfer
