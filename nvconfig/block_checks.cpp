/*
 * Words nvconfig's verdicts on a loaded block: one that find_cut_off flags is refused even under
 * --force, and a damaged one is refused or only warned about. The findings come from the shared
 * toolkit checks in the unit's byte order, with no byte-order advice.
 */
#include "nvconfig/block_checks.h"

#include "toolkit/io/diagnostic.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Escaped;

bool refused_as_cut_off(const nvstore::Block& stored, std::string_view what) {
  toolkit::Finding cut;
  if (!toolkit::find_cut_off(stored, kOrder, cut)) return false;
  Diagnostic message;
  message << what << ": ";
  toolkit::describe(message.sink(), cut, stored, kOrder, kNoOrderAdvice);
  message << "; nothing was changed, not even with --force ('nvconfig recover' writes back the journal's copy, "
          << kRestoreOrRebuild << ")";
  return true;
}

bool refused_as_damaged(const char* path, const nvstore::Block& stored) {
  Reason why;
  // put_refusal writes its reason into the 1024-byte buffer and returns false for a sound block,
  // so nothing is printed then.
  if (!toolkit::put_refusal(why.sink(), stored, kOrder, kNoOrderAdvice)) return false;
  Diagnostic() << "the block on " << Escaped{path} << " is damaged: " << why.view()
               << "; nothing was changed ('nvconfig verify' lists every finding, 'nvconfig restore FILE' writes a "
                  "backup back, --force changes it anyway)";
  return true;
}

bool warned_as_damaged(const char* path, const nvstore::Block& stored, std::string_view meaning) {
  Reason why;
  // Same test as the refusal; only the wording differs, ending with the caller's `meaning`.
  if (!toolkit::put_refusal(why.sink(), stored, kOrder, kNoOrderAdvice)) return false;
  Diagnostic() << "warning: the block on " << Escaped{path} << " is damaged: " << why.view() << "; " << meaning;
  return true;
}

}  // namespace nvconfig
