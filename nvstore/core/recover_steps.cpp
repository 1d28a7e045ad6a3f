#include "nvstore/core/recover_steps.h"

namespace nvstore {
namespace {

// `block` becomes the confirmed copy unless it is already, then the record
// of the unfinished save goes, if there is one.
RecoveryFailure keep(Journal& journal, const Block& block, bool copy_current, bool drop_record) {
  if (!copy_current) {
    if (const int error = journal.confirm(block)) return {RecoveryStep::Confirm, error};
  }
  if (drop_record) {
    if (const int error = journal.discard()) return {RecoveryStep::RemoveRecord, error};
  }
  return {RecoveryStep::None, 0};
}

}  // namespace

RecoveryFailure carry_out_recovery(const RecoveryDecision& d, const RecoveryInputs& in, const FlashDevice& device,
                                   Journal& journal, Block& scratch, MessageSink messages) {
  const bool record = in.record == RecordState::Valid;
  if (keeps_flash(d.recovery)) return keep(journal, *in.flash, d.copy_current, record);
  if (!writes_back(d.recovery)) return {RecoveryStep::None, 0};
  Block* back = d.recovery == Recovery::SaveCutOff ? in.record_new : in.copy;
  if (save_block(device, *back, scratch, messages) != 0) return {RecoveryStep::WriteBack, 0};
  return keep(journal, *back, back == in.copy, record);
}

}  // namespace nvstore
