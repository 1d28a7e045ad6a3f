/*
 * Loads the block for reading, and saves a changed block either directly or, when options.journal
 * names a journal, with the journal's record of the save written first. Each failure is reported
 * through Diagnostic before false comes back, so callers only pass the result on.
 */
#include "nvconfig/block_change.h"

#include <cerrno>

#include "nvconfig/journal_open.h"
#include "nvstore/core/journal.h"
#include "toolkit/io/diagnostic.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Quoted;
using toolkit::SystemError;

namespace {

// The way back named in the save's report when no journal is kept; it takes the place of the
// recover advice a journaled save passes.
constexpr char kWayBackWithoutJournal[] =
    "'nvconfig verify' checks it, and 'nvconfig restore FILE' writes a backup back";

}  // namespace

bool load_for_reading(const Options& options, Workspace& blocks) {
  PartitionSession session(*options.partition, blocks.scratch);
  // The short circuit loads only once the lock is held, so a failed lock never touches
  // blocks.stored.
  return session.lock(Access::Read, options.wait_seconds) && session.load(blocks.stored);
}

bool save(const Options& options, PartitionSession& session, nvstore::Block& block, const nvstore::Block* before) {
  if (options.journal == nullptr)
    return session.save(block, before, nullptr, kWayBackWithoutJournal).result == nvstore::SaveResult::Saved;
  nvstore::JournalFiles files;
  // open_journal returns an errno value, zero when the journal opened; ENOENT gets a message
  // naming the missing journal, any other error a general refusal, and either way no save is
  // tried.
  if (const int error = open_journal(options, files)) {
    if (error == ENOENT)
      say_journal_missing(options, "; the save is refused, nothing was erased");
    else
      Diagnostic() << "the save is refused without its journal; nothing was erased";
    return false;
  }
  nvstore::Journal journal(files, options.journal_name);
  const nvstore::SaveReport report =
      session.save(block, before, &journal, "'nvconfig recover' writes the new block back from the journal");
  if (report.result == nvstore::SaveResult::RecordFailed) {
    Diagnostic() << "cannot write the journal's record of the save in " << Quoted{options.journal} << ": "
                 << SystemError{report.journal_error} << "; nothing was erased";
  } else if (report.journal_error != 0) {
    Diagnostic() << "the journal in " << Quoted{options.journal} << " could not be brought up to date: "
                 << SystemError{report.journal_error} << " ('nvconfig recover' does it)";
  }
  return report.result == nvstore::SaveResult::Saved;
}

}  // namespace nvconfig
