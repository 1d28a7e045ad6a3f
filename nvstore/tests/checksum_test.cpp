/*
 * Tests the CRC-32 and byte-swap helpers the C header exports. It checks fixed check values, and
 * that a zero or negative length returns the running value unchanged. It also checks that
 * continuing a CRC over a second piece gives the CRC of the whole, and that a second 32-bit swap
 * gives the input back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "nvstore.h"

namespace {

TEST(Crc32, CheckValues) {
  EXPECT_EQ(cyg_crc32("123456789", 9), 0x2DFD2D88u);
  EXPECT_EQ(cyg_crc32("abc", 3), 0xCA6598D0u);
  EXPECT_EQ(cyg_crc32("abc", 0), 0u);
  EXPECT_EQ(cyg_crc32_accumulate(0x12345678, "abc", 0), 0x12345678u);
  // A negative length is treated like zero: nothing is added to the running value.
  EXPECT_EQ(cyg_crc32_accumulate(0x12345678, "abc", -5), 0x12345678u);
}

TEST(Crc32, AccumulatesAcrossPieces) {
  const char data[] = "The configuration block is closed by a CRC-32 word.";
  const int length = static_cast<int>(std::strlen(data));
  // The text is 51 bytes, so splits run 0, 7, ..., 49; split 0 continues from cyg_crc32 of
  // nothing, which is 0.
  for (int split = 0; split <= length; split += 7)
    EXPECT_EQ(cyg_crc32_accumulate(cyg_crc32(data, split), data + split, length - split),
              cyg_crc32(data, length))
        << split;
}

TEST(ByteOrder, Swaps) {
  EXPECT_EQ(swab16(0x1234), 0x3412);
  EXPECT_EQ(swab16(0xFF00), 0x00FF);
  EXPECT_EQ(swab32(0x12345678), 0x78563412u);
  EXPECT_EQ(swab32(0xFF000001), 0x010000FFu);
  for (std::uint32_t x : {0u, 1u, 0x80000000u, 0xDEADBEEFu}) EXPECT_EQ(swab32(swab32(x)), x);
}

}  // namespace
