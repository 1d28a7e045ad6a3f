/*
 * Tests dump_records, which reports each record in a block's list as labelled lines: type, key
 * length, the two enable fields, the key, a number for the enable key, and a value line only when
 * the type has a value. test_support::dump_lines renders those lines as text for string
 * comparison. One test collects the Message items themselves to check each line's kind and
 * payload.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "nvstore/core/record_dump.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/dump_lines.h"

namespace {

using test_support::BlockBuilder;
using test_support::text;

std::string dump(const nvstore::Block& block) { return test_support::dump_lines(block); }

// An all-zero block ends its list at once, so no line is produced.
TEST(RecordDump, EmptyListPrintsNothing) {
  const test_support::BlockValue zero;
  EXPECT_EQ(dump(zero.bytes), "");
}

TEST(RecordDump, OneWordRecordPrintsSevenLines) {
  BlockBuilder b;
  b.add(2, "sw_lock_len", {0x00, 0x00, 0x00, 0xFF});
  // KEYLEN 12 counts the key's zero. ENABLE_KEY prints 24, the offset where the enable key field
  // begins: 8 + 4 + 12.
  EXPECT_EQ(dump(b.image().bytes),
            "----CONFIG_OBJECT_TYPE(dp):2\n"
            "CONFIG_OBJECT_KEYLEN(dp):12\n"
            "CONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
            "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\n"
            "CONFIG_OBJECT_KEY(dp):sw_lock_len\n"
            "CONFIG_OBJECT_ENABLE_KEY(dp):24\n"
            // The word in the processor's byte order: ff on the big-endian device.
            + std::string("CONFIG_OBJECT_VALUE(dp):") +
                (std::endian::native == std::endian::big ? "ff" : "ff000000") + "\n");
}

TEST(RecordDump, ValueLineByType) {
  BlockBuilder b;
  // The ENABLE_KEY numbers follow the records' offsets. "t" starts at 8 and gives 8 + 4 + 2 = 14,
  // and its record is 4 + 2 + 2 + 128 = 136 bytes long, so "nine" starts at 144 and gives 153.
  // "nine" has no slot, so "mac" starts at 153 and gives 161, and after its 16 bytes "w" starts at
  // 169 and gives 175.
  b.add({3, "t", text("abc"), "EN", 1})
      .add(9, "nine")
      .add(6, "mac", {'A', 'B', 'C', 'D', 'E', 'F', 0, 0})
      .add(5, "w", {0x00, 0x00, 0x12, 0x34});
  // A word prints in hex, without leading zeros, from its value read in the processor's byte
  // order.
  const std::string w = std::endian::native == std::endian::big ? "1234" : "34120000";
  EXPECT_EQ(dump(b.image().bytes),
            "----CONFIG_OBJECT_TYPE(dp):3\nCONFIG_OBJECT_KEYLEN(dp):2\n"
            "CONFIG_OBJECT_ENABLE_SENSE(dp):1\nCONFIG_OBJECT_ENABLE_KEYLEN(dp):2\n"
            "CONFIG_OBJECT_KEY(dp):t\nCONFIG_OBJECT_ENABLE_KEY(dp):14\n"
            "CONFIG_OBJECT_VALUE(dp):abc\n"
            "----CONFIG_OBJECT_TYPE(dp):9\nCONFIG_OBJECT_KEYLEN(dp):5\n"
            "CONFIG_OBJECT_ENABLE_SENSE(dp):0\nCONFIG_OBJECT_ENABLE_KEYLEN(dp):0\n"
            "CONFIG_OBJECT_KEY(dp):nine\nCONFIG_OBJECT_ENABLE_KEY(dp):153\n"
            "----CONFIG_OBJECT_TYPE(dp):6\nCONFIG_OBJECT_KEYLEN(dp):4\n"
            "CONFIG_OBJECT_ENABLE_SENSE(dp):0\nCONFIG_OBJECT_ENABLE_KEYLEN(dp):0\n"
            "CONFIG_OBJECT_KEY(dp):mac\nCONFIG_OBJECT_ENABLE_KEY(dp):161\n"
            "CONFIG_OBJECT_VALUE(dp):ABCDEF\n"
            "----CONFIG_OBJECT_TYPE(dp):5\nCONFIG_OBJECT_KEYLEN(dp):2\n"
            "CONFIG_OBJECT_ENABLE_SENSE(dp):0\nCONFIG_OBJECT_ENABLE_KEYLEN(dp):0\n"
            "CONFIG_OBJECT_KEY(dp):w\nCONFIG_OBJECT_ENABLE_KEY(dp):175\n"
            "CONFIG_OBJECT_VALUE(dp):" + w + "\n");
}

TEST(RecordDump, TextsWithoutZeroByteStopAtTheirField) {
  BlockBuilder b;
  // Type 6 with key length 3 has no zero after "key", and its 8-byte slot holds no zero either.
  // The value line prints all 8 slot bytes and stops there.
  b.raw({6, 3, 0, 0, 'k', 'e', 'y', 'M', 'A', 'C', 'A', 'D', 'D', 'R', '!'});
  b.raw({9, 1, 0, 0, 'n'});  // the byte behind the slot is not zero either
  const std::string out = dump(b.image().bytes);
  EXPECT_NE(out.find("CONFIG_OBJECT_KEY(dp):key\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CONFIG_OBJECT_VALUE(dp):MACADDR!\n"), std::string::npos) << out;
}

// Each line comes to the sink as its kind and values, in the dump's order:
// a key or a text as the record's own bytes, numbers as numbers.
TEST(RecordDump, LinesComeAsKindsAndValues) {
  BlockBuilder b;
  // The key holds a newline and the text an escape byte, and both must reach the sink unaltered as
  // bytes.
  b.add(3, "ke\ny", text("t\x1bxt")).add(2, "n", {0, 0, 0, 1});
  std::vector<nvstore::Message> lines;
  nvstore::dump_records(b.image().bytes, {[](void* out, const nvstore::Message& m) {
                                            static_cast<std::vector<nvstore::Message>*>(out)->push_back(m);
                                          },
                                          &lines});
  using K = nvstore::MessageKind;
  const std::vector<K> kinds = {K::DumpType, K::DumpKeyLength, K::DumpEnableSense, K::DumpEnableKeyLength,
                                K::DumpKey,  K::DumpEnableKey, K::DumpText,        K::DumpType,
                                K::DumpKeyLength, K::DumpEnableSense, K::DumpEnableKeyLength, K::DumpKey,
                                K::DumpEnableKey, K::DumpNumber};
  ASSERT_EQ(lines.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(lines[i].kind, kinds[i]) << i;
  EXPECT_EQ(lines[4].bytes, "ke\ny");
  EXPECT_EQ(lines[6].bytes, "t\x1bxt");
  EXPECT_EQ(lines[11].bytes, "n");
  // The last line carries the word read in native order as a number, not as text.
  EXPECT_EQ(lines[13].number, std::endian::native == std::endian::big ? 1 : 0x01000000);
  EXPECT_EQ(std::string(nvstore::dump_label(K::DumpKey)), "CONFIG_OBJECT_KEY(dp):");
}

}  // namespace
