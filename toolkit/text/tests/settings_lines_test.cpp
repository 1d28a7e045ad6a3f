// Settings lines: exports rebuild blocks byte for byte unless the findings
// say they cannot; applying is all or nothing, and every error names its line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "toolkit/text/findings.h"
#include "toolkit/text/record_edits.h"
#include "toolkit/text/settings_export.h"
#include "toolkit/text/settings_lines.h"
#include "toolkit/text/tests/random_blocks.h"
#include "toolkit/text/tests/test_sinks.h"

namespace {

using toolkit::ByteOrder;
using namespace toolkit_test;

std::string exported(const nvstore::Block& block, ByteOrder order) {
  return text_of([&](toolkit::Sink out) { toolkit::export_settings(out, block, order); });
}

// new --from: the lines read with the tools' line buffer onto an empty
// block, then a fresh checksum.
bool rebuild(const std::string& settings, ByteOrder order, nvstore::Block& rebuilt, std::string& why) {
  std::memset(rebuilt, 0, sizeof rebuilt);
  toolkit::SettingsApplier applier(rebuilt, order, {0, true}, "export");
  std::vector<char> line(toolkit::kLongestLine);
  toolkit::SettingsReader reader(applier, line.data(), line.size());
  if (!reader.feed(settings, into(why)) || !reader.finish(into(why))) return false;
  seal(rebuilt, order);
  return true;
}

// The property the export promises: whenever check finds nothing that makes
// it lossy, the export rebuilds the block byte for byte, and applied to the
// block it came from it changes nothing.
TEST(SettingsLines, ExportsOfRandomBlocksRebuildThemUnlessCheckSaysOtherwise) {
  const std::uint32_t seed = 20261213;
  RandomBlocks random(seed);
  int lossless = 0, lossy = 0;
  for (int round = 0; round < 3000; ++round) {
    const ByteOrder order = random.chance(50) ? ByteOrder::Big : ByteOrder::Little;
    nvstore::Block block;
    random.make(block, order);
    const std::string settings = exported(block, order);
    const toolkit::FindingCounts counts = toolkit::count_findings(block, order);
    if (counts.lossy > 0) {
      ++lossy;
      continue;
    }
    ++lossless;
    nvstore::Block rebuilt;
    std::string why;
    ASSERT_TRUE(rebuild(settings, order, rebuilt, why)) << "seed " << seed << " round " << round << ": " << why;
    ASSERT_EQ(bytes_of(rebuilt), bytes_of(block)) << "seed " << seed << " round " << round << "\n" << settings;
    if (counts.damage == 0) {
      nvstore::Block again;
      std::memcpy(again, block, sizeof again);
      ASSERT_TRUE(toolkit::apply_settings(again, order, settings, {}, "export", into(why)))
          << "seed " << seed << " round " << round << ": " << why;
      ASSERT_EQ(bytes_of(again), bytes_of(block)) << "seed " << seed << " round " << round;
    }
  }
  // Both sides of the property were exercised.
  EXPECT_GT(lossless, 1500);
  EXPECT_GT(lossy, 100);
}

// Arbitrary bytes: mostly lossy, but the property holds for those that are not.
TEST(SettingsLines, ExportsOfArbitraryBytesRebuildThemUnlessCheckSaysOtherwise) {
  const std::uint32_t seed = 99;
  RandomBlocks random(seed);
  for (int round = 0; round < 1000; ++round) {
    nvstore::Block block{};
    // Sparse blocks reach the lossless side more often than dense ones.
    const int every = random.chance(25) ? 1 : 64;
    for (std::size_t at = 0; at < sizeof block; at += static_cast<std::size_t>(1 + random.pick(every)))
      block[at] = random.byte();
    seal(block, ByteOrder::Big);
    if (toolkit::count_findings(block, ByteOrder::Big).lossy > 0) continue;
    nvstore::Block rebuilt;
    std::string why;
    const std::string settings = exported(block, ByteOrder::Big);
    ASSERT_TRUE(rebuild(settings, ByteOrder::Big, rebuilt, why)) << "seed " << seed << " round " << round << ": " << why;
    ASSERT_EQ(bytes_of(rebuilt), bytes_of(block)) << "seed " << seed << " round " << round << "\n" << settings;
  }
}

// A block with one record "n" of type 2 and one text "t" whose slot holds
// old bytes behind its text.
struct SlotFixture {
  nvstore::Block block{};
  SlotFixture() {
    std::string why;
    EXPECT_TRUE(toolkit::add_record(block, ByteOrder::Big, "n", 2, "7", into(why))) << why;
    EXPECT_TRUE(toolkit::add_record(block, ByteOrder::Big, "t", 3, "long old text", into(why))) << why;
    EXPECT_TRUE(toolkit::set_record(block, ByteOrder::Big, "t", "new", into(why))) << why;
  }
};

std::string slot_hex(const std::string& text, std::size_t size) {
  std::string bytes = text;
  bytes.resize(size, '\0');
  return text_of([&](toolkit::Sink out) {
    toolkit::put_hex_bytes(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  });
}

TEST(SettingsLines, TheValueOnTheRecordLineWinsOverItsSlot) {
  struct Case {
    const char* what;
    std::string lines;
    const char* key;
    std::string value;  // what the record holds afterwards, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a number's slot in the image's byte order", "%slot=00000005\nn:2=5\n", "n", "5", true},
      {"a number's slot that says another number", "%slot=05000000\nn:2=5\n", "n",
       "settings:2: n: the %slot line holds another number than the value 5", false},
      {"an edited text keeps the slot's bytes behind it",
       "%slot=" + slot_hex(std::string("new\0 old text", 13), 128) + "\nt:3=edited\n", "t", "edited", true},
      {"a slot of the wrong size", "%slot=00\nt=x\n", "t", "settings:2: t: a type 3 slot has 128 bytes, not 1", false},
      {"a text with a zero byte", "t=nul\\x00mid\n", "t", "settings:1: t: a text cannot hold a zero byte (\\x00)", false},
      {"a record line after %tail", "%tail=01\nt=x\n", "t", "settings:2: a record line cannot follow %tail", false},
      {"a directive without its record", "n=1\n%slot=00000001\n", "n",
       "settings:2: a %enable, %key or %slot line has no record line after it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFixture fixture;
    const std::string before = bytes_of(fixture.block);
    std::string why;
    const bool ok = toolkit::apply_settings(fixture.block, ByteOrder::Big, c.lines, {}, "settings", into(why));
    ASSERT_EQ(ok, c.ok) << why;
    if (!ok) {
      EXPECT_EQ(why, c.value);
      EXPECT_EQ(bytes_of(fixture.block), before) << "a refused apply changed the block";
      continue;
    }
    nvstore::Record r;
    ASSERT_TRUE(toolkit::find_key(fixture.block, c.key, r));
    EXPECT_EQ(text_of([&](toolkit::Sink out) { toolkit::put_value(out, fixture.block, r, ByteOrder::Big); }),
              c.value);
  }
  // The edited text took only the bytes behind its zero byte from the slot.
  SlotFixture fixture;
  std::string why;
  ASSERT_TRUE(toolkit::apply_settings(fixture.block, ByteOrder::Big,
                                         "%slot=" + slot_hex(std::string("new\0 old text", 13), 128) + "\nt:3=edited\n",
                                         {}, "settings", into(why)));
  nvstore::Record t;
  ASSERT_TRUE(toolkit::find_key(fixture.block, "t", t));
  EXPECT_EQ(std::string(toolkit::slot(fixture.block, t).substr(0, 13)), std::string("edited\0d text", 13));
}

// A shorter text leaves no old bytes in its slot, whether set or added;
// and removing a key takes out every record of that name.
TEST(SettingsLines, SetClearsTheSlotAndRemoveTakesEveryRecordOfTheKey) {
  nvstore::Block block{};
  std::string why;
  ASSERT_TRUE(toolkit::add_record(block, ByteOrder::Big, "psk", 3, "a long secret value", into(why))) << why;
  ASSERT_TRUE(toolkit::set_record(block, ByteOrder::Big, "psk", "x", into(why))) << why;
  nvstore::Record r;
  ASSERT_TRUE(toolkit::find_key(block, "psk", r));
  EXPECT_EQ(std::string(toolkit::slot(block, r)), "x" + std::string(127, '\0'));

  // Two records of one key, as a damaged block may hold.
  nvstore::Block dup{};
  for (const char* key : {"dup", "keep", "dux"})
    ASSERT_TRUE(toolkit::add_record(dup, ByteOrder::Big, key, 2, "1", into(why))) << why;
  ASSERT_TRUE(toolkit::find_key(dup, "dux", r));
  dup[r.key() + 2] = 'p';  // a second "dup"
  std::size_t count = 0;
  for (nvstore::RecordWalk walk(dup); !walk.done(); walk.next()) count += toolkit::key_text(dup, walk.record()) == "dup";
  ASSERT_EQ(count, 2u);
  ASSERT_TRUE(toolkit::remove_record(dup, "dup", into(why))) << why;
  EXPECT_FALSE(toolkit::find_key(dup, "dup", r));
  EXPECT_TRUE(toolkit::find_key(dup, "keep", r));
}

TEST(SettingsLines, ErrorsNameTheirLineAndApplyNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"n=1\nlonely\n", "in:2: not a KEY=VALUE line"},
      // KEY VALUE, as other tools' scripts have it: the line that works.
      {"n=1\nhostname  unit 8\n", "in:2: not a KEY=VALUE line (as one: 'hostname=unit 8')"},
      // A missing record without a type: the form that adds it, and the types.
      {"n=1\nmissing=a\\\\b\n",
       "in:2: no record 'missing'; missing:TYPE=a\\\\b adds it, TYPE 1, 2 or 5 for a 4-byte number, 3 or 7 for a "
       "text of up to 127 bytes, 4 for one of up to 511, 6 for six bytes (or --add TYPE)"},
      {"n=1\nn:3=x\n", "in:2: record 'n' has type 2, not 3"},
      {"n=1\nn:x=1\n", "in:2: 'x' is not a record type"},
      {"n=1\n\n# comment\nn=bad\\q\n", "in:4: a backslash starts \\\\ or \\xNN"},
      {"n=1\nn=4294967296\n", "in:2: n: '4294967296' is not a number from 0 to 4294967295 (decimal or 0x hexadecimal)"},
      {"%header=00\n", "in:1: %header takes 8 bytes in hex"},
      {"%bogus=1\n", "in:1: unknown line '%bogus'"},
      {"%slot=00000001\n%slot=00000001\nn=1\n", "in:2: a second %slot line before one record line"},
      {"%enable=256:x\nn=1\n", "in:1: %enable takes SENSE:ENABLE_KEY, a sense from 0 to 255 and at most 255 bytes"},
      {"%enable=1:EN\nn=1\n", "in:2: record 'n' has other enable fields; apply changes values only"},
      {"%key=6e00ff\nn=1\n", "in:2: record 'n' has another key field; apply changes values only"},
      {"new key:3=x\n", "in:1: 'new key': a key is printable ASCII without spaces and '='"},
      {"odd:9=\n", "in:1: 'odd': only new --from adds records of types outside 1 to 7"},
      {"big:4=" + std::string(512, 'b') + "\n", "in:1: big: a type 4 text holds at most 511 bytes, not 512"},
      {"n=1\nt:3=abc\rn=5\r", "in:2: a control character in the line; write it as \\x0d"},  // CR line ends
      {"t:3=a\tb\n", "in:1: a control character in the line; write it as \\x09"},
      {"%enable=1:E\x1bN\nt:3=x\n", "in:1: a control character in the line; write it as \\x1b"},
  };
  for (const auto& [lines, error] : cases) {
    SCOPED_TRACE(lines.substr(0, 40));
    nvstore::Block block{};
    std::string why;
    ASSERT_TRUE(toolkit::add_record(block, ByteOrder::Big, "n", 2, "7", into(why)));
    const std::string before = bytes_of(block);
    EXPECT_FALSE(toolkit::apply_settings(block, ByteOrder::Big, lines, {}, "in", into(why)));
    EXPECT_EQ(why, error);
    EXPECT_EQ(bytes_of(block), before);
  }
}

// Old bytes far behind the list: the export carries them in lines that the
// tools' reader takes, each going on where the one before ended.
TEST(SettingsLines, ALongTailIsExportedInLinesTheReaderTakes) {
  nvstore::Block block{};
  std::string why;
  ASSERT_TRUE(toolkit::add_record(block, ByteOrder::Big, "n", 2, "7", into(why))) << why;
  block[nvstore::list_end(block) + 2] = 0x11;
  block[nvstore::kRecordAreaEnd - 1] = 0x22;  // the last byte of the area
  seal(block, ByteOrder::Big);
  const std::string settings = exported(block, ByteOrder::Big);
  for (std::size_t start = 0, end; start < settings.size(); start = end + 1) {
    end = settings.find('\n', start);
    ASSERT_LT(end - start, toolkit::kLongestLine) << settings.substr(start, 80);
  }
  nvstore::Block rebuilt;
  ASSERT_TRUE(rebuild(settings, ByteOrder::Big, rebuilt, why)) << why;
  EXPECT_EQ(bytes_of(rebuilt), bytes_of(block));

  nvstore::Block two{};
  ASSERT_TRUE(toolkit::apply_settings(two, ByteOrder::Big, "%tail=0001\n%tail=02\n", {0, true}, "s", into(why)));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two) + 8, 5), std::string("\0\0\1\2\0", 5));
  const std::string full = "%tail=" + std::string(2 * (nvstore::kRecordAreaEnd - 9), '0') + "\n";
  EXPECT_TRUE(toolkit::apply_settings(two, ByteOrder::Big, full, {0, true}, "s", into(why))) << why;
  EXPECT_FALSE(toolkit::apply_settings(two, ByteOrder::Big, full + "%tail=00\n", {0, true}, "s", into(why)));
  EXPECT_EQ(why, "s:2: %tail takes at most 0 bytes in hex, the room left behind the list");

  // Behind a record that reaches past the block there is no room, and no
  // place in the block to point at.
  nvstore::Block past{};
  std::size_t at = 8;
  for (int i = 0; i < 15; ++i, at += 4 + 255 + 255) past[at] = 9, past[at + 1] = 255, past[at + 3] = 255;
  past[at] = 4, past[at + 1] = 255, past[at + 3] = 255;
  EXPECT_GT(nvstore::list_end(past), nvstore::kBlockSize);
  EXPECT_TRUE(toolkit::apply_settings(past, ByteOrder::Big, "%tail=\n", {0, true}, "s", into(why))) << why;
  EXPECT_FALSE(toolkit::apply_settings(past, ByteOrder::Big, "%tail=00\n", {0, true}, "s", into(why)));
}

// A word of its own (nvblock's set and add) reads as a settings line's key
// or value does.
TEST(SettingsLines, AWordIsReadAsALineReadsIt) {
  const struct {
    std::string word;
    bool read;
    std::string bytes_or_why;
  } cases[] = {
      {"plain", true, "plain"},
      {"p\\x42\\\\", true, "pB\\"},
      {"\\xff\\x00", true, std::string("\xff\0", 2)},
      {"12345678", true, "12345678"},
      {"123456789", false, "more than 8 bytes"},
      {"C:\\dir", false, "a backslash starts \\\\ or \\xNN"},
      {"end\\", false, "a backslash starts \\\\ or \\xNN"},
      {"tab\there", false, "a control character in the line; write it as \\x09"},
      {"del\x7f", false, "a control character in the line; write it as \\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::uint8_t bytes[8];
    std::size_t size = 0;
    std::string why;
    const bool read = toolkit::read_escaped_word(c.word, bytes, sizeof bytes, size, into(why));
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(read ? std::string(reinterpret_cast<const char*>(bytes), size) : why, c.bytes_or_why);
  }
}

TEST(SettingsLines, TheReaderCutsLinesAnywhereAndBoundsThem) {
  const std::string settings = "%header=0102030405060708\r\nhostname:3=unit-7\nn:2=0x10\ncount:5=3";
  nvstore::Block whole{};
  std::string why;
  ASSERT_TRUE(toolkit::apply_settings(whole, ByteOrder::Little, settings, {}, "s", into(why))) << why;
  for (std::size_t piece : {1u, 2u, 7u, 64u}) {
    nvstore::Block block{};
    toolkit::SettingsApplier applier(block, ByteOrder::Little, {}, "s");
    char line[toolkit::kLongestLine];
    toolkit::SettingsReader reader(applier, line, sizeof line);
    for (std::size_t at = 0; at < settings.size(); at += piece)
      ASSERT_TRUE(reader.feed(std::string_view(settings).substr(at, piece), into(why))) << why;
    ASSERT_TRUE(reader.finish(into(why))) << why;
    EXPECT_EQ(bytes_of(block), bytes_of(whole)) << piece;
  }
  nvstore::Block block{};
  toolkit::SettingsApplier applier(block, ByteOrder::Big, {}, "s");
  char line[16];
  toolkit::SettingsReader reader(applier, line, sizeof line);
  why.clear();
  EXPECT_FALSE(reader.feed("# short\n" + std::string(17, 'x'), into(why)));
  EXPECT_EQ(why, "s:2: a line longer than 16 bytes");
}

}  // namespace
