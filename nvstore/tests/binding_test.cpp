// The exported functions' system calls on /dev/mtd5 without a journal:
// which calls a load and a save make, in which order and with which
// arguments, and what they print. Each call first looks for the settings
// file and takes the partition's lock (binding_lock_test.cpp); between the
// lock and its release come the partition's calls as they were before the
// lock. The partition is the simulated flash, reached through mtd_syscalls.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "nvstore.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/capture_stdout.h"
#include "nvstore/tests/support/mtd_syscalls.h"

#include "nvstore/tests/support/logged_calls.h"

namespace {

using mtd_syscalls::Call;
using test_support::BlockBuilder;
using test_support::BlockValue;
using test_support::Bytes;
using test_support::capture_stdout;
using test_support::FlashLayout;
using test_support::SimulatedFlash;
using test_support::text;
using test_support::word;

BlockValue sample_block() {
  BlockBuilder b;
  b.add(2, "sw_lock_len", word(5)).add({3, "name", text("device"), "en"}).add(6, "mac", Bytes(6, 7));
  BlockValue image = b.image();
  std::memset(image.bytes + nvstore::kChecksumOffset, 0x11, 4);  // not the block's checksum
  return image;
}

// A save: unlock, erase and write, then read back what was written.
const std::vector<Call> kSaveCalls = {Call::Open, Call::Ioctl, Call::Ioctl, Call::Write, Call::Close,
                                      Call::Open, Call::Read,  Call::Close};

using test_support::calls;
using test_support::kOpensBeforePartition;
// The `i`-th of the partition's calls.
mtd_syscalls::Logged logged(std::size_t i) { return test_support::within_lock().at(i); }

// The library's block, as the dump shows it: equal dumps, equal records.
std::string dumped() {
  return capture_stdout([] { config_dumpall(); });
}

class Binding : public testing::Test {
 protected:
  void SetUp() override {
    partition(FlashLayout{});
    put_on_partition(sample_block());
    ASSERT_EQ(config_init(), 0);
    mtd_syscalls::clear_log();
  }
  void TearDown() override { EXPECT_EQ(mtd_syscalls::open_descriptors(), 0); }

 public:  // for the cases' plans
  // An erased partition of `layout`, the one the system calls reach.
  SimulatedFlash& partition(FlashLayout layout) {
    bytes_.assign(layout.size, 0xFF);
    flash_ = std::make_unique<SimulatedFlash>(bytes_.data(), layout);
    mtd_syscalls::attach(*flash_);
    return *flash_;
  }
  void put_on_partition(const BlockValue& image) {
    std::memcpy(bytes_.data(), image.bytes, std::min(bytes_.size(), sizeof image.bytes));
  }
  BlockValue partition_block() const {
    BlockValue image;
    std::memcpy(image.bytes, bytes_.data(), sizeof image.bytes);
    return image;
  }
  static bool sealed(const BlockValue& image) {
    std::uint32_t crc;
    std::memcpy(&crc, image.bytes + 8188, 4);
    return crc == cyg_crc32(image.bytes, 8188);
  }

  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<SimulatedFlash> flash_;
};

TEST_F(Binding, LoadReadsTheWholeBlockWithoutVerifyingIt) {
  put_on_partition(sample_block());
  std::string out = capture_stdout([] { EXPECT_EQ(config_init(), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(calls(), (std::vector<Call>{Call::Open, Call::Read, Call::Close}));
  EXPECT_EQ(logged(0).request, static_cast<unsigned long>(O_RDWR));
  EXPECT_EQ(logged(1).count, 8192u);
  char name[128];
  ASSERT_EQ(config_get("name", name), 0);
  EXPECT_STREQ(name, "device");
}

TEST_F(Binding, FailedLoadPrintsWhyAndKeepsTheBlock) {
  const std::string before = dumped();
  const struct {
    const char* what;
    void (*plan)(Binding&);
    const char* printed;
    int closes;
  } cases[] = {
      {"open fails", [](Binding&) { mtd_syscalls::fail(Call::Open, ENOENT, kOpensBeforePartition); },
       "Open node [/dev/mtd5] fail [2] !\n", 0},
      {"read fails", [](Binding&) { mtd_syscalls::fail(Call::Read, EIO); }, "Read configuration fail [5], len=-1\n",
       1},
      {"read fails after part of the block",
       [](Binding&) {
         mtd_syscalls::limit(Call::Read, 1000, 0);
         mtd_syscalls::fail(Call::Read, EIO, 1);
       },
       "Read configuration fail [5], len=-1\n", 1},
      // The data ends: no error, whatever errno held before.
      {"partition ends after 4096 bytes", [](Binding& t) { t.partition({4096, 4096}); },
       "Read configuration fail [0], len=4096\n", 1},
  };
  for (const auto& c : cases) {
    partition(FlashLayout{});
    BlockBuilder other;
    other.add(2, "other", word(1));
    put_on_partition(other.image());
    c.plan(*this);
    errno = EBUSY;
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), -1); }), c.printed) << c.what;
    const auto made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), Call::Close), c.closes) << c.what;
    EXPECT_EQ(made.back(), c.closes ? Call::Close : Call::Open) << c.what << ": the message comes after the close";
    EXPECT_EQ(dumped(), before) << c.what;
  }
}

// Drivers may deliver less than asked for, and a signal may interrupt a read.
TEST_F(Binding, ShortAndInterruptedReadsAreResumedUntilTheWholeBlockIsRead) {
  BlockBuilder other;
  other.add(2, "other", word(1)).add(3, "near the end", text("x")).fill_until(8000).add(2, "last", word(2));
  put_on_partition(other.image());
  mtd_syscalls::limit(Call::Read, 100, 0);
  mtd_syscalls::fail(Call::Read, EINTR, 1);
  mtd_syscalls::limit(Call::Read, 5000, 2);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "");
  std::vector<std::size_t> asked;
  for (const auto& call : test_support::within_lock())
    if (call.call == Call::Read) asked.push_back(call.count);
  EXPECT_EQ(asked, (std::vector<std::size_t>{8192, 8092, 8092, 3092}));

  std::uint32_t last = 0;
  ASSERT_EQ(config_get("last", &last), 0);
  EXPECT_EQ(last, 2u);
}

TEST_F(Binding, SaveUnlocksErasesAndWritesTheChecksummedBlock) {
  ASSERT_EQ(config_set("name", "changed"), 0);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");

  // Then read back from the start of the partition.
  ASSERT_EQ(calls(), kSaveCalls);
  const auto& log = logged;
  EXPECT_EQ(log(0).request, static_cast<unsigned long>(O_RDWR));
  EXPECT_EQ(log(1).request, MEMUNLOCK);
  EXPECT_EQ(log(2).request, MEMERASE);
  for (int i : {1, 2}) {
    EXPECT_EQ(log(i).start, 0u);
    EXPECT_EQ(log(i).length, 131072u);
  }
  EXPECT_EQ(log(3).count, 8192u);
  EXPECT_EQ(log(5).request, static_cast<unsigned long>(O_RDONLY));
  EXPECT_EQ(log(6).count, 8192u);

  // What reached the flash is the changed block, closed by its checksum, with
  // the header and trailer as loaded and the rest of the erase range blank.
  BlockValue expected = sample_block();
  ASSERT_EQ(nvstore::set_value(expected.bytes, "name", "changed"), 0);
  const std::uint32_t crc = cyg_crc32(expected.bytes, 8188);
  std::memcpy(expected.bytes + 8188, &crc, 4);
  EXPECT_EQ(partition_block(), expected);
  EXPECT_TRUE(std::all_of(bytes_.begin() + 8192, bytes_.begin() + 131072, [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_FALSE(flash_->broken_rule());

  // The checksum also stays in memory and the block loads back as saved.
  const std::string saved = dumped();
  ASSERT_EQ(config_init(), 0);
  EXPECT_EQ(dumped(), saved);
}

TEST_F(Binding, FailedSavePrintsWhyAndClosesThePartition) {
  const std::string records = dumped();
  const struct {
    const char* what;
    void (*plan)(Binding&);
    const char* printed;
    std::vector<Call> calls;
  } cases[] = {
      {"open fails", [](Binding&) { mtd_syscalls::fail(Call::Open, EACCES, kOpensBeforePartition); },
       "Open node [/dev/mtd5] fail [13] !\n", {Call::Open}},
      {"unlock fails", [](Binding&) { mtd_syscalls::fail(Call::Ioctl, EPERM, 0); }, "Unlock block fail !\n",
       {Call::Open, Call::Ioctl, Call::Close}},
      {"erase fails", [](Binding&) { mtd_syscalls::fail(Call::Ioctl, EIO, 1); }, "Erase block fail !\n",
       {Call::Open, Call::Ioctl, Call::Ioctl, Call::Close}},
      {"write fails", [](Binding&) { mtd_syscalls::fail(Call::Write, ENOSPC); }, "Write configuration fail [28] !\n",
       {Call::Open, Call::Ioctl, Call::Ioctl, Call::Write, Call::Close}},
      {"write makes no progress", [](Binding&) { mtd_syscalls::limit(Call::Write, 0); },
       "Write configuration fail [5] !\n", {Call::Open, Call::Ioctl, Call::Ioctl, Call::Write, Call::Close}},
      // The read-back.
      {"erase does nothing over an older block",
       [](Binding& t) {
         BlockBuilder older;
         older.add(2, "older", word(1));
         t.put_on_partition(older.image());
         t.flash_->erases_do_nothing();
       },
       "Verify configuration fail !\n", kSaveCalls},
      {"a bit does not stick", [](Binding& t) { t.flash_->bits_do_not_stick(4000, 0x01); },
       "Verify configuration fail !\n", kSaveCalls},
      {"reopening for the read-back fails",
       [](Binding&) { mtd_syscalls::fail(Call::Open, EIO, kOpensBeforePartition + 1); },
       "Verify configuration fail !\n", {Call::Open, Call::Ioctl, Call::Ioctl, Call::Write, Call::Close, Call::Open}},
      {"read-back fails", [](Binding&) { mtd_syscalls::fail(Call::Read, EIO); }, "Verify configuration fail !\n",
       kSaveCalls},
      {"read-back ends early",
       [](Binding&) {
         mtd_syscalls::limit(Call::Read, 4096, 0);
         mtd_syscalls::limit(Call::Read, 0, 1);
       },
       "Verify configuration fail !\n",
       {Call::Open, Call::Ioctl, Call::Ioctl, Call::Write, Call::Close, Call::Open, Call::Read, Call::Read,
        Call::Close}},
  };
  for (const auto& c : cases) {
    partition(FlashLayout{});
    c.plan(*this);
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), c.printed) << c.what;
    EXPECT_EQ(calls(), c.calls) << c.what;
    EXPECT_EQ(mtd_syscalls::open_descriptors(), 0) << c.what;
    EXPECT_EQ(dumped(), records) << c.what;
  }
}

// The read-back compares what the flash holds, so faults that leave the
// written bytes right do not fail a save.
TEST_F(Binding, FaultsThatLeaveTheBlockIntactDoNotFailTheSave) {
  const struct {
    const char* what;
    void (*plan)(SimulatedFlash&);
  } cases[] = {
      {"erase does nothing on erased flash", [](SimulatedFlash& f) { f.erases_do_nothing(); }},
      {"a bit that does not stick where the block has it set",
       [](SimulatedFlash& f) { f.bits_do_not_stick(0, 0xA0); }},  // the header's first byte is 0xA0
  };
  for (const auto& c : cases) {
    c.plan(partition(FlashLayout{}));
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "") << c.what;
    EXPECT_EQ(calls(), kSaveCalls) << c.what;
    EXPECT_TRUE(sealed(partition_block())) << c.what;
  }
}

TEST_F(Binding, FlashWithoutLockingIsSavedWithoutUnlocking) {
  // EOPNOTSUPP and the kernel's ENOTSUPP (524) mean the chip has no locks.
  for (const int error : {EOPNOTSUPP, 524}) {
    partition(FlashLayout{});
    mtd_syscalls::fail(Call::Ioctl, error, 0);
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "") << error;
    EXPECT_EQ(calls(), kSaveCalls);
    EXPECT_EQ(logged(2).request, MEMERASE);
    EXPECT_TRUE(sealed(partition_block())) << error;
  }
}

TEST_F(Binding, ShortWritesAndReadsAreResumedUntilTheWholeBlockIsSaved) {
  mtd_syscalls::limit(Call::Write, 100, 0);
  mtd_syscalls::limit(Call::Write, 5000, 1);
  mtd_syscalls::limit(Call::Read, 3000, 0);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");
  std::vector<std::size_t> writes, reads;
  for (const auto& call : test_support::within_lock()) {
    if (call.call == Call::Write) writes.push_back(call.count);
    if (call.call == Call::Read) reads.push_back(call.count);
  }
  EXPECT_EQ(writes, (std::vector<std::size_t>{8192, 8092, 3092}));
  EXPECT_EQ(reads, (std::vector<std::size_t>{8192, 5192}));
  EXPECT_TRUE(sealed(partition_block()));
  EXPECT_EQ(partition_block().slice(0, 8188), sample_block().slice(0, 8188));
}

// A partition smaller than 128 KiB, or with larger erase blocks, refuses the
// fixed range; then the save asks for the geometry and unlocks and erases
// the erase blocks that hold the block, and says nothing.
TEST_F(Binding, ARangeThePartitionRefusesIsRetriedByItsGeometry) {
  struct Request {
    unsigned long request;
    std::uint32_t length;
    bool operator==(const Request&) const = default;
  };
  constexpr unsigned long kUnlock = MEMUNLOCK, kErase = MEMERASE, kInfo = MEMGETINFO;
  const struct {
    const char* what;
    FlashLayout layout;
    std::vector<Request> requests;
  } cases[] = {
      // Unlocks are refused as not supported; the erase of 128 KiB is out of range.
      {"64 KiB partition, 64 KiB erase blocks", {0x10000, 0x10000},
       {{kUnlock, 0x20000}, {kErase, 0x20000}, {kInfo, 0}, {kUnlock, 0x10000}, {kErase, 0x10000}}},
      {"256 KiB erase blocks", {0x80000, 0x40000},
       {{kUnlock, 0x20000}, {kErase, 0x20000}, {kInfo, 0}, {kUnlock, 0x40000}, {kErase, 0x40000}}},
      {"a locked 64 KiB partition refuses to unlock 128 KiB",
       {0x10000, 0x10000, test_support::FlashKind::Nor, 2048, true},
       {{kUnlock, 0x20000}, {kInfo, 0}, {kUnlock, 0x10000}, {kErase, 0x10000}}},
  };
  for (const auto& c : cases) {
    partition(c.layout);
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "") << c.what;
    std::vector<Request> requests;
    for (const auto& call : test_support::within_lock()) {
      if (call.call == Call::Ioctl) requests.push_back({call.request, call.length});
    }
    EXPECT_TRUE(requests == c.requests) << c.what;
    EXPECT_TRUE(sealed(partition_block())) << c.what;
    const std::uint32_t range = c.requests.back().length;
    EXPECT_TRUE(std::all_of(bytes_.begin() + 8192, bytes_.begin() + range, [](std::uint8_t b) { return b == 0xFF; }))
        << c.what;
  }
}

}  // namespace
