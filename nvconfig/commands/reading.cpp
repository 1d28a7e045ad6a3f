// show, get and print: the block read under a shared lock.
#include "nvconfig/block_change.h"
#include "nvconfig/commands.h"
#include "nvconfig/output.h"
#include "nvconfig/typed_keys.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/dump_text.h"
#include "toolkit/text/settings_export.h"
#include "toolkit/text/value_lines.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Quoted;

namespace {

// get and print: the values found, in the order asked, the missing named;
// a damaged block gets a warning, only the records in front of a cut, and
// its own status, which outranks a missing record.
int list_values(const Options& options, Workspace& blocks, bool with_keys) {
  if (!unescape_keys(options) || !load_for_reading(options, blocks)) return kFailed;
  nvstore::Block& stored = blocks.stored;
  const bool damaged = warned_as_damaged(options.partition->path, stored);
  toolkit::Finding cut;
  if (toolkit::clear_behind_cut(stored, kOrder, cut) && cut.kind == toolkit::FindingKind::Erased)
    return kDamaged;  // no records to look for; the warning said so
  const toolkit::ValueListing how{options.hex ? toolkit::NumberStyle::Hex : toolkit::NumberStyle::Decimal,
                                  options.raw, with_keys};
  const toolkit::ValueNotes notes{
      [](void*, std::string_view key) { Diagnostic() << "no record " << Quoted{key}; },
      [](void* raw, std::string_view key) {
        Diagnostic() << "warning: the value of " << Quoted{key}
                     << " holds control characters or bytes that are not UTF-8, shown as \\xNN"
                     << (*static_cast<const bool*>(raw) ? "" : " (--raw prints it as stored)");
      },
      &with_keys};
  std::size_t missing = 0;
  if (options.count == 0)
    toolkit::put_all_values(standard_output().sink(), stored, kOrder, how, notes);
  else
    missing = toolkit::put_values(standard_output().sink(), stored, kOrder, options.args,
                                  static_cast<std::size_t>(options.count), how, notes);
  return damaged ? kDamaged : missing > 0 ? kFound : kOk;
}

}  // namespace

int show(const Options& options, Workspace& blocks) {
  if (!load_for_reading(options, blocks)) return kFailed;
  const nvstore::Block& stored = blocks.stored;
  if (options.format == Format::Dump) {
    toolkit::put_dump(standard_output().sink(), stored,
                      options.raw ? toolkit::DumpBytes::Raw : toolkit::DumpBytes::Displayable);
    return kOk;
  }
  toolkit::export_settings(standard_output().sink(), stored, kOrder);
  const toolkit::FindingCounts counts = toolkit::count_findings(stored, kOrder);
  if (counts.lossy > 0) {
    Diagnostic message;
    message << "warning: these settings do not rebuild the block byte for byte: ";
    toolkit::describe(message.sink(), counts.first_lossy, stored, kOrder, kNoOrderAdvice);
    message << (counts.lossy > 1 ? " (and more)" : "") << " ('nvconfig verify' lists every finding)";
  }
  return kOk;
}

int get(const Options& options, Workspace& blocks) { return list_values(options, blocks, false); }

int print(const Options& options, Workspace& blocks) { return list_values(options, blocks, true); }

}  // namespace nvconfig
