// The journal's records as the unit's files hold them, byte for byte, so
// that a journal nvconfig wrote before stays readable; records that are
// cut off, damaged or another partition's; and the unit's directory, which
// follows no link and waits for no FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "nvstore/core/journal.h"
#include "nvstore/devices/journal_directory.h"
#include "nvstore/devices/model_files.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/crc32_bitwise.h"

namespace {

using nvstore::RecordState;
using test_support::BlockBuilder;
using test_support::BlockValue;
using test_support::Bytes;

BlockValue block_of(std::uint32_t count) {
  BlockBuilder b;
  b.add(2, "count", test_support::word(count));
  return b.image();
}

void put_be(Bytes& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A record as the format has it: magic, kind, payload size and sequence
// number big-endian, the partition's path in 64 zero-padded bytes, the
// payload, and the common CRC-32 of all that, big-endian.
Bytes record(std::uint32_t kind, std::uint64_t sequence, const std::string& partition, const Bytes& payload) {
  Bytes out = {'n', 'v', 'c', 'j', 'r', 'n', 'l', '1'};
  put_be(out, kind, 4);
  put_be(out, payload.size(), 4);
  put_be(out, sequence, 8);
  Bytes path(64, 0);
  std::memcpy(path.data(), partition.data(), partition.size());
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), payload.begin(), payload.end());
  put_be(out, crc32_common(out.data(), out.size()), 4);
  return out;
}

// A save record's payload: the old block, then the new one.
Bytes both_blocks(const BlockValue& old_block, const BlockValue& new_block) {
  Bytes both = old_block.slice(0, nvstore::kBlockSize);
  const Bytes second = new_block.slice(0, nvstore::kBlockSize);
  both.insert(both.end(), second.begin(), second.end());
  return both;
}

class Journal : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nvstore_journal.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(directory_.open(dir_.c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  nvstore::Journal journal(const char* partition = "/dev/mtd5") { return {directory_.files(), partition}; }
  Bytes file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put_file(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
  nvstore::JournalDirectory directory_;
};

TEST(CommonCrc, IsTheOneEveryoneComputes) {
  EXPECT_EQ(crc32_common(reinterpret_cast<const unsigned char*>("123456789"), 9), 0xCBF43926u);
}

TEST_F(Journal, RecordsAreLaidOutByteForByteAsBefore) {
  const BlockValue old_block = block_of(1), new_block = block_of(2);
  ASSERT_EQ(journal().confirm(old_block.bytes), 0);
  EXPECT_EQ(file("confirmed"), record(2, 1, "/dev/mtd5", old_block.slice(0, nvstore::kBlockSize)));
  ASSERT_EQ(journal().begin_save(&old_block.bytes, new_block.bytes), 0);
  EXPECT_EQ(file("save"), record(1, 2, "/dev/mtd5", both_blocks(old_block, new_block)));
  ASSERT_EQ(journal().write_note("the block is sound"), 0);
  const std::string note = "the block is sound";
  EXPECT_EQ(file("recovered"), record(3, 3, "/dev/mtd5", Bytes(note.begin(), note.end())));
  // Without the old block, only the new one.
  ASSERT_EQ(journal().begin_save(nullptr, new_block.bytes), 0);
  EXPECT_EQ(file("save"), record(1, 4, "/dev/mtd5", new_block.slice(0, nvstore::kBlockSize)));
  struct stat status {};
  ASSERT_EQ(stat((dir_ + "/save").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 077, 0u) << "others may read the record";
  EXPECT_NE(access((dir_ + "/save.new").c_str(), F_OK), 0);
}

TEST_F(Journal, ARecordWrittenBeforeIsRead) {
  const BlockValue old_block = block_of(1), new_block = block_of(2);
  put_file("save", record(1, 41, "/dev/mtd5", both_blocks(old_block, new_block)));
  BlockValue read_new, read_old;
  std::uint64_t sequence = 0;
  bool has_old = false;
  ASSERT_EQ(journal().read_save(sequence, read_new.bytes, &read_old.bytes, has_old), RecordState::Valid);
  EXPECT_EQ(sequence, 41u);
  EXPECT_TRUE(has_old);
  EXPECT_EQ(read_new, new_block);
  EXPECT_EQ(read_old, old_block);
  // Without a place for the old block, the new one all the same.
  BlockValue only_new;
  ASSERT_EQ(journal().read_save(sequence, only_new.bytes, nullptr, has_old), RecordState::Valid);
  EXPECT_EQ(only_new, new_block);
  // The next record takes the next number.
  ASSERT_EQ(journal().confirm(new_block.bytes), 0);
  ASSERT_EQ(journal().read_confirmed(sequence, read_new.bytes), RecordState::Valid);
  EXPECT_EQ(sequence, 42u);
}

TEST_F(Journal, RecordsThatAreNotWholeAreNotUsed) {
  const Bytes good = record(2, 7, "/dev/mtd5", block_of(1).slice(0, nvstore::kBlockSize));
  Bytes flipped = good, longer = good, other = record(2, 7, "/dev/mtd4", block_of(1).slice(0, 8192));
  flipped[100] ^= 1;
  longer.push_back(0);
  const struct {
    const char* what;
    Bytes bytes;
    RecordState state;
  } cases[] = {
      {"whole", good, RecordState::Valid},
      {"cut off", Bytes(good.begin(), good.end() - 1), RecordState::Invalid},
      {"a bit flipped", flipped, RecordState::Invalid},
      {"a byte too many", longer, RecordState::Invalid},
      {"all zero", Bytes(good.size(), 0), RecordState::Invalid},
      {"empty", Bytes(), RecordState::Invalid},
      {"another partition's", other, RecordState::OtherPartition},
  };
  for (const auto& c : cases) {
    put_file("confirmed", c.bytes);
    BlockValue block;
    std::uint64_t sequence;
    EXPECT_EQ(journal().read_confirmed(sequence, block.bytes), c.state) << c.what;
  }
  unlink((dir_ + "/confirmed").c_str());
  BlockValue block;
  std::uint64_t sequence;
  EXPECT_EQ(journal().read_confirmed(sequence, block.bytes), RecordState::Missing);
}

// A journal serves one partition: beside another's record, none is
// written, whatever kind, and the other's path is named; its own records
// and an empty journal take them.
TEST_F(Journal, AnotherPartitionsRecordsAreNeverReplaced) {
  const BlockValue block = block_of(1);
  char other[nvstore::kPartitionNameSize];
  EXPECT_FALSE(journal("/work/unit.bin").holds_other_partition(other));
  ASSERT_EQ(journal("/work/unit.bin").confirm(block.bytes), 0);
  EXPECT_FALSE(journal("/work/unit.bin").holds_other_partition(other));
  const Bytes a_block = block.slice(0, nvstore::kBlockSize);
  const struct {
    const char* name;
    std::uint32_t kind;
    Bytes payload;
  } kinds[] = {{"save", 1, a_block}, {"confirmed", 2, a_block}, {"recovered", 3, {'o', 'k'}}};
  for (const auto& [name, kind, payload] : kinds) {
    std::system(("rm -f " + dir_ + "/*").c_str());
    const Bytes theirs = record(kind, 7, "/dev/mtd5", payload);
    put_file(name, theirs);
    nvstore::Journal ours = journal("/work/unit.bin");
    EXPECT_TRUE(ours.holds_other_partition(other)) << name;
    EXPECT_STREQ(other, "/dev/mtd5") << name;
    EXPECT_TRUE(ours.holds_other_partition(nullptr)) << name;
    EXPECT_EQ(ours.begin_save(&block.bytes, block.bytes), EXDEV) << name;
    EXPECT_EQ(ours.confirm(block.bytes), EXDEV) << name;
    EXPECT_EQ(ours.write_note("the block is sound"), EXDEV) << name;
    EXPECT_EQ(file(name), theirs) << name;
    EXPECT_EQ(file("save.new"), Bytes()) << name << ": nothing was begun";
    EXPECT_FALSE(journal("/dev/mtd5").holds_other_partition(other)) << name;
  }
  // A name that fills its field, as only damage writes it, is cut short.
  std::system(("rm -f " + dir_ + "/*").c_str());
  put_file("confirmed", record(2, 7, std::string(64, 'x'), block.slice(0, nvstore::kBlockSize)));
  EXPECT_TRUE(journal("/work/unit.bin").holds_other_partition(other));
  EXPECT_EQ(std::string(other), std::string(63, 'x'));
}

// What is in the directory is opened as it is: a link is not followed, to
// read or to replace, and a FIFO is not waited for.
TEST_F(Journal, TheDirectoryFollowsNoLinkAndWaitsForNoFifo) {
  const BlockValue block = block_of(1);
  ASSERT_EQ(mkfifo((dir_ + "/confirmed").c_str(), 0600), 0);
  alarm(20);  // a wait would end the test program
  std::uint64_t sequence;
  BlockValue read;
  EXPECT_EQ(journal().read_confirmed(sequence, read.bytes), RecordState::Invalid);
  EXPECT_EQ(journal().confirm(block.bytes), 0);
  alarm(0);
  EXPECT_EQ(journal().read_confirmed(sequence, read.bytes), RecordState::Valid);

  const std::string elsewhere = dir_ + "/elsewhere";
  const Bytes kept = record(2, 9, "/dev/mtd5", block_of(5).slice(0, nvstore::kBlockSize));
  put_file("elsewhere", kept);
  unlink((dir_ + "/confirmed").c_str());
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir_ + "/confirmed").c_str()), 0);
  EXPECT_EQ(journal().read_confirmed(sequence, read.bytes), RecordState::Invalid);
  EXPECT_EQ(journal().confirm(block.bytes), 0);
  EXPECT_EQ(file("elsewhere"), kept) << "the link's target was written";
  EXPECT_EQ(journal().read_confirmed(sequence, read.bytes), RecordState::Valid);

  // The directory itself: never through a link, never made.
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
  nvstore::JournalDirectory other;
  EXPECT_NE(other.open((dir_ + "/link").c_str()), 0);
  EXPECT_EQ(other.open((dir_ + "/missing").c_str()), ENOENT);
  EXPECT_NE(access((dir_ + "/missing").c_str(), F_OK), 0);
}

// Every step of a record written where the power fails half-way leaves the
// file before it or the record whole, never a part of one.
TEST(JournalCuts, ARecordIsThereWholeOrNotAtAll) {
  test_support::Power power;
  test_support::ModelFiles files(power);
  const BlockValue first = block_of(1), second = block_of(2);
  nvstore::Journal journal(files.files(), "/dev/mtd5");
  ASSERT_EQ(journal.confirm(first.bytes), 0);
  test_support::ModelFiles::Snapshot start;
  files.save_to(start);
  power.restore();
  ASSERT_EQ(journal.confirm(second.bytes), 0);
  const unsigned steps = power.steps();
  ASSERT_GT(steps, 3u);
  for (unsigned step = 1; step <= steps; ++step) {
    for (const auto style : {test_support::CutStyle::Nothing, test_support::CutStyle::Prefix}) {
      files.load_from(start);
      power.restore();
      power.cut_at(step, style, 100);
      const int error = journal.confirm(second.bytes);
      power.restore();
      files.reboot();
      BlockValue read;
      std::uint64_t sequence;
      ASSERT_EQ(journal.read_confirmed(sequence, read.bytes), RecordState::Valid) << step;
      EXPECT_TRUE(read == first || read == second) << step;
      EXPECT_TRUE(read == second || error != 0) << step << ": a record said written is not there";
    }
  }
}

}  // namespace
