// Finds where blocks start in a whole-chip dump: the dump is read in order,
// in pieces of any size, and no more of it is held than a block and some
// 128 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "nvstore/core/record_block.h"

namespace nvblock {

// Called for each block found, in the order of the dump.
using Found = std::function<void(std::uint64_t offset, const nvstore::Block& block)>;

// How a candidate counts as a block.
enum class BlockEvidence : std::uint8_t {
  None,
  CutOffRecords,    // records that walk cleanly up to where a save was cut off
  CleanRecords,     // records that walk cleanly under a checksum that does not match
  MatchingChecksum  // its checksum word matches in either byte order
};

// Whether `candidate`, whose bytes in front of the checksum word have the
// checksum `checksum`, is a block, and by what: its checksum word matches in
// either byte order, or it holds at least two records, each with a key of
// printable ASCII, and its list walks cleanly, over the whole block or up
// to erased bytes that run to its end (a save cut off, which a technician
// looks for most). Bytes that are all zero or all 0xff are never one.
BlockEvidence block_evidence(const nvstore::Block& candidate, std::uint32_t checksum);

// Of candidates that overlap, only the best is a block: a matching checksum
// beats records alone, then the first wins. Zero bytes in front of a
// checksum do not change it, so a window shifted into a block that starts
// with zero bytes can match as well as the block itself; it starts later.
class BestOfOverlapping {
 public:
  explicit BestOfOverlapping(Found found) : found_(std::move(found)) {}
  // Candidates that count as blocks, in the order of the dump.
  void offer(std::uint64_t offset, const nvstore::Block& block, BlockEvidence evidence);
  // Passes on the best block held back, once no later candidate can overlap it.
  void pass_before(std::uint64_t offset);
  void finish();

 private:
  Found found_;
  bool held_ = false;
  std::uint64_t offset_ = 0;
  nvstore::Block block_{};
  BlockEvidence evidence_ = BlockEvidence::None;
};

class BlockScan {
 public:
  // A candidate is tried every `step` bytes (at least 1) from the start.
  BlockScan(std::uint64_t step, Found found);
  void feed(const std::uint8_t* bytes, std::size_t size);
  // The end of the dump: the last block found is passed on.
  void finish() { best_.finish(); }
  // How many candidates were tried: those wholly in the bytes fed so far.
  std::uint64_t tried() const { return tried_; }

 private:
  struct Candidate {
    std::uint64_t offset;
    std::uint32_t checksum;  // the running checksum at its start, then its own
  };
  void settle();
  void hold(const std::uint8_t* bytes, std::size_t size);

  std::uint64_t step_;
  BestOfOverlapping best_;
  std::uint64_t position_ = 0;  // how many bytes were fed
  std::uint32_t running_ = 0;   // the checksum of all of them
  std::uint64_t next_ = 0;      // where the next candidate starts
  std::deque<Candidate> started_;  // the bytes its checksum covers are still coming
  std::deque<Candidate> summed_;   // its checksum word is still coming
  std::vector<std::uint8_t> held_;  // the dump from held_from_ on
  std::uint64_t held_from_ = 0;
  std::uint64_t tried_ = 0;
};

}  // namespace nvblock
