// Loading and saving through the exported functions, on the simulated partition.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "nvstore.h"
#include "support/block_builder.h"
#include "support/capture_stdout.h"
#include "support/fake_partition.h"

namespace fake_partition {
// Lets gtest print an Op by name when an op list differs. The names are indexed by the
// enumerator's value, so they must follow Op's declared order.
void PrintTo(Op op, std::ostream* out) {
  static const char* const names[] = {"open", "read", "write", "ioctl", "close"};
  *out << names[static_cast<int>(op)];
}
}  // namespace fake_partition

namespace {

using fake_partition::Op;
using test_support::BlockBuilder;
using test_support::BlockImage;
using test_support::Bytes;
using test_support::capture_stdout;
using test_support::text;
using test_support::word;

// Three records, then four 0x11 bytes over the checksum field, so a load shows whether it checks
// the checksum and a save shows whether it recomputes it.
BlockImage sample_block() {
  BlockBuilder b;
  b.add(2, "sw_lock_len", word(5)).add({3, "name", text("device"), "en"}).add(6, "mac", Bytes(6, 7));
  BlockImage image = b.image();
  std::memset(image.bytes + nvstore::kChecksumOffset, 0x11, 4);  // not the block's checksum
  return image;
}

// Copies the block to the partition's first bytes; the rest stays as the last reset left it.
void put_on_partition(const BlockImage& image) {
  std::memcpy(fake_partition::contents().data(), image.bytes, sizeof image.bytes);
}

BlockImage partition_block() {
  BlockImage image;
  std::memcpy(image.bytes, fake_partition::contents().data(), sizeof image.bytes);
  return image;
}

// A save: unlock, erase and write, then read back what was written.
const std::vector<Op> kSaveOps = {Op::Open, Op::Ioctl, Op::Ioctl, Op::Write, Op::Close,
                                  Op::Open, Op::Read, Op::Close};

// The library's block, as the dump shows it: equal dumps, equal records.
std::string dumped() {
  return capture_stdout([] { config_dumpall(); });
}

class FlashPartition : public testing::Test {
 protected:
  // The library holds the sample block before each test. The second reset clears the recorded
  // calls and the partition, so each test sees only its own operations.
  void SetUp() override {
    fake_partition::reset();
    put_on_partition(sample_block());
    ASSERT_EQ(config_init(), 0);
    fake_partition::reset();
  }
  void TearDown() override { EXPECT_EQ(fake_partition::open_descriptors(), 0); }
};

// The stored checksum is four 0x11 bytes, yet the load succeeds and prints nothing: one open, one
// read of the whole 8192-byte block, one close.
TEST_F(FlashPartition, LoadReadsTheWholeBlockWithoutVerifyingIt) {
  put_on_partition(sample_block());
  std::string out = capture_stdout([] { EXPECT_EQ(config_init(), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(fake_partition::ops(), (std::vector<Op>{Op::Open, Op::Read, Op::Close}));
  // For an open, request holds the flags it was given.
  EXPECT_EQ(fake_partition::calls()[0].request, static_cast<unsigned long>(O_RDWR));
  EXPECT_EQ(fake_partition::calls()[1].count, 8192u);
  char name[128];
  ASSERT_EQ(config_get("name", name), 0);
  EXPECT_STREQ(name, "device");
}

// Each case puts another block on the partition and makes the load fail. config_init must return
// -1, print the reason and keep the sample block it already held, as the dump taken before shows.
TEST_F(FlashPartition, FailedLoadPrintsWhyAndKeepsTheBlock) {
  const std::string before = dumped();
  const struct {
    const char* what;
    void (*plan)();
    const char* printed;
    int closes;
  } cases[] = {
      {"open fails", [] { fake_partition::fail(Op::Open, ENOENT); },
       "Open node [/dev/mtd5] fail [2] !\n", 0},
      {"read fails", [] { fake_partition::fail(Op::Read, EIO); },
       "Read configuration fail [5], len=-1\n", 1},
      {"read fails after part of the block",
       [] {
         // The first read returns only 1000 bytes, and the second, asking for the rest, fails with
         // EIO.
         fake_partition::limit(Op::Read, 1000, 0);
         fake_partition::fail(Op::Read, EIO, 1);
       },
       "Read configuration fail [5], len=-1\n", 1},
      // The data ends: no error, whatever errno held before.
      {"partition ends after 4096 bytes", [] { fake_partition::reset(4096); },
       "Read configuration fail [0], len=4096\n", 1},
      {"empty partition", [] { fake_partition::reset(0); },
       "Read configuration fail [0], len=0\n", 1},
  };
  for (const auto& c : cases) {
    fake_partition::reset();
    BlockBuilder other;
    other.add(2, "other", word(1));
    put_on_partition(other.image());
    c.plan();
    // A stale EBUSY would show as [16]; the cases where the data ends expect [0] instead.
    errno = EBUSY;
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), -1); }), c.printed) << c.what;
    const auto ops = fake_partition::ops();
    // The partition is closed once whenever it was opened, and not at all when the open failed.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), Op::Close), c.closes) << c.what;
    EXPECT_EQ(dumped(), before) << c.what;
  }
}

TEST_F(FlashPartition, ShortReadsAreResumedUntilTheWholeBlockIsRead) {
  BlockBuilder other;
  // fill_until(8000) pushes "last" near the block's end, so it is only found if every short read
  // is resumed.
  other.add(2, "other", word(1)).add(3, "near the end", text("x")).fill_until(8000).add(2, "last", word(2));
  put_on_partition(other.image());
  fake_partition::limit(Op::Read, 100, 0);
  fake_partition::limit(Op::Read, 5000, 1);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "");
  std::vector<std::size_t> asked;
  for (const auto& call : fake_partition::calls())
    if (call.op == Op::Read) asked.push_back(call.count);
  // Each read asks for what is still missing: 8192, then 8192 - 100 = 8092, then 8092 - 5000 =
  // 3092, which the third read delivers whole.
  EXPECT_EQ(asked, (std::vector<std::size_t>{8192, 8092, 3092}));

  std::uint32_t last = 0;
  ASSERT_EQ(config_get("last", &last), 0);
  EXPECT_EQ(last, 2u);
  fake_partition::reset();
  put_on_partition(other.image());
  // A load without short reads must give the same dump, so the pieces were joined in order.
  const std::string loaded = dumped();
  ASSERT_EQ(config_init(), 0);
  EXPECT_EQ(dumped(), loaded);
}

TEST_F(FlashPartition, SaveUnlocksErasesAndWritesTheChecksummedBlock) {
  ASSERT_EQ(config_set("name", "changed"), 0);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");

  // Then read back from the start of the partition.
  const auto& calls = fake_partition::calls();
  // Open read-write, unlock and erase by ioctl, write, close, then open again and read the block
  // back to verify it.
  ASSERT_EQ(fake_partition::ops(), kSaveOps);
  EXPECT_EQ(calls[0].request, static_cast<unsigned long>(O_RDWR));
  EXPECT_EQ(calls[1].request, MEMUNLOCK);
  EXPECT_EQ(calls[2].request, MEMERASE);
  for (int i : {1, 2}) {
    EXPECT_EQ(calls[i].start, 0u);
    // Unlock and erase both cover 131072 bytes from offset 0, a range larger than the 8192-byte
    // block.
    EXPECT_EQ(calls[i].length, 131072u);
  }
  EXPECT_EQ(calls[3].count, 8192u);
  // The read-back uses a read-only descriptor of its own.
  EXPECT_EQ(calls[5].request, static_cast<unsigned long>(O_RDONLY));
  EXPECT_EQ(calls[6].count, 8192u);

  // What reached the flash is the changed block, closed by its checksum, with
  // the header and trailer as loaded and the rest of the erase range blank.
  BlockImage expected = sample_block();
  ASSERT_EQ(nvstore::set_value(expected.bytes, "name", "changed"), 0);
  // The checksum covers bytes 0 to 8187 and is stored in host byte order in the last four bytes,
  // 8188 to 8191.
  const std::uint32_t crc = cyg_crc32(expected.bytes, 8188);
  std::memcpy(expected.bytes + 8188, &crc, 4);
  EXPECT_EQ(partition_block(), expected);
  const auto& flash = fake_partition::contents();
  // Bytes 8192 through 131071 were erased and not written, so they read 0xFF.
  EXPECT_TRUE(std::all_of(flash.begin() + 8192, flash.begin() + 131072,
                          [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(flash[131072], 0xFF);  // untouched: the fake starts erased too

  // The checksum also stays in memory and the block loads back as saved.
  fake_partition::reset();
  put_on_partition(expected);
  const std::string saved = dumped();
  ASSERT_EQ(config_init(), 0);
  EXPECT_EQ(dumped(), saved);
}

// Each case fails one step of the save. config_write must return -1, print why, end with no open
// descriptor and leave the records in memory as they were.
TEST_F(FlashPartition, FailedSavePrintsWhyAndClosesThePartition) {
  const std::string records = dumped();
  const struct {
    const char* what;
    void (*plan)();
    const char* printed;
    std::vector<Op> ops;
  } cases[] = {
      {"open fails", [] { fake_partition::fail(Op::Open, EACCES); },
       "Open node [/dev/mtd5] fail [13] !\n", {Op::Open}},
      {"unlock fails", [] { fake_partition::fail(Op::Ioctl, EPERM, 0); }, "Unlock block fail !\n",
       {Op::Open, Op::Ioctl, Op::Close}},
      {"erase fails", [] { fake_partition::fail(Op::Ioctl, EIO, 1); }, "Erase block fail !\n",
       {Op::Open, Op::Ioctl, Op::Ioctl, Op::Close}},
      {"write fails", [] { fake_partition::fail(Op::Write, ENOSPC); },
       "Write configuration fail [28] !\n", {Op::Open, Op::Ioctl, Op::Ioctl, Op::Write, Op::Close}},
      {"write makes no progress", [] { fake_partition::limit(Op::Write, 0); },
       "Write configuration fail [5] !\n", {Op::Open, Op::Ioctl, Op::Ioctl, Op::Write, Op::Close}},
      // The read-back.
      {"erase does nothing over an older block",
       [] {
         BlockBuilder older;
         older.add(2, "older", word(1));
         put_on_partition(older.image());
         // The partition holds another block and the erase leaves it in place, so the read-back
         // does not find what was written.
         fake_partition::erases_do_nothing();
       },
       "Verify configuration fail !\n", kSaveOps},
      {"a bit does not stick", [] { fake_partition::bits_do_not_stick(4000, 0x01); },
       "Verify configuration fail !\n", kSaveOps},
      {"reopening for the read-back fails", [] { fake_partition::fail(Op::Open, EIO, 1); },
       "Verify configuration fail !\n", {Op::Open, Op::Ioctl, Op::Ioctl, Op::Write, Op::Close, Op::Open}},
      {"read-back fails", [] { fake_partition::fail(Op::Read, EIO); }, "Verify configuration fail !\n",
       kSaveOps},
      {"read-back ends early",
       [] {
         // The read-back gets 4096 bytes and then the end of the data, so it has fewer than 8192
         // bytes to compare; both reads show in the ops.
         fake_partition::limit(Op::Read, 4096, 0);
         fake_partition::limit(Op::Read, 0, 1);
       },
       "Verify configuration fail !\n",
       {Op::Open, Op::Ioctl, Op::Ioctl, Op::Write, Op::Close, Op::Open, Op::Read, Op::Read, Op::Close}},
  };
  for (const auto& c : cases) {
    // Resetting before the plan gives each case a fresh partition and an empty call record.
    fake_partition::reset();
    c.plan();
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), c.printed) << c.what;
    EXPECT_EQ(fake_partition::ops(), c.ops) << c.what;
    EXPECT_EQ(fake_partition::open_descriptors(), 0) << c.what;
    EXPECT_EQ(dumped(), records) << c.what;
  }
}

// The read-back compares what the flash holds, so faults that leave the
// written bytes right do not fail a save.
TEST_F(FlashPartition, FaultsThatLeaveTheBlockIntactDoNotFailTheSave) {
  const struct {
    const char* what;
    void (*plan)();
  } cases[] = {
      {"erase does nothing on erased flash", [] { fake_partition::erases_do_nothing(); }},
      {"a bit that does not stick where the block has it set",
       [] { fake_partition::bits_do_not_stick(0, 0xA0); }},  // the header's first byte is 0xA0
  };
  for (const auto& c : cases) {
    fake_partition::reset();
    c.plan();
    // Both saves succeed silently and run the full sequence of operations.
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "") << c.what;
    EXPECT_EQ(fake_partition::ops(), kSaveOps) << c.what;
    BlockImage written = partition_block();
    std::uint32_t crc;
    std::memcpy(&crc, written.bytes + 8188, 4);
    // The checksum in the last four bytes matches a CRC-32 of the 8188 bytes before it.
    EXPECT_EQ(crc, cyg_crc32(written.bytes, 8188)) << c.what;
  }
}

// An unlock refused with either error does not stop the save. The erase still follows as the third
// call, and the whole block is written with its checksum.
TEST_F(FlashPartition, FlashWithoutLockingIsSavedWithoutUnlocking) {
  // EOPNOTSUPP and the kernel's ENOTSUPP (524) mean the chip has no locks.
  for (const int error : {EOPNOTSUPP, 524}) {
    fake_partition::reset();
    fake_partition::fail(Op::Ioctl, error, 0);
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "") << error;
    EXPECT_EQ(fake_partition::ops(), kSaveOps);
    EXPECT_EQ(fake_partition::calls()[2].request, MEMERASE);
    BlockImage written = partition_block();
    std::uint32_t crc;
    std::memcpy(&crc, written.bytes + 8188, 4);
    EXPECT_EQ(crc, cyg_crc32(written.bytes, 8188)) << error;
  }
}

TEST_F(FlashPartition, ShortWritesAndReadsAreResumedUntilTheWholeBlockIsSaved) {
  // Writes capped at 100 and then 5000 bytes ask for 8192, 8092 and 3092. A first read capped at
  // 3000 leaves 5192 for the second.
  fake_partition::limit(Op::Write, 100, 0);
  fake_partition::limit(Op::Write, 5000, 1);
  fake_partition::limit(Op::Read, 3000, 0);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");
  std::vector<std::size_t> writes, reads;
  for (const auto& call : fake_partition::calls()) {
    if (call.op == Op::Write) writes.push_back(call.count);
    if (call.op == Op::Read) reads.push_back(call.count);
  }
  EXPECT_EQ(writes, (std::vector<std::size_t>{8192, 8092, 3092}));
  EXPECT_EQ(reads, (std::vector<std::size_t>{8192, 5192}));

  BlockImage written = partition_block();
  std::uint32_t crc;
  std::memcpy(&crc, written.bytes + 8188, 4);
  EXPECT_EQ(crc, cyg_crc32(written.bytes, 8188));
  // Apart from the checksum, the saved block equals the sample block, so the resumed pieces landed
  // at their offsets.
  EXPECT_EQ(written.slice(0, 8188), sample_block().slice(0, 8188));
}

}  // namespace
