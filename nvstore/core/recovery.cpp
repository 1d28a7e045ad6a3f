#include "nvstore/core/recovery.h"

#include <cstring>

namespace nvstore {
namespace {

bool same(const Block* a, const Block* b) {
  return a != nullptr && b != nullptr && std::memcmp(*a, *b, kBlockSize) == 0;
}

}  // namespace

RecoveryDecision decide_recovery(const RecoveryInputs& in) {
  const BlockState state = in.flash != nullptr ? classify_block(*in.flash) : BlockState{BlockCondition::Sound, 0};
  RecoveryDecision d{Recovery::Unreadable, state, same(in.flash, in.copy)};
  const bool sound = in.flash != nullptr && state.condition == BlockCondition::Sound;
  if (in.record == RecordState::Valid) {
    // Erased or cut off is never a state to keep, even as the old block:
    // a cut of a save that began over such a block would be thrown away.
    if (save_cut_off(in.flash, *in.record_new))
      d.recovery = Recovery::SaveCutOff;
    else if (same(in.flash, in.record_new))
      d.recovery = Recovery::SaveReachedFlash;
    else
      d.recovery = same(in.flash, in.record_old) ? Recovery::SaveNotBegun : Recovery::NewerBlock;
  } else if (in.flash == nullptr) {
    d.recovery = Recovery::Unreadable;
  } else if (sound) {
    d.recovery = Recovery::Sound;
  } else if (state.condition == BlockCondition::MismatchOverCleanWalk) {
    d.recovery = Recovery::LeftAsItIs;
  } else {
    d.recovery = in.copy != nullptr ? Recovery::CopyWrittenBack : Recovery::NoCopy;
  }
  return d;
}

}  // namespace nvstore
