// Fuzz target for settings lines, the text that `apply` and `new --from`
// read here and that the unit's tool applies as root. Two properties:
//
// Arbitrary text applied to a block, whole (apply_settings) and line by line
// from pieces of any size (SettingsReader and SettingsApplier, as the tools
// read a file): either it succeeds, or the block is as it was and the error
// names a line of the text. Both ways agree on the outcome, the block and
// the message, except that the reader refuses a line longer than its buffer.
// A success says nothing, leaves the checksum word alone (and the header and
// trailer unless the text has such a line), makes no record reach past the
// area and no key appear twice (where no record reached past it before), and
// applying the same text again changes nothing.
//
// Round trip of an arbitrary block: its export, read back as `new --from`
// reads it (restoring, onto an empty block, with the tool's line buffer),
// gives the block byte for byte unless the findings say that the export is
// lossy; no export line is longer than the tools' buffer. The findings are
// described in printable lines.
//
// The text, each piece of it and every block are allocations of exactly
// their size, so AddressSanitizer sees a read or write past any of them.
//
// Input, first byte even (text): the first byte's bits 1 to 5 say the byte
// order (bit 1), restoring (bit 2) and the add type (bits 3 to 5, 0 for
// none); then a byte that picks the reader's piece sizes, a big-endian
// 16-bit length N, N bytes of the block (zero-padded to 8192), and the text.
// First byte odd (round trip): bits 1 and 2 say whether the block gets a
// fresh big-endian (0) or little-endian (1) checksum or keeps its own; the
// block follows (zero-padded to 8192). Both byte orders are checked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "nvstore/tests/support/block_builder.h"
#include "toolkit/text/findings.h"
#include "toolkit/text/settings_export.h"
#include "toolkit/text/settings_lines.h"
#include "toolkit/text/tests/random_blocks.h"
#include "toolkit/text/tests/test_sinks.h"

namespace {

using toolkit::ApplyOptions;
using toolkit::ByteOrder;
using toolkit_test::into;
using toolkit_test::seal;
using test_support::BlockValue;

constexpr std::string_view kSource = "fuzz";

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "settings_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  __builtin_trap();
}

// Bytes in an allocation of exactly their size.
class HeapText {
 public:
  explicit HeapText(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

BlockValue copy_of(const BlockValue& block) { return block; }

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

// The line (1 or more) that an error message "fuzz:LINE: ..." names, or 0
// when it names none.
std::size_t named_line(std::string_view why) {
  if (why.substr(0, kSource.size() + 1) != std::string(kSource) + ":") return 0;
  std::size_t line = 0, at = kSource.size() + 1;
  for (; at < why.size() && why[at] >= '0' && why[at] <= '9' && line < 1000000; ++at) line = line * 10 + (why[at] - '0');
  return why.substr(at, 2) == ": " && at + 2 < why.size() ? line : 0;
}

void expect_printable(std::string_view why) {
  for (char c : why)
    if (c < 0x20 || c > 0x7E) fail("a message holds a byte that is not printable ASCII", why);
}

// The first line longer than `limit`, or 0.
std::size_t first_long_line(std::string_view text, std::size_t limit) {
  std::size_t line = 1;
  for (std::size_t start = 0; start < text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > limit) return line;
    start = end + 1;
  }
  return 0;
}

struct Outcome {
  bool ok;
  std::string why;
};

// The tools' way: pieces of the text fed to a reader over a working copy,
// with a line buffer of the tools' size. `next_piece` says how many bytes.
template <typename NextPiece>
Outcome read_in_pieces(nvstore::Block& work, ByteOrder order, ApplyOptions options, std::string_view text,
                       NextPiece next_piece) {
  toolkit::SettingsApplier applier(work, order, options, kSource);
  const std::unique_ptr<char[]> line(new char[toolkit::kLongestLine]);
  toolkit::SettingsReader reader(applier, line.get(), toolkit::kLongestLine);
  Outcome outcome{true, {}};
  for (std::size_t at = 0; at < text.size() && outcome.ok;) {
    const std::size_t size = std::min(next_piece(), text.size() - at);
    const HeapText piece(text.substr(at, size));
    outcome.ok = reader.feed(piece.view(), into(outcome.why));
    at += size;
  }
  if (outcome.ok) outcome.ok = reader.finish(into(outcome.why));
  return outcome;
}

// Piece sizes from a small generator: 0 takes the text whole, 1 to 127 cut
// it into pieces of 1 up to that many bytes, the rest into larger ones.
class PieceSizes {
 public:
  explicit PieceSizes(std::uint8_t pick) : pick_(pick), state_(pick * 2654435761u + 1) {}
  std::size_t operator()() {
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t r = state_ >> 8;
    if (pick_ == 0) return SIZE_MAX;
    return 1 + r % (pick_ < 128 ? pick_ : 9000u);
  }

 private:
  std::uint8_t pick_;
  std::uint32_t state_;
};

// What no apply may make of a block that has none of it: a record that
// reaches past the area, a second record of a key. Worked out here, as the
// findings leave out what lies behind a cut-off save.
struct Damage {
  bool past_area = false, duplicate = false;
};
Damage damage_of(const nvstore::Block& block) {
  Damage damage;
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    damage.past_area = damage.past_area || r.end() > nvstore::kRecordAreaEnd;
    for (nvstore::RecordWalk earlier(block); earlier.position() < r.start && !damage.duplicate; earlier.next())
      damage.duplicate = toolkit::key_text(block, earlier.record()) == toolkit::key_text(block, r);
  }
  return damage;
}

void check_text(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const ByteOrder order = data[0] & 2 ? ByteOrder::Little : ByteOrder::Big;
  const ApplyOptions options{(data[0] >> 3) & 7, (data[0] & 4) != 0};
  const std::uint8_t pieces = data[1];
  const std::size_t stored = std::min<std::size_t>({std::size_t{data[2]} << 8 | data[3], nvstore::kBlockSize, size - 4});
  BlockValue base;
  std::memcpy(base.bytes, data + 4, stored);
  const HeapText text(std::string_view(reinterpret_cast<const char*>(data + 4 + stored), size - 4 - stored));

  BlockValue whole = copy_of(base);
  std::string why;
  const bool ok = toolkit::apply_settings(whole.bytes, order, text.view(), options, kSource, into(why));
  expect_printable(why);
  if (!ok) {
    if (!(whole == base)) fail("a refused apply changed the block", why);
    const std::size_t line = named_line(why);
    if (line == 0 || line > count_lines(text.view())) fail("the error names no line of the text", why);
  } else {
    if (!why.empty()) fail("an apply that succeeded said something", why);
    if (std::memcmp(whole.bytes + nvstore::kChecksumOffset, base.bytes + nvstore::kChecksumOffset, 4) != 0)
      fail("an apply changed the checksum word", "");
    if (text.view().find("%header") == std::string_view::npos &&
        std::memcmp(whole.bytes, base.bytes, nvstore::kRecordAreaStart) != 0)
      fail("an apply without %header changed the header", "");
    if (text.view().find("%trailer") == std::string_view::npos &&
        std::memcmp(whole.bytes + nvstore::kRecordAreaEnd, base.bytes + nvstore::kRecordAreaEnd, 4) != 0)
      fail("an apply without %trailer changed the trailer", "");
    const Damage was = damage_of(base.bytes);
    if (!was.past_area) {
      const Damage is = damage_of(whole.bytes);
      if (is.past_area) fail("an apply made a record reach past the area", "");
      if (is.duplicate && !was.duplicate) fail("an apply made a second record of a key", "");
    }
    BlockValue again = copy_of(whole);
    std::string why_again;
    if (!toolkit::apply_settings(again.bytes, order, text.view(), options, kSource, into(why_again)))
      fail("the same text applied a second time was refused", why_again);
    if (!(again == whole)) fail("the same text applied a second time changed the block", "");
  }

  BlockValue work = copy_of(base);
  const Outcome read = read_in_pieces(work.bytes, order, options, text.view(), PieceSizes(pieces));
  expect_printable(read.why);
  const std::size_t long_line = first_long_line(text.view(), toolkit::kLongestLine);
  if (long_line == 0) {
    if (read.ok != ok || read.why != why) fail("the reader and the whole text disagree", why + "\n" + read.why);
    if (ok && !(work == whole)) fail("the reader and the whole text made different blocks", "");
    return;
  }
  // The reader refuses the long line, unless a line before it was refused.
  if (read.ok) fail("the reader took a line longer than its buffer", "");
  BlockValue lines = copy_of(base);
  toolkit::SettingsApplier applier(lines.bytes, order, options, kSource);
  std::string expected;
  std::string_view rest = text.view();
  for (std::size_t line = 1; line < long_line; ++line) {
    const std::size_t end = rest.find('\n');
    if (!applier.line(rest.substr(0, end), into(expected))) break;
    rest.remove_prefix(end + 1);
  }
  if (expected.empty())
    expected = std::string(kSource) + ":" + std::to_string(long_line) + ": a line longer than " +
               std::to_string(toolkit::kLongestLine) + " bytes";
  if (read.why != expected) fail("the reader refused a long line with another message", expected + "\n" + read.why);
}

// What check prints about the block: a line for each finding, printable.
// Returns how many findings make the export lossy, and how many are damage.
toolkit::FindingCounts describe_findings(const nvstore::Block& block, ByteOrder order) {
  struct Context {
    const nvstore::Block& block;
    ByteOrder order;
    toolkit::FindingCounts counts;
  } context{block, order, {}};
  toolkit::inspect(block, order,
                      {[](void* c, const toolkit::Finding& f) {
                         auto& context = *static_cast<Context*>(c);
                         // The checksum's line holds no bytes of the block, and
                         // computes two checksums: left out for speed.
                         if (f.kind != toolkit::FindingKind::ChecksumMismatch) {
                           std::string line;
                           toolkit::describe(into(line), f, context.block, context.order);
                           if (line.empty()) fail("a finding is described by nothing", "");
                           expect_printable(line);
                         }
                         context.counts.lossy += toolkit::makes_export_lossy(f.kind);
                         context.counts.damage += toolkit::is_damage(f.kind);
                       },
                       &context});
  return context.counts;
}

void check_round_trip(const std::uint8_t* data, std::size_t size) {
  BlockValue block;
  std::memcpy(block.bytes, data + 1, std::min(size - 1, nvstore::kBlockSize));
  const int checksum = data[0] >> 1 & 3;
  if (checksum < 2) seal(block.bytes, checksum == 0 ? ByteOrder::Big : ByteOrder::Little);

  for (ByteOrder order : {ByteOrder::Big, ByteOrder::Little}) {
    std::string exported;
    toolkit::export_settings(into(exported), block.bytes, order);
    for (std::size_t start = 0; start < exported.size();) {
      const std::size_t end = exported.find('\n', start);
      if (end == std::string::npos) fail("the export does not end its last line", exported);
      if (end - start >= toolkit::kLongestLine) fail("an export line is longer than the tools read", exported);
      start = end + 1;
    }
    const toolkit::FindingCounts counts = describe_findings(block.bytes, order);
    if (counts.lossy > 0) continue;

    BlockValue rebuilt;
    const HeapText text(exported);
    const Outcome read = read_in_pieces(rebuilt.bytes, order, {0, true}, text.view(), [] { return std::size_t{65536}; });
    if (!read.ok) fail("an export that is not lossy was refused by new --from", read.why + "\n" + exported);
    seal(rebuilt.bytes, order);
    if (!(rebuilt == block)) fail("an export that is not lossy rebuilt another block", exported);
    if (counts.damage > 0) continue;  // apply refuses a damaged block
    BlockValue applied = copy_of(block);
    std::string why;
    if (!toolkit::apply_settings(applied.bytes, order, text.view(), {}, kSource, into(why)))
      fail("an export applied to its own block was refused", why + "\n" + exported);
    if (!(applied == block)) fail("an export applied to its own block changed it", exported);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    check_round_trip(data, size);
  else
    check_text(data, size);
  return 0;
}
