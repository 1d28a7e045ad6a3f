// The exported functions' look at the settings file and the partition's
// lock, which frame every load and save: the calls they add, a lock held
// elsewhere, kernels and devices without file locks, and a settings file
// that cannot be read.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvstore.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/capture_stdout.h"
#include "nvstore/tests/support/logged_calls.h"

namespace {

using mtd_syscalls::Call;
using test_support::capture_stdout;

struct Entry {
  const char* name;
  int (*call)();
  int lock;  // the flock operation it takes
};
const Entry kEntries[] = {{"config_init", &config_init, LOCK_SH}, {"config_write", &config_write, LOCK_EX}};

std::string dumped() {
  return capture_stdout([] { config_dumpall(); });
}

using mtd_syscalls::count;

class Lock : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(bytes_, 0xFF, sizeof bytes_);
    test_support::BlockBuilder b;
    b.add(2, "count", test_support::word(300));
    std::memcpy(bytes_, b.image().bytes, nvstore::kBlockSize);
    mtd_syscalls::attach(flash_);
    ASSERT_EQ(config_init(), 0);
    mtd_syscalls::clear_log();
  }
  void TearDown() override { EXPECT_EQ(mtd_syscalls::open_descriptors(), 0); }

  std::uint8_t bytes_[0x40000];
  test_support::SimulatedFlash flash_{bytes_, {}};
};

TEST_F(Lock, EachLoadAndSaveLooksForTheSettingsAndHoldsTheLockAroundThePartition) {
  for (const Entry& e : kEntries) {
    mtd_syscalls::clear_log();
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(e.call(), 0); }), "") << e.name;
    const auto all = test_support::logged_calls();
    ASSERT_GE(all.size(), 5u) << e.name;
    EXPECT_EQ(all[0].call, Call::Open) << e.name;
    EXPECT_STREQ(all[0].name, "/etc/nvstore.conf") << e.name;
    EXPECT_EQ(all[0].request, static_cast<unsigned long>(O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) << e.name;
    EXPECT_EQ(all[1].call, Call::Open) << e.name;
    EXPECT_STREQ(all[1].name, "/dev/mtd5") << e.name;
    EXPECT_EQ(all[1].request, static_cast<unsigned long>(O_RDONLY | O_CLOEXEC)) << e.name;
    EXPECT_EQ(all[2].call, Call::Flock) << e.name;
    EXPECT_EQ(all[2].fd, all[1].fd) << e.name;
    EXPECT_EQ(all[2].request, static_cast<unsigned long>(e.lock | LOCK_NB)) << e.name;
    // Let go of only after everything else.
    EXPECT_EQ(all.back().call, Call::Close) << e.name;
    EXPECT_EQ(all.back().fd, all[1].fd) << e.name;
    for (std::size_t i = 3; i + 1 < all.size(); ++i) EXPECT_NE(all[i].fd, all[1].fd) << e.name << ": call " << i;
    EXPECT_EQ(count(Call::Poll), 0u) << e.name;
  }
}

TEST_F(Lock, ALockHeldElsewhereIsWaitedForUpToTenSeconds) {
  // Held for three tries: the save waits and goes on.
  mtd_syscalls::hold_lock(3);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), 0); }), "");
  EXPECT_EQ(count(Call::Flock), 4u);
  EXPECT_EQ(count(Call::Poll), 3u);
  EXPECT_EQ(test_support::logged_calls()[3].request, 50u) << "a wait of 50 ms between tries";

  // Held all along: each call gives up after 10 s of tries, touching nothing.
  const std::string before = dumped();
  const std::vector<std::uint8_t> flash(bytes_, bytes_ + sizeof bytes_);
  for (const Entry& e : kEntries) {
    mtd_syscalls::clear_log();
    mtd_syscalls::hold_lock(1000);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(e.call(), -1); }), "Lock node [/dev/mtd5] fail [11] !\n") << e.name;
    EXPECT_EQ(count(Call::Poll), 200u) << e.name;
    EXPECT_EQ(count(Call::Open), 2u) << e.name << ": only the settings file and the lock's descriptor";
    EXPECT_EQ(dumped(), before) << e.name;
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), bytes_)) << e.name;
  }
  mtd_syscalls::hold_lock(0);
}

TEST_F(Lock, WithoutFileLocksTheCallsGoOnUnlocked) {
  for (const int error : {ENOSYS, EOPNOTSUPP, ENOLCK}) {
    for (const Entry& e : kEntries) {
      mtd_syscalls::clear_log();
      mtd_syscalls::fail(Call::Flock, error);
      EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(e.call(), 0); }), "") << e.name << " " << error;
      EXPECT_FALSE(test_support::calls().empty()) << e.name << " " << error;
    }
  }
  // Any other answer is a failure, said as the library's line.
  for (const Entry& e : kEntries) {
    mtd_syscalls::clear_log();
    mtd_syscalls::fail(Call::Flock, EINVAL);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(e.call(), -1); }), "Lock node [/dev/mtd5] fail [22] !\n") << e.name;
    EXPECT_EQ(count(Call::Open), 2u) << e.name;
  }
}

TEST_F(Lock, ALockDescriptorThatCannotBeOpenedIsTheNodesFailure) {
  for (const Entry& e : kEntries) {
    mtd_syscalls::clear_log();
    mtd_syscalls::fail(Call::Open, EACCES, 1);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(e.call(), -1); }), "Open node [/dev/mtd5] fail [13] !\n") << e.name;
    EXPECT_EQ(count(Call::Open), 2u) << e.name;
    EXPECT_EQ(count(Call::Flock), 0u) << e.name;
  }
}

// A settings file that may name a journal but cannot be read: a save is
// refused rather than made without the journal; a load goes on.
TEST_F(Lock, ASettingsFileThatCannotBeReadRefusesTheSaveNotTheLoad) {
  mtd_syscalls::fail(Call::Open, EACCES);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), "Journal [/etc/nvstore.conf] fail [13] !\n");
  EXPECT_EQ(mtd_syscalls::log_size(), 1u);
  mtd_syscalls::fail(Call::Read, EIO);
  mtd_syscalls::serve_settings("journal=/journal\n");
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), "Journal [/etc/nvstore.conf] fail [5] !\n");
  EXPECT_EQ(count(Call::Ioctl), 0u);

  mtd_syscalls::clear_log();
  mtd_syscalls::fail(Call::Open, EACCES);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "");
  std::uint32_t count = 0;
  EXPECT_EQ(config_get("count", &count), 0);
  EXPECT_EQ(count, 300u);
}

// A key it knows with a value it cannot take, or a file past the most it
// reads (a device linked in its place): the save is refused as for a file
// that cannot be read, not made without the journal the file asks for;
// the load goes on. Other lines are skipped, as a key added later must be.
TEST_F(Lock, ASettingItCannotTakeRefusesTheSaveNotTheLoad) {
  const std::string long_journal = "journal=/" + std::string(300, 'j') + "\n";
  const std::string past_the_limit = std::string(5000, '#') + "\n";
  const std::string newer_key = "compress=" + std::string(300, 'c') + "\n# a comment " + std::string(600, 'x') + "\n";
  const struct {
    const char* what;
    const std::string& text;
    int error;  // of the save; 0: saved
  } cases[] = {
      {"a journal longer than 255 bytes", long_journal, EINVAL},
      {"a file longer than the most it reads", past_the_limit, EFBIG},
      {"a key it does not know, and a long comment", newer_key, 0},
  };
  for (const auto& c : cases) {
    mtd_syscalls::serve_settings(c.text.c_str());
    mtd_syscalls::clear_log();
    const std::string said = c.error == 0 ? "" : "Journal [/etc/nvstore.conf] fail [" + std::to_string(c.error) + "] !\n";
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(config_write(), c.error == 0 ? 0 : -1); }), said) << c.what;
    EXPECT_EQ(count(Call::Ioctl), c.error == 0 ? 2u : 0u) << c.what << ": the unlock and the erase";
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "") << c.what;
    std::uint32_t count = 0;
    EXPECT_EQ(config_get("count", &count), 0) << c.what;
    EXPECT_EQ(count, 300u) << c.what;
  }
}

}  // namespace
