// Values and escapes as people type and read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/text/escaping.h"
#include "toolkit/text/tests/test_sinks.h"
#include "toolkit/text/value_text.h"

namespace {

using toolkit::ByteOrder;
using namespace toolkit_test;

TEST(ValueText, EscapedFieldsComeBackAsTheirBytes) {
  // Each pair is raw bytes and the field put_escaped_field must write: the backslash doubled,
  // control bytes and 0xff as \xNN, a leading '#' or '%' escaped while an inner '#' stays, and
  // '=', ':' and space escaped anywhere.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {std::string("a\\b\x1b\n\0z", 7), "a\\\\b\\x1b\\x0a\\x00z"},
      {"#lead", "\\x23lead"},
      {"%lead", "\\x25lead"},
      {"in#side", "in#side"},
      {"k=v:t y", "k\\x3dv\\x3at\\x20y"},
      {"\xff", "\\xff"},
  };
  for (const auto& [bytes, field] : cases) {
    const std::string escaped = text_of([&](toolkit::Sink out) { toolkit::put_escaped_field(out, bytes); });
    EXPECT_EQ(escaped, field);
    // 64 bytes is room for every decoded case above; unescape reports the decoded length in
    // `size`.
    std::uint8_t back[64];
    std::size_t size;
    ASSERT_TRUE(toolkit::unescape(escaped, back, sizeof back, size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), size), bytes);
  }
  std::uint8_t out[4];
  std::size_t size;
  for (const char* bad : {"\\", "\\x", "\\x4", "\\xg0", "\\n", "toolong"}) EXPECT_FALSE(toolkit::unescape(bad, out, sizeof out, size)) << bad;
}

TEST(ValueText, NumbersAreStoredInTheByteOrderGiven) {
  toolkit::ValueBytes value;
  std::string why;
  // 0x01020304 and decimal 16909060 are the same number, so the two orders must show the bytes 1,
  // 2, 3, 4 and then 4, 3, 2, 1.
  ASSERT_TRUE(toolkit::parse_value(2, "0x01020304", ByteOrder::Big, value, into(why)));
  EXPECT_EQ(std::vector<int>(value.bytes, value.bytes + value.size), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_TRUE(toolkit::parse_value(2, "16909060", ByteOrder::Little, value, into(why)));
  EXPECT_EQ(std::vector<int>(value.bytes, value.bytes + value.size), (std::vector<int>{4, 3, 2, 1}));
  // Rejected: empty text, a bare 0x, a sign, 2^32 in either base, a leading space and exponent
  // notation.
  for (const char* bad : {"", "0x", "-1", "4294967296", "0x100000000", " 1", "1e3", "0x-1"})
    EXPECT_FALSE(toolkit::parse_value(1, bad, ByteOrder::Big, value, into(why))) << bad;
}

TEST(ValueText, TextsAndSixBytes) {
  toolkit::ValueBytes value;
  std::string why;
  // Type 3 has a 128-byte slot: 127 characters plus the zero byte fill it, while 128 characters
  // are taken only with whole_slot, which leaves out the zero byte.
  ASSERT_TRUE(toolkit::parse_value(3, std::string(127, 't'), ByteOrder::Big, value, into(why)));
  EXPECT_EQ(value.size, 128u);
  EXPECT_FALSE(toolkit::parse_value(3, std::string(128, 't'), ByteOrder::Big, value, into(why)));
  EXPECT_TRUE(toolkit::parse_value(3, std::string(128, 't'), ByteOrder::Big, value, into(why), true));
  EXPECT_EQ(value.size, 128u);  // the whole slot, no zero byte
  EXPECT_TRUE(toolkit::parse_value(4, std::string(511, 't'), ByteOrder::Big, value, into(why)));
  ASSERT_TRUE(toolkit::parse_value(6, "00:11:22:AA:bb:cc", ByteOrder::Little, value, into(why)));
  // Hex digits of either case are accepted, and Little order leaves the six bytes in their typed
  // order.
  EXPECT_EQ(std::vector<int>(value.bytes, value.bytes + value.size), (std::vector<int>{0, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
  for (const char* bad : {"00:11:22:33:44", "00-11-22-33-44-55", "00:11:22:33:44:5g", "00:11:22:33:44:55:"})
    EXPECT_FALSE(toolkit::parse_value(6, bad, ByteOrder::Big, value, into(why))) << bad;
}

TEST(ValueText, Utf8) {
  EXPECT_TRUE(toolkit::is_utf8("gr\xc3\xbc\xc3\x9f \xe2\x80\xae \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(toolkit::is_utf8(bad)) << bad;
}

}  // namespace
