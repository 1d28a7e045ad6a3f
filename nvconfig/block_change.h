// The block as a command reads or changes it: loaded under the partition's
// lock, and for a change checked, changed on a copy and saved once, with
// the journal's record first when there is a journal.
#pragma once

#include <cstring>

#include "nvconfig/block_checks.h"
#include "nvconfig/commands.h"
#include "nvconfig/partition_session.h"
#include "nvconfig/workspace.h"
#include "toolkit/text/escaping.h"

namespace nvconfig {

// Loads the block into blocks.stored under a shared lock; false after
// saying why not.
bool load_for_reading(const Options& options, Workspace& blocks);

// Saves `block` in the place of the old one, `before` (none when it could
// not be read), under the session's lock. With a journal, its record comes
// first and nothing is erased without it. False after saying why.
bool save(const Options& options, PartitionSession& session, nvstore::Block& block, const nvstore::Block* before);

// Loads the block under an exclusive lock, refuses a damaged one unless
// --force (and one that is erased or cut off even then), lets `change` work
// on a copy in blocks.work (it says why it fails) and saves the copy once,
// only when it differs.
template <typename Change>
int change_block(const Options& options, Workspace& blocks, Change change) {
  PartitionSession session(*options.partition, blocks.scratch);
  if (!session.lock(Access::Change, options.wait_seconds) || !session.load(blocks.stored)) return kFailed;
  Reason where;
  where.sink().put("the block on ");
  toolkit::put_escaped(where.sink(), options.partition->path);
  if (refused_as_cut_off(blocks.stored, where.view()) ||
      (!options.force && refused_as_damaged(options.partition->path, blocks.stored)))
    return kFailed;
  std::memcpy(blocks.work, blocks.stored, sizeof blocks.work);
  if (!change(blocks.work)) return kFailed;
  if (std::memcmp(blocks.work, blocks.stored, sizeof blocks.work) == 0) return kOk;
  return save(options, session, blocks.work, &blocks.stored) ? kOk : kFailed;
}

}  // namespace nvconfig
