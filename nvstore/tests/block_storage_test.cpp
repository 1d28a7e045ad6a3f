// The load and the save on the simulated flash: NOR and NAND of several
// geometries, faults, and a power cut at every step of a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "nvstore.h"
#include "nvstore/core/block_storage.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using test_support::BlockBuilder;
using test_support::BlockValue;
using test_support::CutStyle;
using test_support::FlashKind;
using test_support::FlashLayout;
using test_support::FlashOp;
using test_support::SimulatedFlash;
using test_support::text;
using test_support::word;

// What a load or a save hands its sink.
struct Lines {
  std::vector<nvstore::Message> messages;
  nvstore::MessageSink sink() {
    return {[](void* self, const nvstore::Message& m) { static_cast<Lines*>(self)->messages.push_back(m); }, this};
  }
};

using nvstore::MessageKind;

bool sealed(const std::uint8_t* bytes) {
  std::uint32_t crc;
  std::memcpy(&crc, bytes + nvstore::kChecksumOffset, 4);
  return crc == cyg_crc32(bytes, nvstore::kChecksumOffset);
}

// A sound block, its checksum in place.
BlockValue block_with(const std::string& name) {
  BlockBuilder b;
  b.add(3, "hostname", text(name)).add(2, "boot_count", word(7));
  BlockValue image = b.image();
  const std::uint32_t crc = nvstore::block_checksum(image.bytes);
  std::memcpy(image.bytes + nvstore::kChecksumOffset, &crc, 4);
  return image;
}

class BlockStorage : public testing::Test {
 protected:
  SimulatedFlash& flash(FlashLayout layout) {
    bytes_.assign(layout.size, 0xFF);
    flash_ = std::make_unique<SimulatedFlash>(bytes_.data(), layout);
    return *flash_;
  }
  void put(const BlockValue& image) { std::memcpy(bytes_.data(), image.bytes, nvstore::kBlockSize); }
  bool holds(const BlockValue& image) const {
    return std::memcmp(bytes_.data(), image.bytes, nvstore::kBlockSize) == 0;
  }
  int save(BlockValue& block, Lines& lines) {
    return nvstore::save_block(flash_->device(), block.bytes, scratch_.bytes, lines.sink());
  }
  int load(BlockValue& block, Lines& lines) {
    return nvstore::load_block(flash_->device(), block.bytes, scratch_.bytes, lines.sink());
  }
  // The erases the flash saw: offset and length.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> erased() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (std::size_t i = 0; i < flash_->log_size(); ++i) {
      const auto& e = flash_->event(i);
      if (e.op == FlashOp::Erase && e.result == 0) ranges.emplace_back(e.offset, e.length);
    }
    return ranges;
  }

  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<SimulatedFlash> flash_;
  BlockValue scratch_;
};

TEST_F(BlockStorage, AFailedLoadSaysWhyAndLeavesTheBlock) {
  const struct {
    const char* what;
    FlashLayout layout;
    int read_error;
    long count;  // the bytes it read
  } cases[] = {
      {"read fails", {}, EIO, -1},
      {"the partition ends first", {4096, 4096}, 0, 4096},
  };
  for (const auto& c : cases) {
    flash(c.layout);
    if (c.read_error) flash_->fail_next(FlashOp::Read, c.read_error);
    BlockValue block = block_with("kept");
    const BlockValue before = block;
    Lines lines;
    EXPECT_EQ(load(block, lines), -1) << c.what;
    ASSERT_EQ(lines.messages.size(), 1u) << c.what;
    EXPECT_EQ(lines.messages[0].kind, MessageKind::ReadFailed) << c.what;
    EXPECT_EQ(lines.messages[0].error, c.read_error) << c.what;
    EXPECT_EQ(lines.messages[0].number, c.count) << c.what;
    EXPECT_TRUE(block == before) << c.what;
  }
}

// Every geometry a unit's partition may have: the fixed 128 KiB where it
// fits, else the erase blocks that hold the block. NAND pages are written
// once per erase, NOR bits only cleared.
TEST_F(BlockStorage, SavesOnNorAndNandOfEveryGeometry) {
  const struct {
    const char* what;
    FlashLayout layout;
    std::uint32_t erased;
  } cases[] = {
      {"NOR, 128 KiB erase blocks", {0x40000, 0x20000}, 0x20000},
      {"NOR with block locking", {0x40000, 0x20000, FlashKind::Nor, 0, true}, 0x20000},
      {"NOR, 4 KiB sectors", {0x40000, 0x1000}, 0x20000},
      {"NOR, 64 KiB partition", {0x10000, 0x10000}, 0x10000},
      {"NOR, 16 KiB partition of 4 KiB sectors", {0x4000, 0x1000}, 0x2000},
      {"NOR, 256 KiB erase blocks", {0x80000, 0x40000}, 0x40000},
      {"NOR, locked, 256 KiB erase blocks", {0x80000, 0x40000, FlashKind::Nor, 0, true}, 0x40000},
      {"NAND, 2 KiB pages", {0x100000, 0x20000, FlashKind::Nand, 2048}, 0x20000},
      {"NAND, 512-byte pages, 16 KiB blocks", {0x40000, 0x4000, FlashKind::Nand, 512}, 0x20000},
      {"NAND, 4 KiB pages, 256 KiB blocks", {0x100000, 0x40000, FlashKind::Nand, 4096}, 0x40000},
  };
  for (const auto& c : cases) {
    flash(c.layout);
    put(block_with("old"));
    BlockValue block = block_with("new");
    Lines lines;
    ASSERT_EQ(save(block, lines), 0) << c.what;
    EXPECT_TRUE(lines.messages.empty()) << c.what;
    EXPECT_TRUE(holds(block)) << c.what;
    EXPECT_TRUE(sealed(bytes_.data())) << c.what;
    EXPECT_FALSE(flash_->broken_rule()) << c.what;
    const auto ranges = erased();
    ASSERT_EQ(ranges.size(), 1u) << c.what;
    EXPECT_EQ(ranges[0], std::make_pair(0u, c.erased)) << c.what;

    // It loads back as saved.
    BlockValue loaded;
    ASSERT_EQ(load(loaded, lines), 0) << c.what;
    EXPECT_TRUE(loaded == block) << c.what;
  }
}

TEST_F(BlockStorage, AFailedSaveSaysWhy) {
  const struct {
    const char* what;
    FlashLayout layout;
    void (*fault)(SimulatedFlash&);
    MessageKind said;
    int error;
    bool block_changed;  // the checksum went into it
  } cases[] = {
      {"the unlock is refused", {}, [](SimulatedFlash& f) { f.fail_next(FlashOp::Unlock, EPERM); },
       MessageKind::UnlockFailed, 0, false},
      {"the erase fails", {}, [](SimulatedFlash& f) { f.fail_next(FlashOp::Erase, EIO); }, MessageKind::EraseFailed, 0,
       false},
      // The geometry cannot explain the refusal, or cannot be had.
      {"a partition smaller than a block", {0x1000, 0x1000}, [](SimulatedFlash&) {}, MessageKind::EraseFailed, 0,
       false},
      {"no geometry", {0x10000, 0x10000}, [](SimulatedFlash& f) { f.fail_next(FlashOp::Geometry, ENOTTY); },
       MessageKind::EraseFailed, 0, false},
      {"the write fails", {}, [](SimulatedFlash& f) { f.fail_next(FlashOp::Write, EIO); },
       MessageKind::WriteFailed, EIO, true},
      {"the erase does nothing", {}, [](SimulatedFlash& f) { f.erases_do_nothing(); },
       MessageKind::VerifyFailed, 0, true},
      {"NAND whose erase does nothing", {0x100000, 0x20000, FlashKind::Nand, 2048},
       [](SimulatedFlash& f) { f.erases_do_nothing(); }, MessageKind::VerifyFailed, 0, true},
  };
  for (const auto& c : cases) {
    flash(c.layout);
    if (c.layout.size >= nvstore::kBlockSize) put(block_with("old"));
    c.fault(*flash_);
    BlockValue block = block_with("new");
    block.bytes[nvstore::kChecksumOffset] ^= 1;  // so that a fresh checksum shows
    const BlockValue before = block;
    Lines lines;
    EXPECT_EQ(save(block, lines), -1) << c.what;
    ASSERT_EQ(lines.messages.size(), 1u) << c.what;
    EXPECT_EQ(lines.messages[0].kind, c.said) << c.what;
    EXPECT_EQ(lines.messages[0].error, c.error) << c.what;
    EXPECT_EQ(!(block == before), c.block_changed) << c.what;
  }
}

// A cut at every step of a save, with nothing, half or half and a few bits
// of the step done: the flash then holds the old block, the new one, or a
// block whose checksum does not match; never a third block that looks sound.
TEST_F(BlockStorage, ACutAtEveryStepLeavesTheOldBlockTheNewOneOrDamage) {
  for (const FlashLayout layout : {FlashLayout{}, FlashLayout{0x100000, 0x20000, FlashKind::Nand, 2048}}) {
    flash(layout);
    const BlockValue old_block = block_with("old");
    BlockValue new_block = block_with("new");
    put(old_block);
    Lines lines;
    ASSERT_EQ(save(new_block, lines), 0);
    const unsigned steps = flash_->power().steps();
    ASSERT_EQ(steps, 2u);  // the erase and the write

    int cuts = 0, sound = 0;
    for (unsigned step = 1; step <= steps; ++step) {
      for (const CutStyle style : {CutStyle::Nothing, CutStyle::Prefix, CutStyle::PrefixBits}) {
        flash(layout);
        put(old_block);
        flash_->power().cut_at(step, style, 4000);
        BlockValue block = block_with("new");
        EXPECT_EQ(save(block, lines), -1) << step;
        ++cuts;
        if (sealed(bytes_.data())) {
          EXPECT_TRUE(holds(old_block) || holds(new_block)) << "step " << step << ": a third block looks sound";
          ++sound;
        }
        EXPECT_FALSE(flash_->broken_rule()) << step;
      }
    }
    // Only a cut before the erase did anything leaves a sound block.
    EXPECT_EQ(sound, 1);
    EXPECT_EQ(cuts, 6);
  }
}

}  // namespace
