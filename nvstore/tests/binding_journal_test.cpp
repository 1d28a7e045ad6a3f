// config_write and config_init when /etc/nvstore.conf names a journal: the
// record before the erase and the confirmation after the read-back, in the
// same files as nvconfig's; a save refused when its record cannot be
// written; the record's old block read under the lock; and a load that
// takes the block recover would write back. The journal's directory is a
// model of a file system, reached through mtd_syscalls.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "nvstore.h"
#include "nvstore/core/journal.h"
#include "nvstore/devices/model_files.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/capture_stdout.h"
#include "nvstore/tests/support/logged_calls.h"

namespace {

using mtd_syscalls::Call;
using test_support::BlockBuilder;
using test_support::BlockValue;
using test_support::capture_stdout;
using test_support::word;

constexpr char kJournal[] = "/journal";

using test_support::counted_block;

std::string dumped() {
  return capture_stdout([] { config_dumpall(); });
}

// The dump of `image` as the library would load it.
std::string dump_of(const BlockValue& image, std::uint8_t* flash) {
  std::uint8_t kept[nvstore::kBlockSize];
  std::memcpy(kept, flash, sizeof kept);
  std::memcpy(flash, image.bytes, sizeof kept);
  mtd_syscalls::serve_settings(nullptr);
  EXPECT_EQ(config_init(), 0);
  std::memcpy(flash, kept, sizeof kept);
  return dumped();
}

class JournaledBinding : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(bytes_, 0xFF, sizeof bytes_);
    put(old_);
    mtd_syscalls::attach(flash_);
    // A comment behind the value, as a unit's file may have it.
    mtd_syscalls::serve_settings(kSettings);
    mtd_syscalls::attach_journal(kJournal, files_);
    ASSERT_EQ(journal().confirm(old_.bytes), 0);  // as the boot before left it
    ASSERT_EQ(config_init(), 0);
    mtd_syscalls::clear_log();
  }
  void TearDown() override { EXPECT_EQ(mtd_syscalls::open_descriptors(), 0); }

  void put(const BlockValue& image) { std::memcpy(bytes_, image.bytes, nvstore::kBlockSize); }
  BlockValue flash() const {
    BlockValue image;
    std::memcpy(image.bytes, bytes_, nvstore::kBlockSize);
    return image;
  }
  nvstore::Journal journal() { return nvstore::Journal(files_.files(), "/dev/mtd5"); }
  // The record of an unfinished save, or false.
  bool record(BlockValue& new_block, BlockValue& old_block) {
    std::uint64_t sequence;
    bool has_old = false;
    return journal().read_save(sequence, new_block.bytes, &old_block.bytes, has_old) == nvstore::RecordState::Valid &&
           has_old;
  }
  // The journal's confirmed copy, or an empty image when it has none.
  BlockValue confirmed_copy() {
    std::uint64_t sequence;
    BlockValue copy;
    EXPECT_EQ(journal().read_confirmed(sequence, copy.bytes), nvstore::RecordState::Valid);
    return copy;
  }
  // Changes the loaded block: the block a save then writes.
  BlockValue change() {
    const std::uint32_t count = 301;
    EXPECT_EQ(config_set("count", &count), 0);
    return counted_block(count);
  }

  static constexpr char kSettings[] = "# the unit's store\njournal = /journal   # on the data partition\n";
  test_support::Power power_;
  std::uint8_t bytes_[0x40000];
  test_support::SimulatedFlash flash_{bytes_, {}, &power_};
  test_support::ModelFiles files_{power_};
  const BlockValue old_ = counted_block(300);
};

TEST_F(JournaledBinding, ASaveWritesItsRecordBeforeTheEraseAndConfirmsAfterTheReadBack) {
  const BlockValue saved = change();
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");
  const std::vector<std::string> expected = {
      "open /etc/nvstore.conf", "open /dev/mtd5", "flock", "open /journal",
      "open /dev/mtd5", "open /dev/mtd5",  // to change it, and to read what it holds now
      // The record: the journal's records read for the next sequence number,
      // then written under a temporary name, synced, renamed, the directory synced.
      "openat save", "openat confirmed", "openat recovered", "unlink save.new", "openat save.new create",
      "write", "write", "write", "write", "fsync", "rename save", "fsync",
      // The save, with its read-back.
      "unlock", "erase", "write", "open /dev/mtd5",
      // The confirmed copy, then the record gone.
      "openat save", "openat confirmed", "openat recovered", "unlink confirmed.new", "openat confirmed.new create",
      "write", "write", "write", "fsync", "rename confirmed", "fsync", "unlink save", "fsync"};
  EXPECT_EQ(test_support::steps(), expected);
  for (const auto& c : test_support::logged_calls()) {
    if (c.call == Call::Open && std::string(c.name) == kJournal)
      EXPECT_EQ(c.request & (O_DIRECTORY | O_NOFOLLOW), static_cast<unsigned long>(O_DIRECTORY | O_NOFOLLOW));
    if (c.call == Call::Openat)
      EXPECT_EQ(c.request & (O_NOFOLLOW | O_NONBLOCK), static_cast<unsigned long>(O_NOFOLLOW | O_NONBLOCK)) << c.name;
  }
  EXPECT_EQ(flash(), saved);
  EXPECT_FALSE(files_.exists("save"));
  EXPECT_EQ(confirmed_copy(), saved);
  EXPECT_FALSE(files_.any_file_holds(old_.bytes + 8, 64)) << "the old block stays behind in the journal";
}

TEST_F(JournaledBinding, WhenTheRecordCannotBeWrittenTheSaveIsRefusedAndTheFlashUntouched) {
  const struct {
    const char* what;
    Call call;
    int error;
    int nth;
  } cases[] = {
      {"the directory is missing", Call::Open, ENOENT, test_support::kOpensBeforePartition},
      {"the directory is another user's", Call::Open, EACCES, test_support::kOpensBeforePartition},
      {"the record cannot be created", Call::Openat, EACCES, 3},
      {"the disk is full", Call::Write, ENOSPC, 1},
      {"the record cannot be synced", Call::Fsync, EIO, 0},
      {"the record cannot be renamed into place", Call::Renameat, EIO, 0},
  };
  change();
  const std::string loaded = dumped();
  for (const auto& c : cases) {
    put(old_);
    mtd_syscalls::clear_log();
    mtd_syscalls::fail(c.call, c.error, c.nth);
    const std::string line = "Journal [/journal] fail [" + std::to_string(c.error) + "] !\n";
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), line) << c.what;
    const auto steps = test_support::steps();
    for (const char* change : {"unlock", "erase"})
      EXPECT_EQ(std::count(steps.begin(), steps.end(), change), 0) << c.what << ": " << change;
    EXPECT_EQ(flash(), old_) << c.what;
    EXPECT_FALSE(files_.exists("save")) << c.what;
    EXPECT_FALSE(files_.exists("save.new")) << c.what;
    EXPECT_EQ(dumped(), loaded) << c.what;
  }
}

// Whoever may write the journal's directory chooses what a load takes and
// a save records: the library takes it only from root or the caller, not
// writable by group or others, as nvconfig does. Refused, the save erases
// nothing and writes nothing there, and the load takes the flash as it is,
// not a record planted there.
TEST_F(JournaledBinding, AJournalDirectoryOthersMayWriteIsRefused) {
  const unsigned other_user = geteuid() == 65534 ? 65533 : 65534;
  const struct {
    const char* what;
    unsigned owner;
    unsigned mode;
    bool taken;
  } cases[] = {
      {"root's, 0700", 0, 0700, true},
      {"the caller's, 0755", geteuid(), 0755, true},
      {"another user's, 0700", other_user, 0700, false},
      {"root's, 1777 like /tmp", 0, 01777, false},
      {"root's, 0777", 0, 0777, false},
      {"root's, group-writable", 0, 0770, false},
  };
  const BlockValue planted = counted_block(666);
  BlockValue cut = old_;
  std::memset(cut.bytes + 100, 0xFF, nvstore::kBlockSize - 100);
  for (const auto& c : cases) {
    mtd_syscalls::give_journal_directory(c.owner, c.mode);
    files_.clear();
    ASSERT_EQ(journal().confirm(old_.bytes), 0);
    ASSERT_EQ(journal().begin_save(&old_.bytes, planted.bytes), 0) << c.what;
    const std::string expected = dump_of(c.taken ? planted : cut, bytes_);
    mtd_syscalls::serve_settings(kSettings);
    put(cut);
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "") << c.what;
    EXPECT_EQ(dumped(), expected) << c.what;
    EXPECT_EQ(flash(), cut) << c.what;

    const BlockValue saved = change();
    mtd_syscalls::clear_log();
    const std::string refused = "Journal [/journal] fail [" + std::to_string(EPERM) + "] !\n";
    EXPECT_EQ(capture_stdout([] { config_write(); }), c.taken ? "" : refused) << c.what;
    EXPECT_EQ(flash(), c.taken ? saved : cut) << c.what;
    EXPECT_EQ(files_.exists("save"), !c.taken) << c.what << ": the planted record stays";
    EXPECT_EQ(confirmed_copy(), c.taken ? saved : old_) << c.what;
    if (!c.taken) {
      const auto steps = test_support::steps();
      const auto in_journal = [](const std::string& step) { return step.rfind("openat", 0) == 0; };
      EXPECT_EQ(std::count_if(steps.begin(), steps.end(), in_journal), 0) << c.what;
    }
  }
}

// The read-back was good: the save is made, and recover finds the record
// and the new block on the flash.
TEST_F(JournaledBinding, AConfirmationThatFailsAfterAGoodReadBackLeavesTheRecordForRecover) {
  const BlockValue saved = change();
  mtd_syscalls::fail(Call::Renameat, ENOSPC, 1);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");
  EXPECT_EQ(flash(), saved);
  BlockValue new_block, old_block;
  ASSERT_TRUE(record(new_block, old_block));
  EXPECT_EQ(new_block, saved);
}

// Another program saved after this one loaded: the record's old block is
// what the flash holds under the lock, not what this program loaded.
TEST_F(JournaledBinding, TheRecordsOldBlockIsTheFlashAsItIsNow) {
  const BlockValue other = counted_block(555);
  put(other);
  const BlockValue saved = change();
  // The erase fails, and so does the read after it (its open, after the
  // settings file's, the lock's, the journal's and the partition's twice):
  // the record stays.
  mtd_syscalls::fail(Call::Ioctl, EIO, 1);
  mtd_syscalls::fail(Call::Open, EIO, 5);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), "Erase block fail !\n");
  BlockValue new_block, old_block;
  ASSERT_TRUE(record(new_block, old_block));
  EXPECT_EQ(old_block, other);
  EXPECT_EQ(new_block, saved);

  // When the flash cannot be read for it, the record holds the new block
  // alone (its read's open, the fifth, fails).
  mtd_syscalls::fail(Call::Open, EIO, 4);
  mtd_syscalls::fail(Call::Ioctl, EIO, 1);
  mtd_syscalls::fail(Call::Open, EIO, 5);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), "Erase block fail !\n");
  std::uint64_t sequence;
  bool has_old = true;
  ASSERT_EQ(journal().read_save(sequence, new_block.bytes, &old_block.bytes, has_old), nvstore::RecordState::Valid);
  EXPECT_FALSE(has_old);
  EXPECT_EQ(new_block, saved);
}

// An unfinished save's record and what the flash holds: the load takes
// what recover would leave, and writes nothing.
TEST_F(JournaledBinding, ALoadTakesTheBlockRecoverWouldWriteBack) {
  const BlockValue saved = counted_block(301), other = counted_block(999);
  BlockValue erased, cut = saved, scattered = old_;
  std::memset(erased.bytes, 0xFF, sizeof erased.bytes);
  std::memset(cut.bytes + 3000, 0xFF, nvstore::kBlockSize - 3000);
  for (std::size_t i = 0; i < nvstore::kBlockSize; ++i) scattered.bytes[i] |= static_cast<std::uint8_t>(i * 37);
  const struct {
    const char* what;
    const BlockValue& flash;
    bool record;
    const BlockValue& loaded;
  } cases[] = {
      {"erased", erased, true, saved},
      {"the save cut off", cut, true, saved},
      {"an erase stopped with bits set at random", scattered, true, saved},
      {"the old block: the save had not begun", old_, true, old_},
      {"the new block: the save was done", saved, true, saved},
      {"a block another program saved since", other, true, other},
      {"erased, without a record", erased, false, erased},
  };
  for (const auto& c : cases) {
    files_.clear();
    ASSERT_EQ(journal().confirm(old_.bytes), 0);
    if (c.record) ASSERT_EQ(journal().begin_save(&old_.bytes, saved.bytes), 0) << c.what;
    const std::string expected = dump_of(c.loaded, bytes_);
    mtd_syscalls::serve_settings(kSettings);
    put(c.flash);
    mtd_syscalls::clear_log();
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "") << c.what;
    EXPECT_EQ(dumped(), expected) << c.what;
    for (const std::string& step : test_support::steps())
      EXPECT_TRUE(step.rfind("open", 0) == 0 || step == "flock") << c.what << ": " << step;
    EXPECT_EQ(flash(), c.flash) << c.what;
    EXPECT_EQ(files_.exists("save"), c.record) << c.what;
  }
}

TEST_F(JournaledBinding, ALoadGoesOnWhenTheJournalCannotBeRead) {
  mtd_syscalls::fail(Call::Open, ENOENT, test_support::kOpensBeforePartition + 1);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "");
  std::uint32_t count = 0;
  ASSERT_EQ(config_get("count", &count), 0);
  EXPECT_EQ(count, 300u);
}

// A save cut off, then a program loads the block recover would write back
// and saves its own: its record replaces the one left, and the journal
// ends with its block as the confirmed copy.
TEST_F(JournaledBinding, ASaveReplacesAnUnfinishedRecord) {
  const BlockValue cut_save = counted_block(400);
  ASSERT_EQ(journal().begin_save(&old_.bytes, cut_save.bytes), 0);
  BlockValue erased;
  std::memset(erased.bytes, 0xFF, sizeof erased.bytes);
  put(erased);
  ASSERT_EQ(config_init(), 0);
  std::uint32_t count = 0;
  ASSERT_EQ(config_get("count", &count), 0);
  EXPECT_EQ(count, 400u);
  const BlockValue saved = change();
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");
  EXPECT_EQ(flash(), saved);
  EXPECT_FALSE(files_.exists("save"));
  EXPECT_EQ(confirmed_copy(), saved);
}

}  // namespace
