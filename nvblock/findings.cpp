/*
 * Turns a block image into a list of findings, each a printable line with an optional offset and a
 * flag saying whether a change is refused over it. inspect reports an erased block alone.
 * Otherwise it adds a checksum mismatch and a blank block, then record_findings walks the record
 * list once. That walk checks each record's type, extent, key and text terminators and repeated
 * keys, then counts non-zero bytes left between the list's end and the record area's end. refusal
 * runs inspect and joins only the damage findings into one message, and checksum_state also tries
 * the other byte order to explain a mismatch.
 */
#include "findings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "escaped_text.h"
#include "record_values.h"

namespace nvblock {
namespace {

// Two characters for "0x", eight hex digits and the terminator fill the 11-byte buffer exactly; 42
// prints as 0x0000002a.
std::string hex(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// True only when each of the kBlockSize stored bytes equals value; inspect uses it with 0xFF for
// an erased block and 0 for a blank one.
bool all_bytes(const BlockImage& image, std::uint8_t value) {
  const std::uint8_t* block = image.stored();
  return std::all_of(block, block + nvstore::kBlockSize, [&](std::uint8_t b) { return b == value; });
}

bool checksum_matches(const BlockImage& image) { return image.stored_checksum() == image.computed_checksum(); }

std::string record_name(const nvstore::Block& block, const nvstore::Record& r) {
  return "record '" + escaped(key_text(block, r)) + "' at offset " + std::to_string(r.start);
}

// Appends findings in block order: each record's findings as the walk meets that record, then one
// summary line for stray bytes behind the list.
void record_findings(const BlockImage& image, std::vector<Finding>& findings) {
  const nvstore::Block& block = image.block;
  // Maps each key to the offset of its first record, so a later record with the same key can be
  // reported with both offsets.
  std::map<std::string, std::size_t> first_offset;
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    // Types outside 1 to 7 and records reaching past kRecordAreaEnd are damage; a missing key or
    // text terminator further down is reported but is not damage.
    if (r.type < 1 || r.type > 7)
      findings.push_back({record_name(block, r) + " has type " + std::to_string(r.type) + ", outside 1 to 7",
                          r.start, true});
    if (r.end() > nvstore::kRecordAreaEnd)
      findings.push_back({record_name(block, r) + " reaches past the record area, to offset " +
                              std::to_string(r.end()),
                          r.start, true});
    const std::string key = key_text(block, r);
    // key_text stops at the first zero byte, so a key whose length equals all its bytes in the
    // block found none.
    if (key.size() == r.key_bytes_in_block())
      findings.push_back({record_name(block, r) + ": its key has no zero byte", r.start, false});
    if (holds_text(r.type)) {
      const std::size_t readable = r.value_bytes_in_block();
      // A text with no readable bytes in the block counts as unterminated too, and memchr is never
      // called with a zero length.
      if (readable == 0 || std::memchr(block + r.value(), 0, readable) == nullptr)
        findings.push_back({record_name(block, r) + ": its text has no zero byte", r.start, false});
    }
    // emplace keeps the first offset; when the key is already there, first is false and earlier
    // points at the existing entry, whose offset goes into the message.
    const auto [earlier, first] = first_offset.emplace(key, r.start);
    if (!first)
      findings.push_back({"key '" + escaped(key) + "' appears again at offset " + std::to_string(r.start) +
                              " (first at " + std::to_string(earlier->second) + ")",
                          r.start, true});
  }
  const std::size_t end = nvstore::list_end(block);
  std::size_t stray = 0;
  std::size_t first_stray = 0;
  // Counts every non-zero byte from the list's end up to kRecordAreaEnd, and the post-increment
  // test records only the first one's offset. For example, a list ending at 880 with non-zero
  // bytes at 900 and 950 gives stray 2 and first_stray 900.
  for (std::size_t at = end; at < nvstore::kRecordAreaEnd; ++at) {
    if (image.stored()[at] != 0 && stray++ == 0) first_stray = at;
  }
  if (stray > 0)
    findings.push_back({std::to_string(stray) + " non-zero bytes after the end of the record list at offset " +
                            std::to_string(end) + " (the first at " + std::to_string(first_stray) + ")",
                        first_stray, false});
}

}  // namespace

std::string checksum_state(const BlockImage& image) {
  const std::uint32_t stored = image.stored_checksum();
  const std::uint32_t computed = image.computed_checksum();
  // On a match only the stored word is printed. On a mismatch the computed checksum follows in
  // parentheses.
  if (stored == computed) return "checksum " + hex(stored) + " matches";
  std::string state = "checksum " + hex(stored) + " does not match the block (" + hex(computed) + ")";
  // Reads the checksum word again in the other byte order. When that equals the computed checksum,
  // the message names the --byte-order value that would make it match.
  if (image.stored_checksum(other(image.order)) == computed) {
    const char* name = other(image.order) == ByteOrder::Little ? "little" : "big";
    state += "; it matches when read " + std::string(name) + "-endian (use --byte-order " + name + ")";
  }
  return state;
}

std::vector<Finding> inspect(const BlockImage& image) {
  std::vector<Finding> findings;
  // An erased block is reported alone, as damage, with no offset; no checksum or record findings
  // follow.
  if (all_bytes(image, 0xFF)) {
    // Erased flash: its "records" say nothing more.
    findings.push_back({"the block is erased (all bytes 0xff): nothing was ever written here", std::nullopt, true});
    return findings;
  }
  // A mismatch is damage placed at the checksum word's offset, while a blank block is reported
  // without an offset and is not damage.
  if (!checksum_matches(image)) findings.push_back({checksum_state(image), nvstore::kChecksumOffset, true});
  if (all_bytes(image, 0)) findings.push_back({"the block is blank (all bytes zero): it holds no records", std::nullopt, false});
  record_findings(image, findings);
  return findings;
}

std::optional<std::string> refusal(const BlockImage& image) {
  // A block whose walk is done at once holds no records and is never refused, whatever inspect
  // would find in it.
  if (nvstore::RecordWalk(image.block).done()) return std::nullopt;
  std::vector<std::string> damage;
  for (const Finding& f : inspect(image)) {
    if (f.damage) damage.push_back(f.text);
  }
  if (damage.empty()) return std::nullopt;
  std::string reason = image.path + " is damaged: " + damage[0];
  // Only the first damage text is quoted in full; three damage findings give the first one plus
  // "(and 2 more)".
  if (damage.size() > 1) reason += " (and " + std::to_string(damage.size() - 1) + " more)";
  return reason + "; it was not changed ('nvblock check' lists every finding; --force changes it anyway)";
}

}  // namespace nvblock
