// What a block read from the flash is, and recover's decision from the
// flash, the record of an unfinished save and the confirmed copy: tables of
// the states a cut, another program or damage leave.
#include "nvstore/core/recovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nvstore/core/block_condition.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using nvstore::BlockCondition;
using nvstore::RecordState;
using nvstore::Recovery;
using test_support::BlockValue;

using test_support::counted_block;

// Checks two things against tables of cases: how classify_block names the condition of a single
// block, and which Recovery decide_recovery picks. decide_recovery works from the flash, the
// record of an unfinished save, that save's new block and the confirmed copy. Blocks builds every
// block once from counted_block values, and each case refers to these blocks by reference or
// pointer. Each decision is also checked against keeps_flash and writes_back. A decision may not
// both keep the flash and write a block back, and it keeps the flash only when the flash
// classifies Sound.
struct Blocks {
  // counted_block gives each of the three sound blocks a different count, so the cases can tell
  // the saved block from the old one and from another program's block.
  BlockValue old_block = counted_block(1), new_block = counted_block(2), other = counted_block(3), erased, save_cut,
             erase_cut, scattered, clean_mismatch;
  Blocks() {
    // Every byte is 0xFF, the state an erase leaves.
    std::memset(erased.bytes, 0xFF, nvstore::kBlockSize);
    save_cut = new_block;
    // Keeps the new block's first 600 bytes and leaves the rest erased, so the expected erased_at
    // for this block is 600.
    std::memset(save_cut.bytes + 600, 0xFF, nvstore::kBlockSize - 600);
    erase_cut = old_block;
    // The first 4096 bytes are erased and the rest still hold the old block, so the expected
    // erased_at is 4096.
    std::memset(erase_cut.bytes, 0xFF, 4096);
    scattered = old_block;
    // The OR only ever sets bits. The low byte of i*73 varies from byte to byte: i=1 gives 73, and
    // i=4 gives 292, whose low byte is 36. This scatters set bits over the records and the
    // checksum alike.
    for (std::size_t i = 0; i < nvstore::kBlockSize; ++i) scattered.bytes[i] |= static_cast<std::uint8_t>(i * 73);
    clean_mismatch = old_block;
    // Flipping one bit of the stored checksum leaves every record intact, so the records still
    // walk cleanly while the checksum fails.
    clean_mismatch.bytes[nvstore::kChecksumOffset] ^= 1;
  }
};

TEST(BlockCondition, EachStateByItsBytes) {
  const Blocks b;
  const struct {
    const char* what;
    const BlockValue& block;
    BlockCondition condition;
    std::size_t erased_at;
  } cases[] = {
      {"sound", b.old_block, BlockCondition::Sound, 0},
      {"erased", b.erased, BlockCondition::Erased, 0},
      {"a save cut off", b.save_cut, BlockCondition::SaveCutOff, 600},
      {"an erase cut off", b.erase_cut, BlockCondition::EraseCutOff, 4096},
      {"a checksum that fails over records that walk cleanly", b.clean_mismatch, BlockCondition::MismatchOverCleanWalk,
       0},
      {"bits set at random over the records", b.scattered, BlockCondition::MismatchOverDamage, 0},
  };
  // erased_at is compared as well, so a wrong boundary fails even when the condition is right. It
  // is 0 for the conditions that have no erased tail.
  for (const auto& c : cases) {
    const nvstore::BlockState state = nvstore::classify_block(c.block.bytes);
    EXPECT_EQ(state.condition, c.condition) << c.what;
    EXPECT_EQ(state.erased_at, c.erased_at) << c.what;
  }
}

TEST(RecoveryDecision, FromTheFlashTheRecordAndTheCopy) {
  // Not const, because the cases below hold pointers to these blocks.
  Blocks b;
  constexpr auto kValid = RecordState::Valid, kNone = RecordState::Missing;
  const struct {
    const char* what;
    BlockValue* flash;  // null: unreadable
    RecordState record;
    BlockValue* record_old;  // the record's old block, if it holds one
    BlockValue* copy;
    Recovery expected;
    bool copy_current;
  } cases[] = {
      // An unfinished save: the new block, unless the flash holds a sound one.
      {"the save reached the flash whole", &b.new_block, kValid, &b.old_block, &b.old_block, Recovery::SaveReachedFlash,
       false},
      {"the save reached the flash and its copy", &b.new_block, kValid, &b.old_block, &b.new_block,
       Recovery::SaveReachedFlash, true},
      {"the save had not begun", &b.old_block, kValid, &b.old_block, &b.old_block, Recovery::SaveNotBegun, true},
      {"another program saved since", &b.other, kValid, &b.old_block, &b.old_block, Recovery::NewerBlock, false},
      {"a sound block without the record's old one", &b.old_block, kValid, nullptr, nullptr, Recovery::NewerBlock,
       false},
      {"erased by the save", &b.erased, kValid, &b.old_block, &b.old_block, Recovery::SaveCutOff, false},
      {"the save's write cut off", &b.save_cut, kValid, &b.old_block, &b.old_block, Recovery::SaveCutOff, false},
      {"the save's erase cut off", &b.erase_cut, kValid, &b.old_block, &b.old_block, Recovery::SaveCutOff, false},
      {"the save's erase left bits at random", &b.scattered, kValid, &b.old_block, &b.old_block, Recovery::SaveCutOff,
       false},
      {"a flash that cannot be read", nullptr, kValid, &b.old_block, &b.old_block, Recovery::SaveCutOff, false},
      {"a save over an erased block, cut before it changed it", &b.erased, kValid, &b.erased, nullptr,
       Recovery::SaveCutOff, false},
      {"a save over a cut-off block, cut before it changed it", &b.save_cut, kValid, &b.save_cut, &b.old_block,
       Recovery::SaveCutOff, false},
      // No record (or one that is not used): the copy over what is no block.
      {"sound, the copy current", &b.old_block, kNone, nullptr, &b.old_block, Recovery::Sound, true},
      {"sound, the copy older", &b.other, kNone, nullptr, &b.old_block, Recovery::Sound, false},
      {"sound, no copy", &b.other, kNone, nullptr, nullptr, Recovery::Sound, false},
      {"erased", &b.erased, kNone, nullptr, &b.old_block, Recovery::CopyWrittenBack, false},
      {"a save cut off", &b.save_cut, kNone, nullptr, &b.old_block, Recovery::CopyWrittenBack, false},
      {"an erase cut off", &b.erase_cut, kNone, nullptr, &b.old_block, Recovery::CopyWrittenBack, false},
      {"bits at random over the records", &b.scattered, kNone, nullptr, &b.old_block, Recovery::CopyWrittenBack, false},
      {"a damaged record", &b.scattered, RecordState::Invalid, &b.old_block, &b.old_block, Recovery::CopyWrittenBack,
       false},
      {"another partition's record", &b.erased, RecordState::OtherPartition, &b.old_block, &b.old_block,
       Recovery::CopyWrittenBack, false},
      {"a checksum that fails over records that walk cleanly", &b.clean_mismatch, kNone, nullptr, &b.old_block,
       Recovery::LeftAsItIs, false},
      {"erased, no copy", &b.erased, kNone, nullptr, nullptr, Recovery::NoCopy, false},
      {"bits at random, no copy", &b.scattered, kNone, nullptr, nullptr, Recovery::NoCopy, false},
      {"unreadable, no record", nullptr, kNone, nullptr, &b.old_block, Recovery::Unreadable, false},
  };
  for (const auto& c : cases) {
    // The record's new block is always new_block, and a null pointer in a case stands for an
    // unreadable or absent block. This is how "the save reached the flash" becomes flash equal to
    // the new block.
    const nvstore::RecoveryInputs inputs{c.flash ? &c.flash->bytes : nullptr, c.record, &b.new_block.bytes,
                                         c.record_old ? &c.record_old->bytes : nullptr,
                                         c.copy ? &c.copy->bytes : nullptr};
    const nvstore::RecoveryDecision d = nvstore::decide_recovery(inputs);
    // Both values are cast to int so that a failure prints a number instead of bytes.
    EXPECT_EQ(static_cast<int>(d.recovery), static_cast<int>(c.expected)) << c.what;
    EXPECT_EQ(d.copy_current, c.copy_current) << c.what;
    // What it writes, it writes whole; what it keeps is a block.
    EXPECT_FALSE(nvstore::keeps_flash(d.recovery) && nvstore::writes_back(d.recovery)) << c.what;
    // This ties keeping the flash to a block that is sound. In the cases above, a decision that
    // keeps the flash always comes with a readable flash.
    if (nvstore::keeps_flash(d.recovery))
      EXPECT_EQ(nvstore::classify_block(c.flash->bytes).condition, BlockCondition::Sound) << c.what;
  }
}

}  // namespace
