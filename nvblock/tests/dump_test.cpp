// nvblock on whole-chip dumps, as a repair technician reads them: scan finds
// where the blocks start, diff compares a block in one file with one at
// another offset in another, and show and get never read erased bytes as
// records without saying so.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "nvblock/tests/tool_runner.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using namespace nvblock_test;
using test_support::BlockBuilder;
using test_support::text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

std::string hex_offset(std::size_t offset) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%08zx", offset);
  return text;
}

// Where the dump holds what.
constexpr std::size_t kSound = 0x80000, kLittle = 0x100000, kUnsealed = 0x140000, kDamaged = 0x180000,
                      kTorn = 0x1C0000, kUnaligned = 0x240100, kErased = 0x40000, kZero = 0xC0000,
                      kDumpSize = 0x280000;

class Dumps : public Nvblock {
 protected:
  void SetUp() override {
    Nvblock::SetUp();
    dump_ = dir_ + "/dump.bin";
    factory_ = dir_ + "/factory.bin";
    ok({"new", factory_, "--from", "-"}, "%header=4e56424c4b000001\nhostname:3=unit-7\nboot_count:2=16\n");
    little_ = dir_ + "/little.bin";
    ok({"new", little_, "--byte-order", "little", "--from", "-"}, "hostname:3=unit-9\nboot_count:2=3\n");
    const std::string sound = read_file(factory_);

    // A boot loader and a file system (random bytes), erased flash, a run
    // of zero bytes, and blocks at chosen offsets.
    std::mt19937 random(35);
    std::string bytes(kDumpSize, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::fill(bytes.begin() + kErased, bytes.begin() + kZero, '\xff');
    std::fill(bytes.begin() + kZero, bytes.begin() + kLittle, '\0');
    std::fill(bytes.begin() + kTorn, bytes.begin() + 0x200000, '\xff');
    bytes.replace(kSound, 8192, sound);
    bytes.replace(kLittle, 8192, read_file(little_));
    // A value changed without a fresh checksum: the list still walks cleanly.
    std::string unsealed = sound;
    unsealed.replace(unsealed.find("unit-7"), 6, "unit-8");
    bytes.replace(kUnsealed, 8192, unsealed);
    // A key twice under a matching checksum: damage, found by its checksum.
    BlockBuilder twice;
    twice.add(2, "count", {0, 0, 0, 1}).add(2, "count", {0, 0, 0, 2});
    bytes.replace(kDamaged, 8192, with_checksum(twice.image().bytes));
    // A save cut off after its first record: never a block, as the cut
    // has no checksum and its list runs into erased bytes.
    bytes.replace(kTorn, 40, sound.substr(0, 40));
    bytes.replace(kUnaligned, 8192, sound);
    write_file(dump_, bytes);
  }

  // What check says of the block at `offset`, one line: its lines joined.
  std::string check_line(std::size_t offset, const std::string& order = "big") {
    const Result r = run({"check", dump_, "--offset", std::to_string(offset), "--byte-order", order});
    EXPECT_NE(r.status, 2) << r.err;
    std::string line;
    for (const std::string& part : lines_of(r.out)) line += (line.empty() ? "" : "; ") + part.substr(dump_.size() + 2);
    return hex_offset(offset) + ": " + line;
  }

  std::string dump_, factory_, little_;
};

TEST_F(Dumps, ScanListsWhereBlocksStartWithWhatCheckSays) {
  const Result r = run({"scan", dump_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  EXPECT_EQ(lines, (std::vector<std::string>{check_line(kSound), check_line(kLittle), check_line(kUnsealed),
                                             check_line(kDamaged)}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], hex_offset(kSound) + ": checksum " + checksum_hex(read_file(factory_)) + " matches; no findings");
  EXPECT_TRUE(contains(lines[1], "it matches when read little-endian (use --byte-order little); 1 finding")) << lines[1];
  EXPECT_TRUE(contains(lines[2], "does not match the block")) << lines[2];
  EXPECT_TRUE(contains(lines[3], " matches; key 'count' appears again at offset 22 (first at 8); 1 finding"))
      << lines[3];

  // In the other byte order, the same blocks, with what check says then.
  const Result little = run({"scan", dump_, "--byte-order", "little"});
  EXPECT_EQ(lines_of(little.out),
            (std::vector<std::string>{check_line(kSound, "little"), check_line(kLittle, "little"),
                                      check_line(kUnsealed, "little"), check_line(kDamaged, "little")}));
  EXPECT_EQ(little.status, 0);
  EXPECT_TRUE(contains(little.out, hex_offset(kLittle) + ": checksum " + checksum_word_little_endian(read_file(little_)) +
                                       " matches; no findings\n"))
      << little.out;

  // Standard input, read as it comes, finds the same.
  EXPECT_EQ(ok({"scan", "-"}, read_file(dump_)), r.out);
  // A finer step finds the block between the 512-byte boundaries too.
  const Result fine = run({"scan", dump_, "--step", "256"});
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(lines_of(fine.out).back(), check_line(kUnaligned));
  EXPECT_EQ(lines_of(fine.out).size(), 5u) << fine.out;
  // A coarser one passes over the block at 0x140000.
  const Result coarse = run({"scan", dump_, "--step=0x80000"});
  EXPECT_EQ(coarse.out, check_line(kSound) + "\n" + check_line(kLittle) + "\n" + check_line(kDamaged) + "\n");
}

TEST_F(Dumps, ScanJsonIsCheckJsonWithTheOffset) {
  const Result r = run({"scan", dump_, "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (std::size_t offset : {kSound, kLittle, kUnsealed, kDamaged}) {
    const std::string check = run({"check", dump_, "--offset", std::to_string(offset), "--format", "json"}).out;
    const std::string image_member = "{\"image\": \"" + dump_ + "\", ";
    ASSERT_EQ(check.substr(0, image_member.size()), image_member);
    expected += "{\"offset\": " + std::to_string(offset) + ", " + check.substr(image_member.size());
  }
  EXPECT_EQ(r.out, expected);
}

TEST_F(Dumps, ScanThatFindsNoBlockSaysSoAndExitsWith1) {
  const std::string dump = read_file(dump_);
  const struct {
    const char* what;
    std::string bytes;
    std::string said;  // behind the file's name
  } cases[] = {
      {"random bytes", dump.substr(0, kErased), ": 497 offsets tried, 512 bytes apart (--step 1 tries every offset); a block whose checksum does not match is told from other data by two records or more"},
      {"erased", dump.substr(kErased, 0x20000), ": 241 offsets tried, 512 bytes apart (--step 1 tries every offset); a block whose checksum does not match is told from other data by two records or more"},
      {"zero bytes", dump.substr(kZero, 0x20000), ": 241 offsets tried, 512 bytes apart (--step 1 tries every offset); a block whose checksum does not match is told from other data by two records or more"},
      {"a save cut off", dump.substr(kTorn, 0x20000), ": 241 offsets tried, 512 bytes apart (--step 1 tries every offset); a block whose checksum does not match is told from other data by two records or more"},
      {"less than a block", dump.substr(kSound, 8191), ": it is shorter than a block (8192 bytes)"},
  };
  const std::string file = dir_ + "/part.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.bytes);
    const Result r = run({"scan", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nvblock: no block in " + file + c.said + "\n");
  }
  const Result refused = run({"scan", dump_, "--offset", "0"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "--offset does not apply")) << refused.err;
  EXPECT_EQ(run({"scan", dump_, "--step", "0"}).status, 2);
  EXPECT_EQ(run({"scan", dir_ + "/missing.bin"}).status, 2);
}

// A firmware image holds no block: random pieces (compressed code, binary
// tables) each padded with zero bytes to its erase block. Records with
// binary keys, or a single stray one, walk cleanly into the padding; none
// of them is a block, at any step.
TEST_F(Dumps, ScanOfFirmwareWithoutABlockFindsNone) {
  std::mt19937 random(7);
  std::string firmware;
  while (firmware.size() < 0x200000) {
    std::string piece(1 + random() % 0x10000, '\0');
    for (char& c : piece) c = static_cast<char>(random());
    firmware += piece + std::string(0x10000 - piece.size() % 0x10000, '\0');
  }
  const std::string file = dir_ + "/firmware.bin";
  write_file(file, firmware);
  for (const char* step : {"512", "1"}) {
    SCOPED_TRACE(std::string("--step ") + step);
    const Result r = run({"scan", file, "--step", step});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 0u) << r.out.substr(0, 400);
    EXPECT_TRUE(contains(r.err, "no block in " + file)) << r.err;
  }
}

// A block with a zero header, sealed little-endian, in zero bytes: windows
// shifted into it match their checksum too (zero bytes in front do not
// change it); scan lists the block alone, at any step.
TEST_F(Dumps, ScanListsAZeroHeadedBlockOnce) {
  const std::string block = read_file(little_);
  ASSERT_EQ(block.substr(0, 8), std::string(8, '\0')) << "the fixture needs a zero header";
  constexpr std::size_t kAt = 0x8000;
  std::string bytes(0x20000, '\0');
  bytes.replace(kAt, 8192, block);
  const std::string file = dir_ + "/zeros.bin";
  write_file(file, bytes);
  for (const char* step : {"1", "512"}) {
    SCOPED_TRACE(std::string("--step ") + step);
    const Result r = run({"scan", file, "--step", step, "--byte-order", "little"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{hex_offset(kAt) + ": " + "checksum " +
                                                        checksum_word_little_endian(block) + " matches; no findings"})
        << r.out;
  }
}

// A block a save cut off is what a technician scans a returned unit's dump
// for: it is found by its records in front of the cut, and said to be cut.
TEST_F(Dumps, ScanFindsABlockASaveCutOff) {
  std::string block = read_file(factory_);
  block.replace(2000, block.size() - 2000, std::string(block.size() - 2000, '\xff'));
  constexpr std::size_t kAt = 0x2000;
  std::string bytes(0x6000, '\0');
  bytes.replace(kAt, 8192, block);
  const std::string file = dir_ + "/cut.bin";
  write_file(file, bytes);
  for (const char* step : {"1", "512"}) {
    SCOPED_TRACE(std::string("--step ") + step);
    const Result r = run({"scan", file, "--step", step});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].rfind(hex_offset(kAt) + ": ", 0), 0u) << r.out;
    EXPECT_NE(lines[0].find("cut off"), std::string::npos) << r.out;
  }
}

TEST_F(Dumps, DiffTakesAnOffsetForEachSide) {
  const std::string offset = std::to_string(kSound);
  // The factory image against the block in the dump.
  EXPECT_EQ(run({"diff", factory_, dump_, "--right-offset", offset}).status, 0);
  EXPECT_EQ(run({"diff", dump_, factory_, "--left-offset=" + hex_offset(kSound)}).status, 0);
  // One --offset for both cannot reach into the dump alone.
  EXPECT_EQ(run({"diff", factory_, dump_, "--offset", offset}).status, 2);

  const Result changed = run({"diff", factory_, dump_, "--right-offset", std::to_string(kUnsealed)});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.out, "~ hostname: type 3 unit-7 -> type 3 unit-8\n");
  // --offset goes for a side without its own.
  const std::string copy = dir_ + "/copy.bin";
  std::string moved = read_file(dump_);
  moved.replace(0x8000, 8192, moved.substr(kUnsealed, 8192));
  write_file(copy, moved);
  EXPECT_EQ(run({"diff", dump_, copy, "--offset", std::to_string(kUnsealed), "--right-offset", "0x8000"}).status, 0);
  EXPECT_EQ(run({"diff", dump_, copy, "--offset", std::to_string(kUnsealed)}).status, 0);
  EXPECT_EQ(run({"diff", copy, dump_, "--offset", "0x8000", "--right-offset", offset}).out,
            "~ hostname: type 3 unit-8 -> type 3 unit-7\n");

  for (const std::string other : {"show", "get", "check"}) {
    const Result refused = run({other, dump_, "x", "--left-offset", "0"});
    EXPECT_EQ(refused.status, 2) << other;
    EXPECT_TRUE(contains(refused.err, "--left-offset and --right-offset go with diff only")) << refused.err;
  }
}

// An erased region shows as erased in every format, without the records an
// erased block would read as, and exits as check does.
TEST_F(Dumps, ShowOfAnErasedRegionSaysSo) {
  const std::string erased = std::to_string(kErased);
  const std::string said = "the block is erased (all bytes 0xff): it holds no records";
  EXPECT_EQ(run({"check", dump_, "--offset", erased}).status, 1);

  const Result table = run({"show", dump_, "--offset", erased});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.out, "header ffffffffffffffff  trailer ffffffff\n"
                       "offset type  key                      enable    value\n" +
                           said + "\nlock words: none\nchecksum 0xffffffff does not match the block (" +
                           checksum_hex(std::string(8192, '\xff')) + ")\n");
  const Result json = run({"show", dump_, "--offset", erased, "--format", "json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(contains(json.out, "\"records\": [], \"lock_words\": null, ")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"cut_off\": {\"offset\": null, \"damage\": true, \"lossy\": true, \"text\": \"" +
                                     said + "\"}}\n"))
      << json.out;
  const Result env = run({"show", dump_, "--offset", erased, "--format", "env"});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.out, "# " + said + "\n%header=ffffffffffffffff\n%trailer=ffffffff\n");
  const Result dump = run({"show", dump_, "--offset", erased, "--format", "dump"});
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(dump.out, "");
  EXPECT_EQ(dump.err, "nvblock: " + dump_ + ": " + said + "\n");
  // Settings lines of an erased block rebuild no records.
  ok({"new", dir_ + "/rebuilt.bin", "--from", "-"}, env.out);
  EXPECT_TRUE(contains(ok({"show", dir_ + "/rebuilt.bin"}), "value\nlock words: none\n"));
}

// Behind a cut save lie erased bytes: only the records in front of the cut
// are shown and found, the cut is said, and get's status says damage.
TEST_F(Dumps, ShowAndGetOfACutSaveStopAtTheCut) {
  const std::string torn = std::to_string(kTorn);
  const std::string cut = "a save was cut off: the block is erased (0xff) from offset 40 to its end, where the "
                          "record list should go on";
  const Result table = run({"show", dump_, "--offset", torn});
  EXPECT_EQ(table.status, 1);
  const std::vector<std::string> lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 6u) << table.out;
  EXPECT_EQ(lines[2], "     8    3  hostname                 -         unit-7");
  EXPECT_EQ(lines[3], cut);
  const Result env = run({"show", dump_, "--offset", torn, "--format", "env"});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(lines_of(env.out)[0], "# " + cut);
  EXPECT_FALSE(contains(env.out, "\\xff\\xff")) << env.out;
  EXPECT_TRUE(contains(env.err, cut)) << env.err;

  const Result found = run({"get", dump_, "hostname", "--offset", torn});
  EXPECT_EQ(found.status, 3);
  EXPECT_EQ(found.out, "unit-7\n");
  EXPECT_EQ(found.err, "nvblock: warning: " + dump_ + " is damaged: " + cut +
                           " (and 1 more); what is printed may be wrong ('nvblock check' lists every finding)\n");
  // A key behind the cut is missing; damage outranks that.
  const Result missing = run({"get", dump_, "hostname", "boot_count", "--offset", torn});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.out, "unit-7\n");
  EXPECT_TRUE(contains(missing.err, "nvblock: no record 'boot_count'\n")) << missing.err;
  const Result erased = run({"get", dump_, "hostname", "--offset", std::to_string(kErased)});
  EXPECT_EQ(erased.status, 3);
  EXPECT_EQ(erased.out, "");
}

// A missing key in a damaged block exits 3, as on the unit; in a sound one 1.
TEST_F(Dumps, DamageOutranksAMissingKey) {
  const struct {
    std::size_t offset;
    const char* keys;
    int status;
    std::string out;
  } cases[] = {
      {kSound, "nokey", 1, ""},
      {kSound, "hostname", 0, "unit-7\n"},
      {kUnsealed, "nokey", 3, ""},
      {kUnsealed, "hostname", 3, "unit-8\n"},
      {kDamaged, "nokey", 3, ""},
      {kDamaged, "count", 3, "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_offset(c.offset) + " " + c.keys);
    const Result r = run({"get", dump_, c.keys, "--offset", std::to_string(c.offset)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(contains(r.err, " is damaged: "), c.status == 3) << r.err;
  }
}

// "1 finding", not "1 findings".
TEST_F(Dumps, FindingsAreCountedInEnglish) {
  const Result one = run({"check", little_});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(lines_of(one.out).back(), little_ + ": 1 finding");
  const Result two = run({"check", dump_, "--offset", std::to_string(kTorn)});
  EXPECT_EQ(lines_of(two.out).back(), dump_ + ": 2 findings") << two.out;
  EXPECT_EQ(lines_of(ok({"check", factory_})).back(), factory_ + ": no findings");
}

}  // namespace
