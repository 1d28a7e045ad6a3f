#include "nvblock/block_scan.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "nvstore.h"
#include "nvstore/core/block_condition.h"
#include "toolkit/text/findings.h"

namespace nvblock {
namespace {

constexpr std::size_t kSummed = nvstore::kChecksumOffset;  // the bytes a block's checksum covers
constexpr std::size_t kBlock = nvstore::kBlockSize;
// Held bytes that no candidate needs any more are dropped once there are
// this many, so that the rest moves seldom.
constexpr std::size_t kDropAtOnce = 65536;
// The most taken in one step, whatever a caller feeds: it bounds what is
// held, and the checksum's count of bytes is an int.
constexpr std::size_t kLargestPiece = 65536;

// The library's checksum is a CRC-32 from 0 without a final complement, so
// it is linear: over bytes a to b of the dump it is R(b) ^ Z(R(a)), where R
// is the checksum running from the dump's start and Z carries a checksum
// over as many zero bytes as lie from a to b. So every candidate's checksum
// comes from one pass over the dump, for any step. Z over the 8188 bytes a
// checksum covers, a table for each byte of its argument.
class ZeroBytesShift {
 public:
  ZeroBytesShift() {
    static const std::uint8_t zeros[kSummed] = {};
    std::uint32_t of_bit[32];
    for (int bit = 0; bit < 32; ++bit)
      of_bit[bit] = cyg_crc32_accumulate(std::uint32_t{1} << bit, zeros, static_cast<int>(kSummed));
    for (int part = 0; part < 4; ++part) {
      for (int value = 0; value < 256; ++value) {
        std::uint32_t shifted = 0;
        for (int bit = 0; bit < 8; ++bit)
          if (value >> bit & 1) shifted ^= of_bit[8 * part + bit];
        table_[part][value] = shifted;
      }
    }
  }
  std::uint32_t operator()(std::uint32_t checksum) const {
    return table_[0][checksum & 0xFF] ^ table_[1][checksum >> 8 & 0xFF] ^ table_[2][checksum >> 16 & 0xFF] ^
           table_[3][checksum >> 24];
  }

 private:
  std::uint32_t table_[4][256];
};

// All zero or all 0xff: flash that was never written, or erased.
bool unwritten(const nvstore::Block& bytes) {
  return (bytes[0] == 0 || bytes[0] == 0xFF) && std::memcmp(bytes, bytes + 1, kBlock - 1) == 0;
}

}  // namespace

namespace {

// At least two records, every key printable ASCII: random bytes in front of
// zero padding can walk cleanly as a record or so, with a binary key.
bool records_of_a_block(const nvstore::Block& candidate) {
  int count = 0;
  for (nvstore::RecordWalk walk(candidate); !walk.done(); walk.next(), ++count) {
    const std::string_view key = toolkit::key_text(candidate, walk.record());
    if (key.empty()) return false;
    for (const char c : key)
      if (c < 0x20 || c > 0x7E) return false;
  }
  return count >= 2;
}

}  // namespace

BlockEvidence block_evidence(const nvstore::Block& candidate, std::uint32_t checksum) {
  using toolkit::ByteOrder;
  if (checksum == toolkit::stored_checksum(candidate, ByteOrder::Big) ||
      checksum == toolkit::stored_checksum(candidate, ByteOrder::Little))
    return unwritten(candidate) ? BlockEvidence::None : BlockEvidence::MatchingChecksum;
  if (candidate[nvstore::kRecordAreaStart] == 0) return BlockEvidence::None;
  if (nvstore::walks_cleanly(candidate) && records_of_a_block(candidate)) return BlockEvidence::CleanRecords;
  // A save cut off: the records in front of the cut, read as if the erased
  // bytes behind it had not been written yet.
  const nvstore::BlockState state = nvstore::classify_block(candidate, false);
  if (state.condition != nvstore::BlockCondition::SaveCutOff || state.erased_at <= nvstore::kRecordAreaStart)
    return BlockEvidence::None;
  nvstore::Block in_front;
  std::memcpy(in_front, candidate, state.erased_at);
  std::memset(in_front + state.erased_at, 0, sizeof in_front - state.erased_at);
  return nvstore::walks_cleanly(in_front) && records_of_a_block(in_front) ? BlockEvidence::CutOffRecords
                                                                          : BlockEvidence::None;
}

void BestOfOverlapping::offer(std::uint64_t offset, const nvstore::Block& block, BlockEvidence evidence) {
  pass_before(offset);
  if (held_ && evidence <= evidence_) return;
  held_ = true;
  offset_ = offset;
  std::memcpy(block_, block, sizeof block_);
  evidence_ = evidence;
}

void BestOfOverlapping::pass_before(std::uint64_t offset) {
  if (!held_ || offset - offset_ < kBlock) return;
  held_ = false;
  found_(offset_, block_);
}

void BestOfOverlapping::finish() { pass_before(UINT64_MAX); }

BlockScan::BlockScan(std::uint64_t step, Found found)
    : step_(std::max<std::uint64_t>(step, 1)), best_(std::move(found)) {}

void BlockScan::feed(const std::uint8_t* bytes, std::size_t size) {
  for (;;) {
    settle();
    if (size == 0) return;
    // Up to the next place where the running checksum is wanted: settle()
    // left both behind the position.
    std::uint64_t until = std::min<std::uint64_t>(position_ + std::min(size, kLargestPiece), next_);
    if (!started_.empty()) until = std::min<std::uint64_t>(until, started_.front().offset + kSummed);
    const auto piece = static_cast<std::size_t>(until - position_);
    running_ = cyg_crc32_accumulate(running_, bytes, static_cast<int>(piece));
    hold(bytes, piece);
    position_ += piece;
    bytes += piece;
    size -= piece;
  }
}

// What falls due where the bytes fed so far end: a candidate starts, one has
// its checksum, blocks are complete and tried.
void BlockScan::settle() {
  static const ZeroBytesShift shift;
  if (position_ == next_) {
    started_.push_back({next_, running_});
    next_ = UINT64_MAX - next_ < step_ ? UINT64_MAX : next_ + step_;
  }
  if (!started_.empty() && started_.front().offset + kSummed == position_) {
    Candidate summed = started_.front();
    started_.pop_front();
    summed.checksum = running_ ^ shift(summed.checksum);
    summed_.push_back(summed);
  }
  for (; !summed_.empty() && summed_.front().offset + kBlock <= position_; summed_.pop_front()) {
    const Candidate& c = summed_.front();
    const auto& candidate = *reinterpret_cast<const nvstore::Block*>(held_.data() + (c.offset - held_from_));
    ++tried_;
    const BlockEvidence evidence = block_evidence(candidate, c.checksum);
    if (evidence != BlockEvidence::None)
      best_.offer(c.offset, candidate, evidence);
    else
      best_.pass_before(c.offset);
  }
}

void BlockScan::hold(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t needed = next_;
  if (!summed_.empty()) needed = summed_.front().offset;
  else if (!started_.empty()) needed = started_.front().offset;
  const std::uint64_t end = position_ + size;
  if (needed >= end) {  // between candidates
    held_.clear();
    held_from_ = end;
    return;
  }
  if (needed > held_from_ && needed - held_from_ >= kDropAtOnce) {
    const std::uint64_t drop = std::min<std::uint64_t>(needed - held_from_, held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    held_from_ += drop;
  }
  held_.insert(held_.end(), bytes, bytes + size);
}

}  // namespace nvblock#include "nvstore/core/block_condition.h"

