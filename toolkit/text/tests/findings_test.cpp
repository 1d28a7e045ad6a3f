// The findings of damaged and unusual blocks: which make a change refused,
// which make an export lossy, and what the lines say.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/text/findings.h"
#include "toolkit/text/record_edits.h"
#include "toolkit/text/tests/random_blocks.h"
#include "toolkit/text/tests/test_sinks.h"

namespace {

using toolkit::ByteOrder;
using toolkit::Finding;
using toolkit::FindingKind;
using namespace toolkit_test;

// inspect reports each finding through a callback pair of a function and a context; the
// captureless lambda converts to a plain function pointer and the context is the address of the
// local vector, which it appends to in the order inspect reports.
std::vector<Finding> findings_of(const nvstore::Block& block, ByteOrder order = ByteOrder::Big) {
  std::vector<Finding> findings;
  toolkit::inspect(block, order,
                      {[](void* context, const Finding& f) { static_cast<std::vector<Finding>*>(context)->push_back(f); },
                       &findings});
  return findings;
}

// A sound block: a number, a text and a MAC address.
void sound(nvstore::Block& block) {
  // Zeroing first keeps bytes from an earlier case out of the block. The records then lie at 8 to
  // 22 (count), 22 to 163 (hostname) and 163 to 177 (mac), which the offsets in the cases below
  // rely on.
  std::memset(block, 0, sizeof block);
  std::string why;
  EXPECT_TRUE(toolkit::add_record(block, ByteOrder::Big, "count", 2, "1", into(why)));
  EXPECT_TRUE(toolkit::add_record(block, ByteOrder::Big, "hostname", 3, "unit-7", into(why)));
  EXPECT_TRUE(toolkit::add_record(block, ByteOrder::Big, "mac", 6, "00:11:22:33:44:55", into(why)));
}

// Adds lock_key(0) up to lock_key(count - 1); only the first may get another type, and a type 3
// record gets the text "x" in place of the number 5.
void add_locks(nvstore::Block& block, int count, int length_type = 2) {
  std::string why;
  for (int i = 0; i < count; ++i)
    EXPECT_TRUE(toolkit::add_record(block, ByteOrder::Big, toolkit::lock_key(i), i == 0 ? length_type : 2,
                                       i == 0 && length_type == 3 ? "x" : "5", into(why)))
        << why;
}

// A case's `kinds` must match the findings in order; refused is what put_refusal returns, and
// lossy means count_findings counts at least one lossy finding.
struct Case {
  const char* what;
  std::function<void(nvstore::Block&)> make;  // then sealed unless `unsealed`
  std::vector<FindingKind> kinds;
  std::string first_line;  // what the first finding says
  bool refused, lossy;
  bool unsealed = false;
};

TEST(Findings, DamagedAndUnusualBlocks) {
  // A record is type, key length, sense and enable length bytes followed by the key at +4, and the
  // first starts at 8, so b[8] is its type and b[12] its key's first byte. Zeroing b[14] turns
  // "count" into "co" while the key length stays 6, which gives KeyFieldLonger.
  const std::vector<Case> cases = {
      {"sound", sound, {}, "", false, false},
      {"lock words complete", [](nvstore::Block& b) { sound(b), add_locks(b, 9); }, {}, "", false, false},
      {"blank", [](nvstore::Block& b) { std::memset(b, 0, sizeof b); }, {FindingKind::Blank},
       "the block is blank (all bytes zero): it holds no records", false, false},
      {"erased", [](nvstore::Block& b) { std::memset(b, 0xFF, sizeof b); }, {FindingKind::Erased},
       "the block is erased (all bytes 0xff): it holds no records", true, true, true},
      // Zeroing the first type byte hides the records behind it from the
      // walk; the stale checksum still gives it away.
      {"first type byte zeroed", [](nvstore::Block& b) { sound(b), toolkit_test::seal(b, ByteOrder::Big), b[8] = 0; },
       {FindingKind::ChecksumMismatch, FindingKind::BytesBehindList}, "", true, true, true},
      {"first type byte zeroed, sealed again", [](nvstore::Block& b) { sound(b), b[8] = 0; },
       {FindingKind::BytesBehindList}, "", false, false},
      {"torn save",
       [](nvstore::Block& b) { sound(b), std::memset(b + 40, 0xFF, sizeof b - 40); },
       // The text the cut went through lost its zero byte.
       {FindingKind::TornSave, FindingKind::ChecksumMismatch, FindingKind::TextWithoutZero}, "", true, true, true},
      {"erase cut off",
       [](nvstore::Block& b) { sound(b), std::memset(b, 0xFF, 100); },
       {FindingKind::EraseCutOff, FindingKind::ChecksumMismatch},
       "an erase was cut off: the block is erased (0xff) from its start to offset 100, with older bytes behind", true,
       true, true},
      {"record past the area",
       [](nvstore::Block& b) {
         sound(b);
         std::string why;
         for (int i = 0; i < 15; ++i)
           EXPECT_TRUE(toolkit::add_record(b, ByteOrder::Big, "f" + std::to_string(i), 4, "x", into(why))) << why;
         // list_end is the offset just behind the last record, so the header written there extends
         // the list by one record.
         const std::size_t end = nvstore::list_end(b);
         // Type 4 with key length 5 ("KEEP" and its zero byte), sense and enable length left zero:
         // 4 + 5 + 512 bytes of text slot = 521, which is how the record at 7969 reaches to 8490.
         b[end] = 4;
         b[end + 1] = 5;
         std::memcpy(b + end + 4, "KEEP", 5);
       },
       {FindingKind::PastArea}, "record 'KEEP' at offset 7969 reaches past the record area, to offset 8490", true, true},
      {"duplicate key", [](nvstore::Block& b) { sound(b), std::memcpy(b + 8 + 4, "mac", 4); },
       {FindingKind::KeyFieldLonger, FindingKind::DuplicateKey}, "", true, true},
      {"unknown type", [](nvstore::Block& b) { sound(b), b[8] = 9; },
       {FindingKind::UnknownType, FindingKind::BytesBehindList}, "record 'count' at offset 8 has type 9, outside 1 to 7",
       true, false},
      {"key field longer than the key", [](nvstore::Block& b) { sound(b), b[8 + 4 + 2] = 0; },
       {FindingKind::KeyFieldLonger}, "record 'co' at offset 8: its key length (6) goes on behind the key's zero byte",
       false, false},
      {"empty key", [](nvstore::Block& b) { sound(b), b[8 + 4] = 0; },
       {FindingKind::KeyFieldLonger, FindingKind::EmptyKey}, "", false, false},
      {"lock record of another type", [](nvstore::Block& b) { sound(b), add_locks(b, 9, 3); },
       {FindingKind::LockRecordType}, "", false, false},
      {"lock group partly there", [](nvstore::Block& b) { sound(b), add_locks(b, 4); },
       {FindingKind::LockGroupPartial},
       "the lock words are partly present; missing: sw_lock3 sw_lock4 sw_lock5 sw_lock6 sw_lock7", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nvstore::Block block{};
    // Cases that damage bytes after sealing set unsealed, so the seal below would not hide that
    // damage behind a fresh checksum.
    c.make(block);
    if (!c.unsealed) seal(block, ByteOrder::Big);
    const std::vector<Finding> findings = findings_of(block);
    std::vector<FindingKind> kinds;
    for (const Finding& f : findings) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.kinds);
    // The first line is compared only where the case gives one and at least one finding came out.
    if (!c.first_line.empty() && !findings.empty())
      EXPECT_EQ(text_of([&](toolkit::Sink out) { toolkit::describe(out, findings[0], block, ByteOrder::Big); }),
                c.first_line);
    std::string why;
    // put_refusal returns true when a change would be refused and writes its reason into why.
    EXPECT_EQ(toolkit::put_refusal(into(why), block, ByteOrder::Big), c.refused) << why;
    EXPECT_EQ(toolkit::count_findings(block, ByteOrder::Big).lossy > 0, c.lossy);
  }
}

// Sealed little-endian but read big-endian: the checksum fails, and the state names the order in
// which it would match.
TEST(Findings, ChecksumStateNamesTheOtherByteOrder) {
  nvstore::Block block;
  sound(block);
  seal(block, ByteOrder::Little);
  EXPECT_FALSE(toolkit::checksum_matches(block, ByteOrder::Big));
  const std::string state =
      text_of([&](toolkit::Sink out) { toolkit::put_checksum_state(out, block, ByteOrder::Big); });
  EXPECT_NE(state.find("does not match the block"), std::string::npos) << state;
  EXPECT_NE(state.find("it matches when read little-endian (use --byte-order little)"), std::string::npos) << state;

  // The tool on the unit has no such option: it says only what it found,
  // also where a change is refused.
  const std::string plain = text_of([&](toolkit::Sink out) {
    toolkit::put_checksum_state(out, block, ByteOrder::Big, toolkit::OrderAdvice::None);
  });
  // Without advice the text after "; " ends at the byte order, with no option named.
  EXPECT_EQ(plain.substr(plain.find("; ")), "; it matches when read little-endian");
  std::string why;
  ASSERT_TRUE(toolkit::put_refusal(into(why), block, ByteOrder::Big, toolkit::OrderAdvice::None));
  // The refusal's reason is exactly the checksum state, with the same advice setting.
  EXPECT_EQ(why, plain);
}

// The cut at 100 leaves the hostname text's zero byte at 41 in place, so unlike the cut at 40 in
// the cases above no text loses it and two findings remain.
TEST(Findings, TornSaveSaysWhereTheErasedBytesStart) {
  nvstore::Block block;
  sound(block);
  std::memset(block + 100, 0xFF, sizeof block - 100);
  const std::vector<Finding> findings = findings_of(block);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(text_of([&](toolkit::Sink out) { toolkit::describe(out, findings[0], block, ByteOrder::Big); }),
            "a save was cut off: the block is erased (0xff) from offset 100 to its end, where the record list should "
            "go on");
}

// Behind the cut of a block that is erased or cut off, nothing is read as a
// record; the records that start in front of it stay whole.
TEST(Findings, ClearingBehindACutKeepsTheRecordsInFrontOfIt) {
  // kept is both how many leading bytes stay as they were and where the list must end after
  // clearing: 163 when the cut at 40 falls inside hostname, which starts at 22, and 8 when the
  // erase runs from the block's start.
  const struct {
    const char* what;
    std::function<void(nvstore::Block&)> cut;  // of a sound block
    std::size_t kept;                           // bytes of the record area kept
    FindingKind kind;
  } cases[] = {
      // The cut goes through the text of "hostname" (at 22 to 163).
      {"a save cut off", [](nvstore::Block& b) { std::memset(b + 40, 0xFF, sizeof b - 40); }, 163,
       FindingKind::TornSave},
      {"an erase cut off", [](nvstore::Block& b) { std::memset(b, 0xFF, 100); }, 8, FindingKind::EraseCutOff},
      {"erased", [](nvstore::Block& b) { std::memset(b, 0xFF, sizeof b); }, 8, FindingKind::Erased},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nvstore::Block block;
    sound(block);
    c.cut(block);
    // Clearing works on a copy so the result can be compared with the cut block.
    nvstore::Block cleared;
    std::memcpy(cleared, block, sizeof cleared);
    Finding cut{};
    ASSERT_TRUE(toolkit::clear_behind_cut(cleared, ByteOrder::Big, cut));
    EXPECT_EQ(cut.kind, c.kind);
    EXPECT_EQ(std::memcmp(cleared, block, c.kept), 0);
    // Everything from kept up to 8184 must be zero, so no cut bytes remain to be read as records.
    EXPECT_EQ(bytes_of(cleared).substr(c.kept, 8184 - c.kept), std::string(8184 - c.kept, '\0'));
    EXPECT_EQ(bytes_of(cleared).substr(8184), bytes_of(block).substr(8184));  // the trailer and the checksum word
    EXPECT_EQ(nvstore::list_end(cleared), c.kept);
  }
  // A sound, sealed block has no cut: clear_behind_cut returns false and changes no byte.
  nvstore::Block block;
  sound(block);
  seal(block, ByteOrder::Big);
  const std::string before = bytes_of(block);
  Finding cut{};
  EXPECT_FALSE(toolkit::clear_behind_cut(block, ByteOrder::Big, cut));
  EXPECT_EQ(bytes_of(block), before);
}

TEST(Findings, LockGroupIsReadInTheImagesByteOrder) {
  nvstore::Block block{};
  std::string why;
  // Every lock word is written little-endian; reading the group in the same order must give back 1
  // to kLockRecords.
  for (int i = 0; i < toolkit::kLockRecords; ++i)
    ASSERT_TRUE(toolkit::add_record(block, ByteOrder::Little, toolkit::lock_key(i), 2, std::to_string(i + 1),
                                       into(why)));
  const toolkit::LockGroup group = toolkit::read_lock_group(block, ByteOrder::Little);
  EXPECT_TRUE(group.complete());
  for (int i = 0; i < toolkit::kLockRecords; ++i) EXPECT_EQ(group.values[i], static_cast<std::uint32_t>(i + 1));
}

}  // namespace
