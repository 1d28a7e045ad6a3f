/*
 * Opens the journal's directory through the system's journal place and refuses, with EXDEV, a
 * journal whose records belong to a partition or image other than options.journal_name.
 */
#include "nvconfig/journal_open.h"

#include <cerrno>

#include "nvstore/core/journal.h"
#include "toolkit/io/diagnostic.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Quoted;

int open_journal(const Options& options, nvstore::JournalFiles& files) {
  const JournalPlace& place = options.system->journal;
  // The place says why it failed itself, except for ENOENT, which comes back silently for the
  // caller to explain, as say_journal_missing does.
  if (const int error = place.open(place.context, options.journal, &files)) return error;
  char other[nvstore::kPartitionNameSize];
  if (nvstore::Journal(files, options.journal_name).holds_other_partition(other)) {
    Diagnostic() << "the journal in " << Quoted{options.journal} << " holds records of " << Quoted{other}
                 << ", not of " << Quoted{options.journal_name}
                 << ": a journal serves one partition or image (name another with --journal DIR)";
    return EXDEV;
  }
  return 0;
}

void say_journal_missing(const Options& options, std::string_view after) {
  Diagnostic() << "the journal's directory " << Quoted{options.journal}
               << " does not exist ('nvconfig init-journal' makes it once its file system is mounted)" << after;
}

}  // namespace nvconfig
