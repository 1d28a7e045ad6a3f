/*
 * Examines a stored block, reports each finding through a visitor callback, and words findings as
 * text. inspect runs its checks in a fixed order: a cut by the core's classify_block first, then
 * the checksum, a blank block, per-record problems, bytes behind the list and the lock group.
 * count_findings and put_refusal fold these reports into counts plus the first damage and first
 * lossy finding. describe words a single finding. It reads the record back from the block by the
 * finding's offset, so it needs the same block inspect saw.
 */
#include "toolkit/text/findings.h"

#include "nvstore/core/block_condition.h"
#include "toolkit/text/escaping.h"

namespace toolkit {
namespace {

using nvstore::kLockKeys;

bool all_bytes(const Block& block, std::uint8_t value) {
  for (std::size_t i = 0; i < nvstore::kBlockSize; ++i)
    if (block[i] != value) return false;
  return true;
}

// The cut of a block that is erased or cut off, by the core's rule; false
// for any other block.
bool find_cut(const Block& stored, bool matches, Finding& cut) {
  const nvstore::BlockState state = nvstore::classify_block(stored, matches);
  switch (state.condition) {
    case nvstore::BlockCondition::Erased:
      // An erased block is reported against kWholeBlock. The two cut-off kinds carry
      // state.erased_at, where describe places the edge of the erased run.
      cut = {FindingKind::Erased, kWholeBlock, 0, 0};
      return true;
    case nvstore::BlockCondition::SaveCutOff:
      cut = {FindingKind::TornSave, state.erased_at, 0, 0};
      return true;
    case nvstore::BlockCondition::EraseCutOff:
      cut = {FindingKind::EraseCutOff, state.erased_at, 0, 0};
      return true;
    default:
      return false;
  }
}

void report(FindingVisitor visit, FindingKind kind, std::size_t offset, std::size_t detail = 0,
            std::size_t extra = 0) {
  visit.found(visit.context, Finding{kind, offset, detail, extra});
}

void record_findings(const Block& block, std::size_t stop, FindingVisitor visit) {
  // Records starting at or past stop are not checked. inspect lowers stop to records_end(cut) for
  // a cut block.
  for (nvstore::RecordWalk walk(block); !walk.done() && walk.position() < stop; walk.next()) {
    const Record& r = walk.record();
    // Types 1 to 7 are known. A record of type 200, for example, is reported as UnknownType.
    if (r.type < 1 || r.type > 7) report(visit, FindingKind::UnknownType, r.start);
    // The record's end goes into detail, which describe prints as the offset reached.
    if (r.end() > nvstore::kRecordAreaEnd) report(visit, FindingKind::PastArea, r.start, r.end());
    const std::string_view field = key_field(block, r);
    const std::string_view key = key_text(block, r);
    // When key_text is as long as the key field and the field is not empty, no zero byte ended the
    // key. A key_length of 6 holding "key" and its zero gives a 3-byte key, and 6 > 3 + 1, so that
    // is KeyFieldLonger.
    if (key.size() == field.size() && r.key_length > 0)
      report(visit, FindingKind::KeyWithoutZero, r.start);
    else if (r.key_length > key.size() + 1)
      report(visit, FindingKind::KeyFieldLonger, r.start);
    // This is checked apart from the length checks above, so one record can yield both findings.
    if (key.empty()) report(visit, FindingKind::EmptyKey, r.start);
    // A text value as long as its whole slot means the slot held no zero byte.
    if (is_text_type(r.type) && text_value(block, r).size() == slot(block, r).size())
      report(visit, FindingKind::TextWithoutZero, r.start);
    // Keys are few; comparing each with the ones before it needs no memory.
    for (nvstore::RecordWalk earlier(block); earlier.position() < r.start; earlier.next()) {
      if (key_text(block, earlier.record()) == key) {
        report(visit, FindingKind::DuplicateKey, r.start, earlier.position());
        break;
      }
    }
  }
}

void behind_list_findings(const Block& block, FindingVisitor visit) {
  const std::size_t end = nvstore::list_end(block);
  std::size_t count = 0, first = 0;
  for (std::size_t at = end; at < nvstore::kRecordAreaEnd; ++at) {
    // count++ == 0 keeps the offset of the first non-zero byte only. A single 0x42 at list_end +
    // 30 gives first = list_end + 30 and count 1.
    if (block[at] != 0 && count++ == 0) first = at;
  }
  if (count > 0) report(visit, FindingKind::BytesBehindList, first, count, end);
}

void lock_findings(const Block& block, FindingVisitor visit) {
  std::size_t present = 0;
  int count = 0;
  for (int i = 0; i < kLockRecords; ++i) {
    Record r;
    if (!find_key(block, kLockKeys[i], r)) continue;
    // Bit i marks kLockKeys[i] as present; describe lists the keys whose bit is clear.
    present |= std::size_t{1} << i;
    ++count;
    if (!is_number_type(r.type)) report(visit, FindingKind::LockRecordType, r.start);
  }
  // The group is reported only when some lock keys are present but not all. None present or all
  // present is fine.
  if (count > 0 && count < kLockRecords) report(visit, FindingKind::LockGroupPartial, kWholeBlock, present);
}

// The key of the record a finding names by where it starts.
void put_key_at(Sink out, const Block& block, std::size_t start) {
  nvstore::RecordWalk walk(block);
  while (!walk.done() && walk.position() < start) walk.next();
  put_escaped(out, key_text(block, walk.record()));
}

void put_record(Sink out, const Block& block, std::size_t start) {
  out.put("record '");
  put_key_at(out, block, start);
  out.put("' at offset ");
  put_decimal(out, start);
}

}  // namespace

// Only these kinds count as damage and lead to a refusal. Kinds such as Blank, EmptyKey,
// BytesBehindList or LockGroupPartial are reported but refuse nothing.
bool is_damage(FindingKind kind) {
  switch (kind) {
    case FindingKind::ChecksumMismatch:
    case FindingKind::Erased:
    case FindingKind::TornSave:
    case FindingKind::EraseCutOff:
    case FindingKind::PastArea:
    case FindingKind::UnknownType:
    case FindingKind::DuplicateKey:
      return true;
    default:
      return false;
  }
}

bool is_cut_off(FindingKind kind) {
  return kind == FindingKind::Erased || kind == FindingKind::TornSave || kind == FindingKind::EraseCutOff;
}

bool find_cut_off(const Block& stored, ByteOrder order, Finding& found) {
  return find_cut(stored, checksum_matches(stored, order), found);
}

// UnknownType is damage but does not by itself make an export lossy.
bool makes_export_lossy(FindingKind kind) {
  switch (kind) {
    case FindingKind::ChecksumMismatch:  // a rebuilt block gets a fresh checksum
    case FindingKind::Erased:
    case FindingKind::TornSave:
    case FindingKind::EraseCutOff:
    case FindingKind::PastArea:          // the rebuilt record must fit the area
    case FindingKind::DuplicateKey:      // a settings line names the first record only
      return true;
    default:
      return false;
  }
}

std::uint32_t stored_checksum(const Block& stored, ByteOrder order) {
  // The stored checksum is the word at kChecksumOffset, read in the given byte order.
  return load_word(stored + nvstore::kChecksumOffset, order);
}

bool checksum_matches(const Block& stored, ByteOrder order) {
  return stored_checksum(stored, order) == nvstore::block_checksum(stored);
}

void put_checksum_state(Sink out, const Block& stored, ByteOrder order, OrderAdvice advice) {
  const std::uint32_t computed = nvstore::block_checksum(stored);
  out.put("checksum ");
  put_hex_word(out, stored_checksum(stored, order));
  if (checksum_matches(stored, order)) {
    out.put(" matches");
    return;
  }
  out.put(" does not match the block (");
  put_hex_word(out, computed);
  out.put(")");
  // When the word read in the other byte order equals the computed sum, the message names that
  // order. With NameOption it also names the option to pass.
  if (stored_checksum(stored, other(order)) == computed) {
    out.put("; it matches when read ");
    out.put(order_name(other(order)));
    out.put("-endian");
    if (advice == OrderAdvice::NameOption) {
      out.put(" (use --byte-order ");
      out.put(order_name(other(order)));
      out.put(")");
    }
  }
}

void inspect(const Block& stored, ByteOrder order, FindingVisitor visit) {
  const std::uint32_t computed = nvstore::block_checksum(stored);
  // The sum is computed once, and both find_cut and the mismatch report use it.
  const bool matches = stored_checksum(stored, order) == computed;
  // The cut explains the checksum, so it comes first. An erased block's
  // "records" say nothing more.
  Finding cut;
  std::size_t stop = nvstore::kBlockSize;
  if (find_cut(stored, matches, cut)) {
    visit.found(visit.context, cut);
    // An erased block ends the inspection here: no checksum, blank or record finding follows.
    if (cut.kind == FindingKind::Erased) return;
    stop = records_end(cut);
  }
  // The computed checksum rides in detail; describe recomputes it rather than reading it.
  if (!matches) report(visit, FindingKind::ChecksumMismatch, nvstore::kChecksumOffset, computed);
  // Blank needs every byte zero, the checksum word included.
  if (all_bytes(stored, 0)) report(visit, FindingKind::Blank, kWholeBlock);
  record_findings(stored, stop, visit);
  // Bytes behind the list are checked only when no cut lowered stop.
  if (stop == nvstore::kBlockSize) behind_list_findings(stored, visit);
  // When a cut leaves stop at 0, no records stand before it, so the lock group is not checked.
  if (stop > 0) lock_findings(stored, visit);
}

void describe(Sink out, const Finding& f, const Block& stored, ByteOrder order, OrderAdvice advice) {
  switch (f.kind) {
    case FindingKind::ChecksumMismatch:
      put_checksum_state(out, stored, order, advice);
      return;
    case FindingKind::Erased:
      out.put("the block is erased (all bytes 0xff): it holds no records");
      return;
    case FindingKind::TornSave:
      out.put("a save was cut off: the block is erased (0xff) from offset ");
      put_decimal(out, f.offset);
      out.put(" to its end, where the record list should go on");
      return;
    case FindingKind::EraseCutOff:
      out.put("an erase was cut off: the block is erased (0xff) from its start to offset ");
      put_decimal(out, f.offset);
      out.put(", with older bytes behind");
      return;
    case FindingKind::Blank:
      out.put("the block is blank (all bytes zero): it holds no records");
      return;
    case FindingKind::PastArea:
      put_record(out, stored, f.offset);
      out.put(" reaches past the record area, to offset ");
      put_decimal(out, f.detail);
      return;
    case FindingKind::UnknownType: {
      put_record(out, stored, f.offset);
      out.put(" has type ");
      // The type is read again from the block, at the record's start.
      put_decimal(out, stored[f.offset]);
      out.put(", outside 1 to 7");
      return;
    }
    case FindingKind::DuplicateKey:
      out.put("key '");
      put_key_at(out, stored, f.offset);
      out.put("' appears again at offset ");
      put_decimal(out, f.offset);
      out.put(" (first at ");
      put_decimal(out, f.detail);
      out.put(")");
      return;
    case FindingKind::KeyWithoutZero:
      put_record(out, stored, f.offset);
      out.put(": its key has no zero byte");
      return;
    case FindingKind::KeyFieldLonger:
      put_record(out, stored, f.offset);
      out.put(": its key length (");
      // The key length is the byte right after the type.
      put_decimal(out, stored[f.offset + 1]);
      out.put(") goes on behind the key's zero byte");
      return;
    case FindingKind::EmptyKey:
      put_record(out, stored, f.offset);
      out.put(": its key is empty");
      return;
    case FindingKind::TextWithoutZero:
      put_record(out, stored, f.offset);
      out.put(": its text has no zero byte");
      return;
    case FindingKind::BytesBehindList:
      put_count(out, f.detail, "non-zero byte");
      out.put(" after the end of the record list at offset ");
      put_decimal(out, f.extra);
      out.put(" (the first at ");
      put_decimal(out, f.offset);
      out.put(")");
      return;
    case FindingKind::LockRecordType:
      out.put("lock ");
      put_record(out, stored, f.offset);
      out.put(" has type ");
      put_decimal(out, stored[f.offset]);
      out.put(", not a number (1, 2 or 5)");
      return;
    case FindingKind::LockGroupPartial: {
      out.put("the lock words are partly present; missing:");
      for (int i = 0; i < kLockRecords; ++i) {
        // If bit 1 is the only clear bit among the kLockRecords bits, only kLockKeys[1] is listed.
        if ((f.detail >> i & 1) == 0) {
          out.put(' ');
          out.put(kLockKeys[i]);
        }
      }
      return;
    }
  }
}

FindingCounts count_findings(const Block& stored, ByteOrder order) {
  FindingCounts counts;
  inspect(stored, order, {[](void* context, const Finding& f) {
                            auto& c = *static_cast<FindingCounts*>(context);
                            // Only the first damage and the first lossy finding are kept, in
                            // inspect's order: a cut, then a checksum mismatch, then record
                            // findings.
                            if (is_damage(f.kind) && c.damage++ == 0) c.first_damage = f;
                            if (makes_export_lossy(f.kind) && c.lossy++ == 0) c.first_lossy = f;
                            ++c.all;
                          },
                          &counts});
  return counts;
}

bool put_refusal(Sink why, const Block& stored, ByteOrder order, OrderAdvice advice) {
  const FindingCounts counts = count_findings(stored, order);
  if (counts.damage == 0) return false;
  // Three damage findings give the first one's wording followed by " (and 2 more)".
  describe(why, counts.first_damage, stored, order, advice);
  if (counts.damage > 1) {
    why.put(" (and ");
    put_decimal(why, counts.damage - 1);
    why.put(" more)");
  }
  return true;
}

bool LockGroup::complete() const {
  // Complete means every lock key held a readable 4-byte number. present also counts keys that
  // were found but unreadable.
  for (bool r : readable)
    if (!r) return false;
  return true;
}

LockGroup read_lock_group(const Block& stored, ByteOrder order) {
  LockGroup group;
  for (int i = 0; i < kLockRecords; ++i) {
    Record r;
    if (!find_key(stored, kLockKeys[i], r)) continue;
    ++group.present;
    // A number-typed record whose slot is not 4 bytes counts as present but not readable, and its
    // value keeps LockGroup's default.
    if (is_number_type(r.type) && slot(stored, r).size() == 4) {
      group.readable[i] = true;
      group.values[i] = load_word(stored + r.value(), order);
    }
  }
  return group;
}

}  // namespace toolkit
