// The exported functions on a block image in the partition's place: with
// flash=image in /etc/nvstore.conf the load and the save treat /dev/mtd5 as
// a file (no MTD request, the block written in place and synced, the file's
// size kept), and without it a file there fails exactly as before. The
// partition is the simulated flash's bytes, served as a file or as the MTD
// device through mtd_syscalls.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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
using test_support::BlockValue;
using test_support::calls;
using test_support::capture_stdout;
using test_support::counted_block;
using test_support::FlashLayout;

constexpr char kImageSettings[] = "flash=image   # a workstation's image\n";

// Each of the library's calls, what it printed and what it returned.
struct Outcome {
  int init;
  std::string init_said;
  int write;
  std::string write_said;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << "config_init " << o.init << " '" << o.init_said << "', config_write " << o.write << " '" << o.write_said
       << "'";
}

class ImageBinding : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(mtd_syscalls::open_descriptors(), 0); }

  // A partition of `size` bytes holding `block`, then erased bytes, served
  // as a file or as the MTD device; the settings file holds `settings`.
  void partition(std::uint32_t size, bool file, const char* settings, const BlockValue& block = counted_block(1)) {
    bytes_.assign(size, 0xFF);
    std::memcpy(bytes_.data(), block.bytes, std::min<std::size_t>(size, nvstore::kBlockSize));
    flash_.emplace(bytes_.data(), FlashLayout{size, size < 0x2000 ? size : 0x2000});
    mtd_syscalls::attach(*flash_);
    if (file) mtd_syscalls::serve_partition_as_file();
    mtd_syscalls::serve_settings(settings);
  }
  // A load, a change (of the block loaded here, or of an earlier test's
  // when the load fails) and a save; the log holds the save's calls.
  Outcome load_change_save() {
    Outcome o{};
    o.init_said = capture_stdout([&] { o.init = config_init(); });
    const std::uint32_t count = 2;
    config_set("count", &count);
    mtd_syscalls::clear_log();
    o.write_said = capture_stdout([&] { o.write = config_write(); });
    return o;
  }
  static std::vector<std::string> partition_steps() {
    std::vector<std::string> steps = test_support::steps();
    // The settings file and the lock's descriptor come first, as for flash.
    EXPECT_GE(steps.size(), 3u);
    if (steps.size() >= 3) {
      EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
                (std::vector<std::string>{"open /etc/nvstore.conf", "open /dev/mtd5", "flock"}));
      steps.erase(steps.begin(), steps.begin() + 3);
    }
    return steps;
  }
  static bool made_mtd_request() {
    for (const auto& c : test_support::logged_calls())
      if (c.call == Call::Ioctl && c.request != FIONREAD) return true;
    return false;
  }

  std::vector<std::uint8_t> bytes_;
  std::optional<test_support::SimulatedFlash> flash_;
};

// On a unit, a file left at /dev/mtd5 (a failed copy on a tmpfs, say) takes
// no save that would vanish at reboot: without the key, the library asks it
// for the MTD unlock, which a file refuses, as it always did.
TEST_F(ImageBinding, WithoutTheKeyAFileInThePartitionsPlaceRefusesTheSave) {
  partition(nvstore::kBlockSize, true, nullptr);
  const std::vector<std::uint8_t> before = bytes_;
  EXPECT_EQ(load_change_save(), (Outcome{0, "", -1, "Unlock block fail !\n"}));
  EXPECT_EQ(calls(), (std::vector<Call>{Call::Open, Call::Ioctl, Call::Close}));
  EXPECT_EQ(test_support::within_lock().at(1).request, MEMUNLOCK);
  EXPECT_EQ(bytes_, before);
}

TEST_F(ImageBinding, WithTheKeyTheSaveWritesTheBlockInPlaceAndReadsItBack) {
  partition(nvstore::kBlockSize, true, kImageSettings);
  EXPECT_EQ(load_change_save(), (Outcome{0, "", 0, ""}));
  // The file is measured by lseek and refused unless it is a regular file;
  // the fixed erase range lies past its end, so the block's own range is
  // erased with erased bytes and synced, then the block written and synced.
  std::vector<std::string> expected = {"open /dev/mtd5", "fionread", "lseek end", "lseek 0"};
  expected.insert(expected.end(), 8, "write");
  for (const char* step : {"fsync", "lseek 0", "write", "fsync", "open /dev/mtd5"}) expected.push_back(step);
  EXPECT_EQ(partition_steps(), expected);
  EXPECT_FALSE(made_mtd_request());
  const BlockValue saved = counted_block(2);
  EXPECT_EQ(bytes_, std::vector<std::uint8_t>(saved.bytes, saved.bytes + nvstore::kBlockSize));
  const auto opened = test_support::logged_calls();
  const auto read_back = std::find_if(opened.rbegin(), opened.rend(), [](const mtd_syscalls::Logged& c) {
    return c.call == Call::Open && std::string(c.name) == "/dev/mtd5";
  });
  EXPECT_EQ(read_back->request, static_cast<unsigned long>(O_RDONLY)) << "the read-back's own descriptor";
  EXPECT_EQ(test_support::within_lock().back().call, Call::Close);
  EXPECT_EQ(test_support::within_lock().end()[-2].count, nvstore::kBlockSize) << "the read-back reads the block";
}

// The save erases what it erases on flash, within the file: the first
// 128 KiB of a larger image, the block's own range of a smaller one, and
// nothing past the end of either.
TEST_F(ImageBinding, TheImageKeepsItsSizeAndWhatLiesBeyondTheErase) {
  const std::uint32_t sizes[] = {nvstore::kBlockSize + 100, 0x20000, 0x20000 + 5000};
  for (std::uint32_t size : sizes) {
    partition(size, true, kImageSettings);
    for (std::size_t i = nvstore::kBlockSize; i < size; ++i) bytes_[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> before = bytes_;
    ASSERT_EQ(load_change_save(), (Outcome{0, "", 0, ""})) << size;
    EXPECT_EQ(bytes_.size(), size);
    EXPECT_TRUE(std::equal(bytes_.begin(), bytes_.begin() + nvstore::kBlockSize, counted_block(2).bytes)) << size;
    const std::size_t erased_to = size >= 0x20000 ? 0x20000 : nvstore::kBlockSize;
    EXPECT_TRUE(std::all_of(bytes_.begin() + nvstore::kBlockSize, bytes_.begin() + erased_to,
                            [](std::uint8_t b) { return b == 0xFF; }))
        << size;
    EXPECT_TRUE(std::equal(bytes_.begin() + erased_to, bytes_.end(), before.begin() + erased_to)) << size;
    EXPECT_FALSE(made_mtd_request()) << size;
    EXPECT_EQ(mtd_syscalls::count(Call::Write), 1 + (erased_to + 1023) / 1024) << size;
  }
}

// An image shorter than a block is a short partition: the load and the save
// fail with the lines a short partition without block locking gives, and
// the file is left as it was.
TEST_F(ImageBinding, AnImageShorterThanABlockFailsAsAShortPartition) {
  partition(4096, false, nullptr);
  const Outcome flash = load_change_save();
  EXPECT_EQ(flash, (Outcome{-1, "Read configuration fail [0], len=4096\n", -1, "Erase block fail !\n"}));
  partition(4096, true, kImageSettings);
  const std::vector<std::uint8_t> before = bytes_;
  EXPECT_EQ(load_change_save(), flash);
  EXPECT_EQ(bytes_, before);
  EXPECT_EQ(mtd_syscalls::count(Call::Write), 0u);
}

// flash=image on a unit whose /dev/mtd5 is the MTD device would write the
// flash without erasing it: the device is refused as no regular file.
TEST_F(ImageBinding, AnMtdDeviceUnderTheKeyIsRefused) {
  partition(0x40000, false, kImageSettings);
  const std::vector<std::uint8_t> before = bytes_;
  EXPECT_EQ(load_change_save(),
            (Outcome{-1, "Open node [/dev/mtd5] fail [22] !\n", -1, "Open node [/dev/mtd5] fail [22] !\n"}));
  EXPECT_EQ(bytes_, before);
  EXPECT_EQ(mtd_syscalls::count(Call::Write), 0u);
  EXPECT_EQ(mtd_syscalls::count(Call::Lseek), 0u);
}

TEST_F(ImageBinding, AFailedWriteOrSyncFailsTheSave) {
  const struct {
    const char* what;
    Call call;
    int nth;
    const char* said;
  } cases[] = {
      {"the measure", Call::Lseek, 0, "Open node [/dev/mtd5] fail [5] !\n"},
      {"the seek before the erase", Call::Lseek, 1, "Erase block fail !\n"},
      {"an erase's write", Call::Write, 3, "Erase block fail !\n"},
      {"the erase's sync", Call::Fsync, 0, "Erase block fail !\n"},
      {"the block's write", Call::Write, 8, "Write configuration fail [5] !\n"},
      {"the block's sync", Call::Fsync, 1, "Write configuration fail [5] !\n"},
  };
  for (const auto& c : cases) {
    partition(nvstore::kBlockSize, true, kImageSettings);
    ASSERT_EQ(capture_stdout([] { EXPECT_EQ(config_init(), 0); }), "");
    mtd_syscalls::fail(c.call, EIO, c.nth);
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(config_write(), -1); }), c.said) << c.what;
    EXPECT_EQ(mtd_syscalls::open_descriptors(), 0) << c.what;
  }
}

// With a journal, the save on an image is the journaled save on flash: its
// record before the erase, the confirmed copy after the read-back.
TEST_F(ImageBinding, TheJournalRecordsTheImagesSaveAsAFlashSave) {
  test_support::Power power;
  test_support::ModelFiles files{power};
  partition(nvstore::kBlockSize, true, "journal=/journal\nflash=image\n");
  mtd_syscalls::attach_journal("/journal", files);
  EXPECT_EQ(load_change_save(), (Outcome{0, "", 0, ""}));
  std::vector<std::string> steps = partition_steps();
  const auto at = [&](const char* step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
  EXPECT_LT(at("rename save"), at("lseek 0")) << "the record before the erase";
  EXPECT_LT(at("lseek 0"), at("rename confirmed"));
  EXPECT_LT(at("rename confirmed"), at("unlink save"));
  EXPECT_EQ(at("unlink save"), static_cast<std::ptrdiff_t>(steps.size()) - 2) << "then the record goes";
  nvstore::Journal journal(files.files(), "/dev/mtd5");
  std::uint64_t sequence;
  BlockValue copy;
  EXPECT_EQ(journal.read_confirmed(sequence, copy.bytes), nvstore::RecordState::Valid);
  EXPECT_EQ(copy, counted_block(2));
  EXPECT_FALSE(made_mtd_request());
}

}  // namespace
