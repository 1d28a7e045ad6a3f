// recover and init-journal: the journal's own commands.
#include <cerrno>

#include "nvconfig/block_checks.h"
#include "nvconfig/commands.h"
#include "nvconfig/journal_open.h"
#include "nvconfig/output.h"
#include "nvstore/core/journal.h"
#include "nvstore/core/recovery.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/escaping.h"

namespace nvconfig {

using nvstore::Block;
using nvstore::RecordState;
using nvstore::Recovery;
using toolkit::Diagnostic;
using toolkit::Escaped;
using toolkit::Quoted;
using toolkit::Sink;
using toolkit::SystemError;

namespace {

// recover's words for what it did, and for what a dry run would do.
struct Tense {
  // Each field is spliced into a fixed place in put_decision's sentence, so the wording in kDone
  // and in kDryRun must read correctly inside the same surrounding text.
  const char* became_copy;
  const char* record_removed;
  const char* kept_as;
  const char* wrote_new_block;
  const char* keeps_copy;
  // Opens with "; " and ends on an open "(record " because put_decision appends it after the
  // block's condition and follows it with the copy's sequence number and a closing ")".
  const char* wrote_copy;
};

constexpr Tense kDone{"its block is now",
                      "was removed",
                      "is kept as",
                      "wrote its new block back",
                      "the block is sound; the journal keeps a copy of it from now on",
                      "; wrote the journal's confirmed copy back (record "};
// Chosen under --dry-run; recover then prints the line and returns before carrying the decision
// out or keeping it as a note.
constexpr Tense kDryRun{"its block would become",
                        "would be removed",
                        "would be kept as",
                        "would write its new block back",
                        "the block is sound; the journal would keep a copy of it from now on",
                        "; would write the journal's confirmed copy back (record "};

// What is wrong with a block recover does not keep, in the findings' words.
void put_condition(Sink say, const Block& block, nvstore::BlockCondition condition) {
  toolkit::Finding cut;
  // A cut-off block is described by the finding that locates the cut; if find_cut_off locates
  // none, the text falls through to the checksum wordings below.
  if (nvstore::is_cut_off(condition) && toolkit::find_cut_off(block, kOrder, cut)) {
    toolkit::describe(say, cut, block, kOrder, kNoOrderAdvice);
  } else if (condition == nvstore::BlockCondition::MismatchOverCleanWalk) {
    say.put("the block's checksum does not match, but its records walk cleanly");
  } else {
    say.put("the block's checksum does not match, and its records are damaged");
  }
}

// Says what recover decided about `flash`, the block on the flash, in
// `tense`.
void put_decision(Sink say, const Tense& tense, const nvstore::RecoveryDecision& d, const Block& flash,
                  std::uint64_t record, std::uint64_t copy) {
  // Shared opening of the four unfinished-save cases: record 7 gives "an unfinished save (record
  // 7)".
  const auto record_start = [&] {
    say.put("an unfinished save (record ");
    toolkit::put_decimal(say, record);
    say.put(")");
  };
  switch (d.recovery) {
    case Recovery::SaveReachedFlash:
      // In the done tense this reads "an unfinished save (record 7) had reached the flash whole;
      // its block is now the journal's confirmed copy".
      record_start();
      say.put(" had reached the flash whole; ");
      say.put(tense.became_copy);
      say.put(" the journal's confirmed copy");
      return;
    case Recovery::SaveNotBegun:
      record_start();
      say.put(" had not changed the flash; its record ");
      say.put(tense.record_removed);
      return;
    case Recovery::NewerBlock:
      // No cut of this save leaves a third block with its own checksum:
      // another program saved it after this save ended, whose record could
      // not be removed then (a full journal disk, say).
      record_start();
      say.put(" is older than the sound block on the flash, which another program saved since; the block ");
      say.put(tense.kept_as);
      say.put(" the journal's confirmed copy, and the record ");
      say.put(tense.record_removed);
      return;
    case Recovery::SaveCutOff:
      record_start();
      say.put(" was cut off: ");
      say.put(tense.wrote_new_block);
      return;
    case Recovery::Sound:
      // A current copy needs no action, so this wording is the same in both tenses.
      say.put(d.copy_current ? "the block is sound, and the journal's copy of it is current" : tense.keeps_copy);
      return;
    case Recovery::CopyWrittenBack:
      // The flash block's condition leads the line, e.g. "the block's checksum does not match, and
      // its records are damaged; wrote the journal's confirmed copy back (record 3)".
      put_condition(say, flash, d.flash.condition);
      say.put(tense.wrote_copy);
      toolkit::put_decimal(say, copy);
      say.put(")");
      return;
    case Recovery::NoCopy:
      put_condition(say, flash, d.flash.condition);
      // Same wording in both tenses, since nothing is written either way; status_of turns this
      // case into kFound.
      say.put("; the journal holds no copy of it, so nothing was written (");
      say.put(kRestoreOrRebuild);
      say.put(")");
      return;
    case Recovery::LeftAsItIs:
      put_condition(say, flash, d.flash.condition);
      say.put(": it is left as it is ('nvconfig verify' lists every finding)");
      return;
    case Recovery::Unreadable:
      // This case is reached when the block was not loaded, and the load failure was already
      // reported.
      say.put("the block cannot be read (said above), and the journal holds no unfinished save to write back");
      return;
  }
}

// Why a step of recover failed; the flash or the journal is left for the
// next recover.
void say_recovery_failure(const Options& options, const nvstore::RecoveryFailure& failure) {
  switch (failure.step) {
    case nvstore::RecoveryStep::None:
      // Nothing failed; recover only calls this when a step did fail.
      return;
    case nvstore::RecoveryStep::WriteBack:
      Diagnostic() << "recover could not write the block back to " << Escaped{options.partition->path}
                   << " (said above); the journal keeps it, and the next 'nvconfig recover' tries again";
      return;
    case nvstore::RecoveryStep::Confirm:
      Diagnostic() << "recover could not replace the journal's confirmed copy in " << Quoted{options.journal}
                   << ": " << SystemError{failure.error} << "; the next 'nvconfig recover' tries again";
      return;
    case nvstore::RecoveryStep::RemoveRecord:
      Diagnostic() << "recover could not remove the record of the unfinished save from " << Quoted{options.journal}
                   << ": " << SystemError{failure.error} << "; the next 'nvconfig recover' tries again";
      return;
  }
}

// What recover did or would do, a line on standard output.
void say_line(const Options& options, std::string_view text) {
  Output& out = standard_output();
  put_line_start(out.sink(), options.partition->path);
  out.put(text);
  out.put("\n");
}

// What recover did, kept in the journal as the last recovery unless it is
// that already.
void keep_note(nvstore::Journal& journal, std::string_view text) {
  // Holds a note as long as the 512-byte line recover builds, so a note recover wrote earlier can
  // be compared in full.
  char last[512];
  std::size_t size = 0;
  // An identical note is not rewritten, so repeating recover on an unchanged state leaves the
  // journal as it is.
  if (journal.read_note(last, sizeof last, size) == RecordState::Valid && std::string_view(last, size) == text)
    return;
  // Failing to keep the note is only reported: the recovery itself has already succeeded.
  if (const int error = journal.write_note(text))
    Diagnostic() << "cannot keep what recover did in the journal: " << SystemError{error};
}

int status_of(Recovery recovery) {
  // Unreadable fails; NoCopy, where the block stays damaged, gives kFound; every other outcome
  // gives kOk.
  if (recovery == Recovery::Unreadable) return kFailed;
  return recovery == Recovery::NoCopy ? kFound : kOk;
}

}  // namespace

// recover decides from the flash and the journal, then either says what it
// would do (--dry-run) or does it and says what it did.
int recover(const Options& options, Workspace& blocks) {
  if (options.journal == nullptr) {
    Diagnostic() << kNoJournalNamed << ", so there is nothing to recover from";
    return kFailed;
  }
  nvstore::JournalFiles files;
  // Only a missing directory gets a message here; any other error returns kFailed without one.
  if (const int error = open_journal(options, files)) {
    if (error == ENOENT) say_journal_missing(options, "; nothing was recovered");
    return kFailed;
  }
  nvstore::Journal journal(files, options.journal_name);
  PartitionSession session(*options.partition, blocks.scratch);
  // The change lock is taken even for --dry-run, before the journal's records are read.
  if (!session.lock(Access::Change, options.wait_seconds)) return kFailed;
  // A failed load does not stop recover: the flash block then enters the decision as null.
  const bool loaded = session.load(blocks.stored);

  std::uint64_t record_sequence = 0, copy_sequence = 0;
  bool has_old = false;
  // Fills blocks.work with the record's new block, and blocks.record_old with its old one when
  // has_old is set.
  const RecordState record = journal.read_save(record_sequence, blocks.work, &blocks.record_old, has_old);
  // A damaged record is only warned about; its Invalid state still goes into the decision.
  if (record == RecordState::Invalid)
    Diagnostic() << "the journal's record of a save is damaged; it is left as it is and not used";
  // The confirmed copy is offered to the decision only when it reads as Valid.
  const bool copy = journal.read_confirmed(copy_sequence, blocks.copy) == RecordState::Valid;
  const nvstore::RecoveryInputs inputs{loaded ? &blocks.stored : nullptr, record, &blocks.work,
                                       has_old ? &blocks.record_old : nullptr, copy ? &blocks.copy : nullptr};
  const nvstore::RecoveryDecision decision = nvstore::decide_recovery(inputs);

  // The text is built once, so the line on standard output and the note kept in the journal are
  // the same words.
  char text[512];
  toolkit::BufferSink line(text, sizeof text);
  put_decision(line.sink(), options.dry_run ? kDryRun : kDone, decision, blocks.stored, record_sequence,
               copy_sequence);
  if (options.dry_run) {
    say_line(options, line.text());
    return status_of(decision.recovery);
  }
  const nvstore::RecoveryFailure failure = session.recover(decision, inputs, journal);
  // On failure the decision's line is not printed, and the failure message alone explains the
  // step.
  if (failure.step != nvstore::RecoveryStep::None) {
    say_recovery_failure(options, failure);
    return kFailed;
  }
  say_line(options, line.text());
  // A sound block whose copy is current, or one recover could do nothing
  // for, is no news for the journal.
  const bool news = !(decision.recovery == Recovery::Sound && decision.copy_current) &&
                    decision.recovery != Recovery::NoCopy && decision.recovery != Recovery::Unreadable;
  if (news) keep_note(journal, line.text());
  return status_of(decision.recovery);
}

int init_journal(const Options& options, Workspace&) {
  if (options.journal == nullptr) {
    Diagnostic() << kNoJournalNamed << ", so there is none to make";
    return kFailed;
  }
  const JournalPlace& place = options.system->journal;
  const int made = place.make(place.context, options.journal);
  // EEXIST is accepted: an existing directory only needs to open; other errors from make fail
  // here.
  if (made != 0 && made != EEXIST) return kFailed;
  nvstore::JournalFiles files;
  if (const int error = open_journal(options, files)) {
    if (error == ENOENT) say_journal_missing(options, "");
    // Only a directory this call made is taken back, so one that already existed is never removed.
    if (made == 0) place.unmake(place.context, options.journal);
    Diagnostic() << "the journal's directory " << Quoted{options.journal}
                 << (made == 0 ? " was made and taken back" : " is there but cannot be used");
    return kFailed;
  }
  Sink out = standard_output().sink();
  put_line_start(out, options.partition->path);
  out.put("the journal's directory '");
  toolkit::put_escaped(out, options.journal);
  out.put(made == 0 ? "' was made\n" : "' is there already\n");
  return kOk;
}

}  // namespace nvconfig
