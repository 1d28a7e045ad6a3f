// The dump as the tools print it, and values made displayable: a key's or
// a text's line breaks make no lines of their own, and no control
// character reaches a terminal; UTF-8 and backslashes stay as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "nvstore/core/record_block.h"
#include "toolkit/text/dump_text.h"
#include "toolkit/text/escaping.h"
#include "toolkit/text/tests/test_sinks.h"

namespace {

using namespace toolkit_test;
using toolkit::DumpBytes;

// Renders put_dump's output for the block as one string; `bytes` picks whether record bytes go out
// as stored (Raw) or escaped (Displayable).
std::string dump(const nvstore::Block& block, DumpBytes bytes) {
  return text_of([&](toolkit::Sink out) { toolkit::put_dump(out, block, bytes); });
}

// What put_displayable writes, and whether it said that was `bytes` unchanged.
std::string displayable(const std::string& bytes, bool& unchanged) {
  return text_of([&](toolkit::Sink out) { unchanged = toolkit::put_displayable(out, bytes); });
}

TEST(Displayable, OnlyControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"back\\slash \\x41", "back\\slash \\x41"},
      {"line\nbreak\ttab\r", "line\\x0abreak\\x09tab\\x0d"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"C1 \xc2\x9b csi, \xc2\xa0 no-break space", "C1 \\xc2\\x9b csi, \xc2\xa0 no-break space"},
      {"latin-1 \xe9t\xe9", "latin-1 \\xe9t\\xe9"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
  };
  // Each case sets one expectation for three results: the escaped text, put_displayable's report
  // that nothing changed, and is_displayable, both true exactly when shown equals bytes.
  // Well-formed UTF-8 passes, but the C1 control in \xc2\x9b is escaped byte by byte while
  // \xc2\xa0 is not; cut and overlong sequences are escaped like Latin-1 bytes.
  for (const auto& c : cases) {
    bool unchanged = false;
    EXPECT_EQ(displayable(c.bytes, unchanged), c.shown) << c.bytes;
    EXPECT_EQ(unchanged, c.bytes == c.shown) << c.bytes;
    EXPECT_EQ(toolkit::is_displayable(c.bytes), c.bytes == c.shown) << c.bytes;
  }
}

TEST(DumpText, RawIsTheLibrarysDumpAndDisplayableEscapesOnlyTheRecordsBytes) {
  nvstore::Block block{};
  const std::uint32_t count = 7;
  // add_record returns 0 on success; the count record takes the 4-byte number 7 from `count`, and
  // the greeting is a text that starts with ESC.
  ASSERT_EQ(nvstore::add_record(block, "count", 2, &count), 0);
  ASSERT_EQ(nvstore::add_record(block, "greeting", 3, "\x1b[2JCaf\xc3\xa9\\"), 0);
  const std::string raw = dump(block, DumpBytes::Raw);
  EXPECT_NE(raw.find("\nCONFIG_OBJECT_VALUE(dp):\x1b[2JCaf\xc3\xa9\\\n"), std::string::npos) << raw;
  std::string expected = raw;
  // Only the first ESC is replaced, so the expected text holds only while the greeting's ESC is
  // the sole one in the raw dump; the é and the backslash stay as they are.
  expected.replace(expected.find('\x1b'), 1, "\\x1b");
  EXPECT_EQ(dump(block, DumpBytes::Displayable), expected);
}

TEST(DumpText, LineBreaksInKeysAndTextsMakeNoLines) {
  nvstore::Block block{};
  // The value imitates a record's following lines, so an unescaped newline would start a line with
  // the key 'forged' that a reader of the dump would take as a real record.
  ASSERT_EQ(nvstore::add_record(block, "two\nlines", 3, "ok\n----CONFIG_OBJECT_TYPE(dp):2\nCONFIG_OBJECT_KEY(dp):forged"),
            0);
  // A value that is only a line break must still appear as \x0a on its own value line.
  ASSERT_EQ(nvstore::add_record(block, "after", 7, "\n"), 0);
  const std::string escaped = dump(block, DumpBytes::Displayable);
  EXPECT_NE(escaped.find("\nCONFIG_OBJECT_KEY(dp):two\\x0alines\n"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("\nCONFIG_OBJECT_VALUE(dp):ok\\x0a----CONFIG_OBJECT_TYPE(dp):2\\x0aCONFIG_OBJECT_KEY(dp):forged\n"),
            std::string::npos)
      << escaped;
  EXPECT_NE(escaped.find("\nCONFIG_OBJECT_VALUE(dp):\\x0a\n"), std::string::npos) << escaped;
  // Two records of seven lines each, and nothing else.
  EXPECT_EQ(std::count(escaped.begin(), escaped.end(), '\n'), 14);
  // The forged key must never begin a line of its own.
  EXPECT_EQ(escaped.find("\nCONFIG_OBJECT_KEY(dp):forged"), std::string::npos);
}

}  // namespace
