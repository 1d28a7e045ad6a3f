// The partition as a block image on a real file of this machine, through
// the core's own load, save and journaled save: the block written in place
// and read back, the file's size and what lies past the erase kept; what
// is no regular file refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nvstore/core/journal.h"
#include "nvstore/core/journaled_save.h"
#include "nvstore/devices/journal_directory.h"
#include "nvstore/devices/partition_device.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using test_support::BlockValue;
using test_support::Bytes;
using test_support::counted_block;

// A message sink whose callback drops every message, with no context pointer.
nvstore::MessageSink ignored() {
  return {[](void*, const nvstore::Message&) {}, nullptr};
}

class ImageDevice : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so pattern then holds the new directory's path; each test
    // gets its own.
    char pattern[] = "/tmp/nvstore_image.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/unit.bin";
  }
  // Removes the directory with everything the test left in it.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  void put_image(const Bytes& bytes) {
    std::ofstream(image_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes image() const {
    std::ifstream in(image_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_, image_;
  // Passed to every load and save of a test.
  nvstore::Block scratch_;
};

TEST_F(ImageDevice, TheSaveWritesInPlaceAndKeepsTheFilesSize) {
  // Sizes of exactly one block, of less than the 0x20000 erase range, and of more than it.
  for (std::size_t size : {std::size_t{8192}, std::size_t{12288}, std::size_t{0x30000}}) {
    Bytes before(size);
    // A pattern of i * 7 truncated to a byte, so the bytes past the erase can be compared with
    // what was there.
    for (std::size_t i = 0; i < size; ++i) before[i] = static_cast<std::uint8_t>(i * 7);
    put_image(before);
    nvstore::PartitionDevice device(image_.c_str(), nvstore::PartitionKind::Image);
    ASSERT_EQ(device.open(O_RDWR), 0) << size;
    BlockValue block = counted_block(5);
    ASSERT_EQ(nvstore::save_block(device.device(), block.bytes, scratch_, ignored()), 0) << size;
    const Bytes after = image();
    ASSERT_EQ(after.size(), size);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 8192), counted_block(5).slice(0, 8192)) << size;
    // The erase reaches 0x20000 only when the file is that long; otherwise nothing past the block
    // changes. For example, a 12288-byte file keeps bytes 8192 to 12287 as before.
    const std::size_t erased_to = size >= 0x20000 ? 0x20000 : 8192;
    EXPECT_EQ(Bytes(after.begin() + 8192, after.begin() + erased_to), Bytes(erased_to - 8192, 0xFF)) << size;
    EXPECT_EQ(Bytes(after.begin() + erased_to, after.end()), Bytes(before.begin() + erased_to, before.end())) << size;

    // What was saved loads back through a descriptor of its own.
    nvstore::PartitionDevice reader(image_.c_str(), nvstore::PartitionKind::Image);
    // A separate read-only descriptor loads the saved block, which must equal what was saved.
    ASSERT_EQ(reader.open(O_RDONLY), 0);
    BlockValue loaded;
    ASSERT_EQ(nvstore::load_block(reader.device(), loaded.bytes, scratch_, ignored()), 0);
    EXPECT_EQ(loaded, counted_block(5)) << size;
  }
}

TEST_F(ImageDevice, AJournaledSaveRecordsItAsOnFlash) {
  put_image(counted_block(1).slice(0, 8192));
  const std::string journal_dir = dir_ + "/journal";
  ASSERT_EQ(mkdir(journal_dir.c_str(), 0700), 0);
  nvstore::JournalDirectory directory;
  ASSERT_EQ(directory.open(journal_dir.c_str()), 0);
  // The journal keeps records for this image's path.
  nvstore::Journal journal(directory.files(), image_.c_str());
  nvstore::PartitionDevice device(image_.c_str(), nvstore::PartitionKind::Image);
  ASSERT_EQ(device.open(O_RDWR), 0);
  const BlockValue old_block = counted_block(1);
  BlockValue block = counted_block(2);
  const nvstore::SaveReport report =
      nvstore::journaled_save(device.device(), &journal, &old_block.bytes, block.bytes, scratch_, ignored());
  EXPECT_EQ(report.result, nvstore::SaveResult::Saved);
  EXPECT_EQ(report.journal_error, 0);
  EXPECT_EQ(image(), counted_block(2).slice(0, 8192));
  std::uint64_t sequence;
  BlockValue copy;
  // After the save, the journal's confirmed record holds the new block.
  EXPECT_EQ(journal.read_confirmed(sequence, copy.bytes), nvstore::RecordState::Valid);
  EXPECT_EQ(copy, counted_block(2));
  EXPECT_NE(access((journal_dir + "/save").c_str(), F_OK), 0) << "the record of the save is gone";

  // The same journal for another image is refused before anything is erased.
  const std::string other = dir_ + "/other.bin";
  // After the rename, the image's path no longer matches the one in the journal's records, so a
  // journal for the new path finds another partition's records.
  std::rename(image_.c_str(), other.c_str());
  nvstore::Journal theirs(directory.files(), other.c_str());
  nvstore::PartitionDevice other_device(other.c_str(), nvstore::PartitionKind::Image);
  ASSERT_EQ(other_device.open(O_RDWR), 0);
  block = counted_block(3);
  const nvstore::SaveReport refused =
      nvstore::journaled_save(other_device.device(), &theirs, nullptr, block.bytes, scratch_, ignored());
  // The record could not be written, EXDEV names the mismatch, and the image still holds block 2.
  EXPECT_EQ(refused.result, nvstore::SaveResult::RecordFailed);
  EXPECT_EQ(refused.journal_error, EXDEV);
  // image() reads whatever image_ names.
  image_ = other;
  EXPECT_EQ(image(), counted_block(2).slice(0, 8192));
}

// What is no regular file is no image: a save to a device would write its
// bytes without the erase flash needs.
TEST_F(ImageDevice, WhatIsNoRegularFileIsRefused) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int flags;
  } cases[] = {
      {"/dev/null", O_RDWR},
      {dir_, O_RDONLY},
      {fifo, O_RDONLY | O_NONBLOCK},
      {fifo, O_RDWR},
  };
  // A character device, a directory and a FIFO each fail to open as an image. O_NONBLOCK keeps the
  // read-only FIFO open from waiting for a writer.
  for (const auto& c : cases) {
    nvstore::PartitionDevice device(c.path.c_str(), nvstore::PartitionKind::Image);
    EXPECT_NE(device.open(c.flags), 0) << c.path;
  }
}

}  // namespace
