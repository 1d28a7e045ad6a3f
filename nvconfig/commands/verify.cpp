// verify: every finding of the stored block, and whether the journal
// protects its saves.
#include <cerrno>

#include "nvconfig/block_change.h"
#include "nvconfig/commands.h"
#include "nvconfig/journal_open.h"
#include "nvconfig/output.h"
#include "nvstore/core/journal.h"
#include "toolkit/text/escaping.h"

namespace nvconfig {

using nvstore::RecordState;
using toolkit::Sink;

namespace {

// Whether saves of the partition are protected by a journal, and what the
// last recovery did; a line each, counting findings (none of them damage).
// A record's new block is read into `record_new`.
void journal_findings(const Options& options, nvstore::Block& record_new, Sink out, std::uint64_t& findings) {
  // Starts each line with the partition's prefix; callers add the rest and the newline.
  const auto line = [&](std::string_view text) {
    put_line_start(out, options.partition->path);
    out.put(text);
  };
  // No journal at all counts as one finding.
  if (options.journal == nullptr) {
    line("saves are not protected against a power cut: ");
    out.put(kNoJournalNamed);
    out.put("\n");
    ++findings;
    return;
  }
  nvstore::JournalFiles files;
  const int error = open_journal(options, files);
  // A missing directory is told apart from other open errors, which open_journal has already
  // reported.
  if (error == ENOENT) {
    line("the journal's directory '");
    toolkit::put_escaped(out, options.journal);
    out.put("' does not exist, so saves are refused until 'nvconfig init-journal' makes it\n");
    ++findings;
    return;
  }
  if (error != 0) {
    line("the journal cannot be used (said above)\n");
    ++findings;
    return;
  }
  nvstore::Journal journal(files, options.journal_name);
  std::uint64_t sequence;
  bool has_old;
  // No old block is asked for; only the new block and the record's sequence number are used.
  const RecordState save_state = journal.read_save(sequence, record_new, nullptr, has_old);
  // An absent record says nothing, while a valid or damaged one each counts as a finding.
  if (save_state == RecordState::Valid) {
    line("the journal holds an unfinished save (record ");
    toolkit::put_decimal(out, sequence);
    out.put("): 'nvconfig recover' finishes it\n");
    ++findings;
  } else if (save_state == RecordState::Invalid) {
    line("the journal's record of a save is damaged; recover leaves it and does not use it\n");
    ++findings;
  }
  char note[512];
  std::size_t size;
  // The last recovery is shown when the journal holds one, but it is not counted as a finding.
  if (journal.read_note(note, sizeof note, size) == RecordState::Valid) {
    line("the last recovery: ");
    out.put(std::string_view(note, size));
    out.put("\n");
  }
}

}  // namespace

int verify(const Options& options, Workspace& blocks) {
  if (!load_for_reading(options, blocks)) return kFailed;
  // Passed through inspect's void pointer so the callback can print, count findings and remember
  // whether any is damage.
  struct Context {
    Sink out;
    const char* path;
    const nvstore::Block& stored;
    std::uint64_t findings = 0;
    bool damage = false;
  } context{standard_output().sink(), options.partition->path, blocks.stored};
  put_line_start(context.out, context.path);
  toolkit::put_checksum_state(context.out, blocks.stored, kOrder, kNoOrderAdvice);
  context.out.put('\n');
  toolkit::inspect(blocks.stored, kOrder,
                   {[](void* raw, const toolkit::Finding& f) {
                      auto& c = *static_cast<Context*>(raw);
                      ++c.findings;
                      c.damage = c.damage || toolkit::is_damage(f.kind);
                      // A checksum mismatch is still counted, but put_checksum_state has already
                      // printed it.
                      if (f.kind == toolkit::FindingKind::ChecksumMismatch) return;  // said above
                      put_line_start(c.out, c.path);
                      toolkit::describe(c.out, f, c.stored, kOrder, kNoOrderAdvice);
                      c.out.put('\n');
                    },
                    &context});
  // With --image and no --journal, the image has no journal to check.
  if (options.image == nullptr || options.journal != nullptr)
    journal_findings(options, blocks.work, context.out, context.findings);
  Sink out = context.out;
  put_line_start(out, context.path);
  if (context.findings == 0) {
    out.put("no findings\n");
    return kOk;
  }
  toolkit::put_count(out, context.findings, "finding");
  // Findings without damage still return kOk; only damage returns kFound.
  if (!context.damage) {
    out.put(", none of them damage\n");
    return kOk;
  }
  out.put("; the block is damaged: changes are refused (--force makes them anyway, unless it is erased or cut "
          "off), and 'nvconfig restore FILE' writes a backup back\n");
  return kFound;
}

}  // namespace nvconfig
