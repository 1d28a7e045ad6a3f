// The dump on a terminal: escaped field by field, so that a key's or a
// text's line breaks make no lines of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dump_text.h"
#include "escaping.h"
#include "record_block.h"
#include "test_sinks.h"

namespace {

using namespace block_text_test;

// Collects what nvstore::dump_records prints to standard output. The flush comes before the
// capture ends, so that bytes still held in stdio's buffer are counted too.
std::string dump_of(const nvstore::Block& block) {
  testing::internal::CaptureStdout();
  nvstore::dump_records(block);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string escaped_dump(const nvstore::Block& block, const std::string& dump) {
  return text_of([&](block_text::Sink out) { block_text::put_escaped_dump(out, block, dump); });
}

// Every line escaped on its own, as a dump without line breaks in its
// fields is escaped either way.
std::string escaped_by_line(const std::string& text) {
  // Splits at each '\n' and escapes each piece on its own. A last piece without a '\n' still gets
  // one, and empty text gives an empty string. For example, "a\nb" becomes the escaped "a", then
  // "\n", then the escaped "b", then "\n".
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += text_of([&](block_text::Sink sink) { block_text::put_escaped(sink, text.substr(start, end - start)); });
    out += '\n';
    start = end + 1;
  }
  return out;
}

// None of the fields holds a line break, so escaping field by field must match escaping line by
// line. The check on the dump first shows that the greeting's control sequence really reaches the
// dump unescaped.
TEST(DumpText, FieldsWithoutLineBreaksAreEscapedAsLines) {
  nvstore::Block block{};
  const std::uint32_t count = 7;
  ASSERT_EQ(nvstore::add_record(block, "count", 2, &count), 0);
  ASSERT_EQ(nvstore::add_record(block, "greeting", 3, "\x1b[2Jhello\\"), 0);
  ASSERT_EQ(nvstore::add_record(block, "mac", 6, "\x00\x11\x22\x33\x44\x55"), 0);
  const std::string dump = dump_of(block);
  ASSERT_NE(dump.find("CONFIG_OBJECT_VALUE(dp):\x1b[2Jhello\\\n"), std::string::npos) << dump;
  EXPECT_EQ(escaped_dump(block, dump), escaped_by_line(dump));
}

TEST(DumpText, LineBreaksInKeysAndTextsMakeNoLines) {
  nvstore::Block block{};
  // The value holds lines shaped like dump lines. Once escaped inside its own field, they can't
  // pass for a record of their own.
  ASSERT_EQ(nvstore::add_record(block, "two\nlines", 3, "ok\n----CONFIG_OBJECT_TYPE(dp):2\nCONFIG_OBJECT_KEY(dp):forged"),
            0);
  ASSERT_EQ(nvstore::add_record(block, "after", 7, "\n"), 0);
  const std::string escaped = escaped_dump(block, dump_of(block));
  EXPECT_NE(escaped.find("\nCONFIG_OBJECT_KEY(dp):two\\x0alines\n"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("\nCONFIG_OBJECT_VALUE(dp):ok\\x0a----CONFIG_OBJECT_TYPE(dp):2\\x0aCONFIG_OBJECT_KEY(dp):forged\n"),
            std::string::npos)
      << escaped;
  EXPECT_NE(escaped.find("\nCONFIG_OBJECT_VALUE(dp):\\x0a\n"), std::string::npos) << escaped;
  // Two records of seven lines each, and nothing else.
  EXPECT_EQ(std::count(escaped.begin(), escaped.end(), '\n'), 14);
  // The forged key may only follow an escaped line break, never start a line.
  EXPECT_EQ(escaped.find("\nCONFIG_OBJECT_KEY(dp):forged"), std::string::npos);
}

// For each of these dumps the reader falls out of step early, and rest() escapes the remainder
// line by line. An empty dump gives empty output.
TEST(DumpText, WhatTheWalkCannotPlaceIsEscapedLineByLine) {
  nvstore::Block block{};
  ASSERT_EQ(nvstore::add_record(block, "key", 3, "text"), 0);
  for (const std::string& dump : {std::string("not\x07 a dump\nat all"), std::string(""),
                                  std::string("----CONFIG_OBJECT_TYPE(dp):3\n")}) {
    EXPECT_EQ(escaped_dump(block, dump), escaped_by_line(dump)) << dump;
  }
}

}  // namespace
