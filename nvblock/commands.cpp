/*
 * Implements the tool's commands, each returning an exit status. Readers load an image with
 * read_image (or read_for_change for edits). Those that list records first work on a copy whose
 * record area is cleared behind any cut, and print it as a table, JSON, settings lines or the
 * device's dump. Changes all go through change_and_save: the image is read and locked exclusively,
 * a damaged block is refused unless --force is given, the change edits the block in memory, and
 * write_change seals it and writes it out. Messages go to standard error through Diagnostic, and
 * results go to standard output.
 */
#include "nvblock/commands.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "nvblock/block_scan.h"
#include "nvblock/json_text.h"
#include "nvblock/text_output.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/dump_text.h"
#include "toolkit/text/escaping.h"
#include "toolkit/text/findings.h"
#include "toolkit/text/record_edits.h"
#include "toolkit/text/settings_export.h"
#include "toolkit/text/settings_lines.h"
#include "toolkit/text/value_lines.h"

namespace nvblock {
namespace {

using toolkit::Diagnostic;
using toolkit::Finding;
using toolkit::Sink;
using nvstore::Record;
using nvstore::RecordWalk;

// This machine's byte order as a ByteOrder. It lets to_native_numbers return at once when the
// image already stores numbers this way.
constexpr ByteOrder kNative = std::endian::native == std::endian::big ? ByteOrder::Big : ByteOrder::Little;

// Prints the message on standard error and returns kFailed, so a command can end with `return
// fail(...)`. verify and check call it for one path and then go on with the next.
int fail(const std::string& message) {
  Diagnostic() << message;
  return kFailed;
}

// Every key, value and path that goes into a line of output passes through here, so control bytes
// in them cannot split or forge lines.
std::string escaped(std::string_view bytes) {
  return text_of([&](Sink out) { toolkit::put_escaped(out, bytes); });
}

// 'bytes', escaped, for messages.
std::string quoted(std::string_view bytes) {
  std::string text = "'";
  toolkit::put_escaped(to_string(text), bytes);
  text += '\'';
  return text;
}

// `has_value` is what put_value returns. Callers print "-" or null when it is false, rather than
// the empty text.
std::string value_text(const nvstore::Block& block, const Record& r, ByteOrder order, bool& has_value) {
  std::string text;
  has_value = toolkit::put_value(to_string(text), block, r, order);
  return text;
}

// put_count picks the noun's form for the count. findings_count uses "no findings" for zero
// instead.
std::string counted(std::size_t count, std::string_view noun) {
  return text_of([&](Sink out) { toolkit::put_count(out, count, noun); });
}

// What check ends its findings with.
std::string findings_count(std::size_t count) {
  return count == 0 ? "no findings" : counted(count, "finding");
}

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  return text_of([&](Sink out) { toolkit::put_hex_bytes(out, bytes, size); });
}

// Reads the stored checksum word in the image's byte order and compares it with the one computed
// over the block.
std::string checksum_state(const BlockImage& image) {
  return text_of([&](Sink out) { toolkit::put_checksum_state(out, image.stored, image.order); });
}

std::string describe(const Finding& f, const BlockImage& image) {
  return text_of([&](Sink out) { toolkit::describe(out, f, image.stored, image.order); });
}

// inspect takes a plain function and a context pointer. The lambda captures nothing, so it
// converts to a function pointer, and the context is the vector it appends each finding to, in the
// order inspect reports them.
std::vector<Finding> findings_of(const BlockImage& image) {
  std::vector<Finding> findings;
  toolkit::inspect(image.stored, image.order,
                      {[](void* context, const Finding& f) { static_cast<std::vector<Finding>*>(context)->push_back(f); },
                       &findings});
  return findings;
}

// Uses the one --offset for every image. diff calls read_image itself so that each side can have
// its own offset.
std::optional<std::string> load(const Options& options, const std::string& path, BlockImage& image) {
  return read_image(path, options.offset, options.order, image);
}

ChangeTarget change_target(const Options& options) { return {options.cut_links, options.output}; }

// Runs a change on the image and saves it; nothing is written on failure,
// and a damaged image is not changed without --force.
template <typename Change>
int change_and_save(const Options& options, Change change) {
  // `image` lives until the function returns, so the exclusive lock that read_for_change takes is
  // still held when write_change replaces the file.
  BlockImage image;
  const ChangeTarget where = change_target(options);
  // Put into every message, so the user knows whether the image itself or the --output file was
  // left alone.
  const std::string unchanged = options.output ? "nothing was written" : "it was not changed";
  if (auto error = read_for_change(options.args.at(0), options.offset, options.order, where, image))
    return fail(*error);
  if (!options.force) {
    std::string why;
    // put_refusal returns true only for damage and writes the reason into `why`. Other findings,
    // such as a lossy record, do not stop a change.
    if (toolkit::put_refusal(to_string(why), image.stored, image.order))
      return fail(image.path + " is damaged: " + why + "; " + unchanged +
                  " ('nvblock check' lists every finding; --force changes it anyway)");
  }
  std::string why;
  // The change edits the block in memory only. When it returns false it has explained why, and
  // nothing reaches the disk because write_change is never called.
  if (!change(image.stored, to_string(why), unchanged)) return fail(why);
  // write_change seals the block, so no change has to keep the checksum up to date itself.
  if (auto error = write_change(image, where)) return fail(*error);
  return kOk;
}

// Reads `source` (standard input for "-") to its end, handing each piece to
// `use`, which says why it stops early into its argument. Returns an error.
std::optional<std::string> read_pieces(const std::string& source,
                                       const std::function<bool(std::string_view, std::string&)>& use) {
  // `opened` owns the descriptor and closes it on every return. Standard input is used as it is
  // and is never closed.
  Descriptor opened;
  int fd = STDIN_FILENO;
  if (source != "-") {
    opened = Descriptor(open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) return "cannot read " + source + ": " + std::strerror(errno);
    fd = opened.get();
  }
  std::string why;
  char piece[65536];
  for (;;) {
    // A piece ends wherever read stops, not at a line or a block. Callers therefore keep their own
    // state across pieces.
    const ssize_t n = read(fd, piece, sizeof piece);
    // A read interrupted by a signal is retried. Any other error ends the reading with a message.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read " + source + ": " + std::strerror(errno);
    // End of input is the only way this returns success.
    if (n == 0) return std::nullopt;
    // `use` fills `why` when it stops. Its message is returned as the error, so the caller sees
    // the reason and not a read failure.
    if (!use(std::string_view(piece, static_cast<std::size_t>(n)), why)) return why;
  }
}

// Reads settings from `source` (standard input for "-") into `block`, all
// lines or none; read errors part-way apply nothing either.
std::optional<std::string> apply_settings_file(const std::string& source, nvstore::Block& block, ByteOrder order,
                                               toolkit::ApplyOptions apply_options) {
  // The applier writes into `work`. The caller's block is replaced only after every line and the
  // finish have succeeded, so a bad line or a failed read leaves it exactly as it was.
  nvstore::Block work;
  std::memcpy(work, block, sizeof work);
  toolkit::SettingsApplier applier(work, order, apply_options, source);
  // The reader builds each line in this buffer, so a line may arrive split across two pieces.
  char line[toolkit::kLongestLine];
  toolkit::SettingsReader reader(applier, line, sizeof line);
  if (auto error = read_pieces(source, [&](std::string_view piece, std::string& why) {
        return reader.feed(piece, to_string(why));
      }))
    return error;
  std::string why;
  // Only after finish accepts what is left after the last piece is the work copied back.
  if (!reader.finish(to_string(why))) return why;
  std::memcpy(block, work, sizeof work);
  return std::nullopt;
}

// The records of a block as show, get and diff read them: a block that is
// erased or cut off has its record area cleared behind the records in front
// of the cut, whose erased or older bytes would read as records.
struct ReadableRecords {
  nvstore::Block block;
  std::optional<Finding> cut;
};

// Works on a copy. image.stored keeps the bytes as stored, because the checksum, the findings and
// diff's header and trailer all read those. `cut` is set only when clear_behind_cut cleared
// something.
ReadableRecords readable_records(const BlockImage& image) {
  ReadableRecords readable;
  std::memcpy(readable.block, image.stored, sizeof readable.block);
  Finding cut;
  if (toolkit::clear_behind_cut(readable.block, image.order, cut)) readable.cut = cut;
  return readable;
}

// A JSON member holding bytes: a string where they are UTF-8, else null and
// the bytes in hex in NAME_hex.
std::string json_bytes(const std::string& name, std::string_view bytes) {
  // JSON strings must be valid UTF-8. A key holding a byte such as 0xff gives "key": null and the
  // bytes in "key_hex" instead.
  if (!toolkit::is_utf8(bytes))
    return "\"" + name + "\": null, \"" + name + "_hex\": \"" +
           hex_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) + "\"";
  return "\"" + name + "\": " + json_string(bytes);
}

// "-" means the record has no enable condition. Otherwise the column is the sense, a colon and the
// escaped enable key: sense 1 with key door gives "1:door".
std::string enable_column(const nvstore::Block& block, const Record& r) {
  if (r.enable_sense == 0 && r.enable_key_length == 0) return "-";
  return std::to_string(r.enable_sense) + ":" +
         text_of([&](Sink out) { toolkit::put_escaped_field(out, toolkit::enable_key(block, r)); });
}

// There are four cases: no lock records at all, only some of them, all of them with some not
// numbers, or all of them as numbers. In the last case values[0] is printed as a decimal length
// and the rest as hex words.
std::string lock_words_line(const nvstore::Block& block, ByteOrder order) {
  const toolkit::LockGroup group = toolkit::read_lock_group(block, order);
  return text_of([&](Sink out) {
    out.put("lock words: ");
    if (group.present == 0) {
      out.put("none");
    } else if (group.present < toolkit::kLockRecords) {
      toolkit::put_decimal(out, static_cast<std::uint64_t>(group.present));
      out.put(" of the 9 records ('nvblock check' says which are missing)");
    } else if (!group.complete()) {
      out.put("the 9 records, not all of them numbers ('nvblock check' says which)");
    } else {
      out.put("length ");
      toolkit::put_decimal(out, group.values[0]);
      out.put(';');
      for (int i = 1; i < toolkit::kLockRecords; ++i) {
        out.put(' ');
        toolkit::put_hex_word(out, group.values[i]);
      }
    }
  });
}

// null when no lock record is present. Inside the object, each entry that cannot be read as a
// number is null, and "complete" says whether all of them could be.
std::string lock_words_json(const nvstore::Block& block, ByteOrder order) {
  const toolkit::LockGroup group = toolkit::read_lock_group(block, order);
  if (group.present == 0) return "null";
  auto number = [&](int i) { return group.readable[i] ? std::to_string(group.values[i]) : std::string("null"); };
  std::string json = "{\"length\": " + number(0) + ", \"words\": [";
  for (int i = 1; i < toolkit::kLockRecords; ++i) json += (i > 1 ? ", " : "") + number(i);
  return json + "], \"complete\": " + (group.complete() ? "true" : "false") + "}";
}

// The records in front of a cut, then the cut where the list would go on.
void show_table(const BlockImage& image, const ReadableRecords& readable) {
  const nvstore::Block& b = readable.block;
  // The header is every byte in front of the record area. The trailer is the 4 bytes from
  // kRecordAreaEnd.
  std::printf("header %s  trailer %s\n", hex_of(b, nvstore::kRecordAreaStart).c_str(),
              hex_of(b + nvstore::kRecordAreaEnd, 4).c_str());
  // Columns are padded to fixed widths. An escaped key longer than 24 characters widens its own
  // row and does not cut it.
  std::printf("%6s %4s  %-24s %-8s  %s\n", "offset", "type", "key", "enable", "value");
  for (RecordWalk walk(b); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    bool has_value;
    const std::string value = value_text(b, r, image.order, has_value);
    std::printf("%6zu %4d  %-24s %-8s  %s\n", r.start, r.type, escaped(toolkit::key_text(b, r)).c_str(),
                enable_column(b, r).c_str(), has_value ? escaped(value).c_str() : "-");
  }
  // Printed after the records, where the list would have gone on.
  if (readable.cut) std::printf("%s\n", describe(*readable.cut, image).c_str());
  std::printf("%s\n%s\n", lock_words_line(b, image.order).c_str(), checksum_state(image).c_str());
}

// JSON has no hex numbers, so both words are given in decimal, along with whether they match.
std::string checksum_json(const BlockImage& image) {
  const std::uint32_t stored = toolkit::stored_checksum(image.stored, image.order);
  const std::uint32_t computed = nvstore::block_checksum(image.stored);
  return "\"checksum\": {\"stored\": " + std::to_string(stored) + ", \"computed\": " + std::to_string(computed) +
         ", \"matches\": " + (stored == computed ? "true" : "false") + "}";
}

// A finding as check's JSON has it: where, whether it is damage (a change
// is refused) and whether the export loses it, and what it says.
std::string finding_json(const Finding& f, const BlockImage& image) {
  // A finding about the block as a whole has the offset kWholeBlock, which becomes null here.
  return "{\"offset\": " + (f.offset == toolkit::kWholeBlock ? std::string("null") : std::to_string(f.offset)) +
         ", \"damage\": " + (toolkit::is_damage(f.kind) ? "true" : "false") +
         ", \"lossy\": " + (toolkit::makes_export_lossy(f.kind) ? "true" : "false") + ", " +
         json_bytes("text", describe(f, image)) + "}";
}

// The checksum and the findings of a block, as JSON members.
std::string findings_json(const BlockImage& image, const std::vector<Finding>& findings) {
  std::string json = checksum_json(image) + ", \"findings\": [";
  for (std::size_t i = 0; i < findings.size(); ++i) json += (i > 0 ? ", " : "") + finding_json(findings[i], image);
  return json + "]";
}

// What check says of a block, each a line's text: the checksum state, the
// other findings, their count.
std::vector<std::string> check_lines(const BlockImage& image, const std::vector<Finding>& findings) {
  // The checksum state always comes first. The ChecksumMismatch finding is skipped so that it is
  // not said twice, but findings.size() still counts it: a block whose only fault is its checksum
  // prints the state, then a count of 1.
  std::vector<std::string> lines{checksum_state(image)};
  for (const Finding& f : findings)
    if (f.kind != toolkit::FindingKind::ChecksumMismatch) lines.push_back(describe(f, image));
  lines.push_back(findings_count(findings.size()));
  return lines;
}

void show_json(const BlockImage& image, const ReadableRecords& readable) {
  const nvstore::Block& b = readable.block;
  std::printf("{\"byte_order\": \"%s\", \"header\": \"%s\", \"trailer\": \"%s\", \"records\": [",
              std::string(toolkit::order_name(image.order)).c_str(), hex_of(b, nvstore::kRecordAreaStart).c_str(),
              hex_of(b + nvstore::kRecordAreaEnd, 4).c_str());
  // Empty before the first record, so the array has no leading comma.
  const char* separator = "";
  for (RecordWalk walk(b); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    bool has_value;
    const std::string value = value_text(b, r, image.order, has_value);
    std::string value_json = "\"value\": null";
    // A number's text goes in bare as a JSON number. Other values go through json_bytes, so bytes
    // that are not UTF-8 become hex.
    if (has_value) value_json = nvstore::is_number_type(r.type) ? "\"value\": " + value : json_bytes("value", value);
    std::printf("%s{\"offset\": %zu, \"type\": %d, %s, \"enable_sense\": %d, %s, \"enable_key_length\": %d, %s}",
                separator, r.start, r.type, json_bytes("key", toolkit::key_text(b, r)).c_str(), r.enable_sense,
                json_bytes("enable_key", toolkit::enable_key(b, r)).c_str(), r.enable_key_length,
                value_json.c_str());
    separator = ", ";
  }
  const std::string cut = readable.cut ? finding_json(*readable.cut, image) : "null";
  std::printf("], \"lock_words\": %s, %s, \"cut_off\": %s}\n", lock_words_json(b, image.order).c_str(),
              checksum_json(image).c_str(), cut.c_str());
}

// The library's dump reads numbers in this machine's byte order.
void to_native_numbers(nvstore::Block& block, ByteOrder order) {
  // Only the first 4 value bytes of number records that lie wholly in the block are reversed. For
  // example, a big-endian 256 stored as 00 00 01 00 becomes 00 01 00 00, which a little-endian
  // machine reads as 256.
  if (order == kNative) return;
  for (RecordWalk walk(block); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    if (nvstore::is_number_type(r.type) && r.value_bytes_in_block() >= 4)
      std::reverse(block + r.value(), block + r.value() + 4);
  }
}

// The dump, in the lines the device prints. The record's own bytes in them
// are made displayable, wherever the output goes, unless --raw asks for the
// device's output byte for byte.
void show_dump(const BlockImage& image, const ReadableRecords& readable, bool raw) {
  nvstore::Block native;
  // Converts a copy, so readable.block keeps the image's byte order.
  std::memcpy(native, readable.block, sizeof native);
  to_native_numbers(native, image.order);
  toolkit::put_dump(to_stream(stdout), native, raw ? toolkit::DumpBytes::Raw : toolkit::DumpBytes::Displayable);
}

// What diff compares of a record besides its raw bytes.
std::string describe_record(const nvstore::Block& block, const Record& r, ByteOrder order) {
  // diff compares these strings. Equal text means the same type, value and enable condition,
  // though other bytes may still differ.
  bool has_value;
  const std::string value = value_text(block, r, order, has_value);
  std::string described = "type " + std::to_string(r.type);
  if (has_value) described += " " + escaped(value);
  if (r.enable_sense != 0 || r.enable_key_length != 0)
    described += " (enable " + std::to_string(r.enable_sense) + " '" + escaped(toolkit::enable_key(block, r)) + "')";
  return described;
}

// `order` holds each key once, at its first record. `by_key` keeps every record of a key,
// duplicates included, in stored order.
struct KeyedRecords {
  std::vector<std::string> order;                 // first records' keys, in stored order
  std::map<std::string, std::vector<Record>> by_key;  // every record of a key
};

KeyedRecords records_by_key(const nvstore::Block& block) {
  KeyedRecords records;
  for (RecordWalk walk(block); !walk.done(); walk.next()) {
    const std::string key(toolkit::key_text(block, walk.record()));
    auto& list = records.by_key[key];
    if (list.empty()) records.order.push_back(key);
    list.push_back(walk.record());
  }
  return records;
}

// A record's bytes as far as they lie in the record area.
std::string_view record_bytes(const nvstore::Block& block, const Record& r) {
  // Clamped at kRecordAreaEnd, so a record whose length runs past the area compares only the bytes
  // inside it.
  const std::size_t end = std::min(r.end(), nvstore::kRecordAreaEnd);
  return std::string_view(reinterpret_cast<const char*>(block) + r.start, end - r.start);
}

// Called only when the two descriptions are equal but the raw bytes are not. "its bytes" covers a
// difference in neither the key field nor the slot.
std::string what_else_differs(const nvstore::Block& a, const Record& ra, const nvstore::Block& b, const Record& rb) {
  std::vector<std::string> parts;
  if (toolkit::key_field(a, ra) != toolkit::key_field(b, rb)) parts.push_back("its key field");
  if (toolkit::slot(a, ra) != toolkit::slot(b, rb)) parts.push_back("the bytes of its slot behind the value");
  if (parts.empty()) parts.push_back("its bytes");
  std::string text = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) text += " and " + parts[i];
  return text;
}

void diff_records(const nvstore::Block& a, const nvstore::Block& b, ByteOrder order, std::string& out) {
  // There are three passes: the first record of each key is marked removed (-), changed (~) or
  // added (+); then duplicated keys are compared; then the order of the keys both share.
  const KeyedRecords before = records_by_key(a), after = records_by_key(b);
  for (const std::string& key : before.order) {
    const auto now = after.by_key.find(key);
    const Record& ra = before.by_key.at(key).front();
    const std::string was = describe_record(a, ra, order);
    // A key missing from the second block is reported as "- key: type 2 5"-style text, built from
    // the old record's description.
    if (now == after.by_key.end()) {
      out += "- " + escaped(key) + ": " + was + "\n";
      continue;
    }
    const Record& rb = now->second.front();
    const std::string is = describe_record(b, rb, order);
    // Descriptions are compared first. Raw bytes are looked at only when they agree, so each key
    // gets at most one "~" line.
    if (was != is)
      out += "~ " + escaped(key) + ": " + was + " -> " + is + "\n";
    else if (record_bytes(a, ra) != record_bytes(b, rb))
      out += "~ " + escaped(key) + ": " + what_else_differs(a, ra, b, rb) + " differ\n";
  }
  for (const std::string& key : after.order) {
    if (!before.by_key.count(key))
      out += "+ " + escaped(key) + ": " + describe_record(b, after.by_key.at(key).front(), order) + "\n";
  }
  // Below the level of keys: how often a key appears, and in which order.
  std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
  for (const auto& [key, list] : before.by_key) counts[key].first = list.size();
  for (const auto& [key, list] : after.by_key) counts[key].second = list.size();
  for (const auto& [key, count] : counts) {
    // Only keys that have duplicates on either side are checked. Their lists are compared record
    // by record, and a difference in length alone counts as a difference.
    if (count.first > 1 || count.second > 1) {
      const auto& la = before.by_key.count(key) ? before.by_key.at(key) : std::vector<Record>();
      const auto& lb = after.by_key.count(key) ? after.by_key.at(key) : std::vector<Record>();
      bool same = la.size() == lb.size();
      for (std::size_t i = 0; same && i < la.size(); ++i)
        same = record_bytes(a, la[i]) == record_bytes(b, lb[i]);
      if (!same)
        out += "key '" + escaped(key) + "' appears " + counted(count.first, "time") + ", then " +
               counted(count.second, "time") + "; the records behind the first differ\n";
    }
  }
  // Only shared keys, each once. For example, a: x,y,z against b: y,x gives x,y against y,x, which
  // reports an order change; z is already reported as removed.
  std::vector<std::string> common_a, common_b;
  for (const auto& key : before.order)
    if (after.by_key.count(key)) common_a.push_back(key);
  for (const auto& key : after.order)
    if (before.by_key.count(key)) common_b.push_back(key);
  if (common_a != common_b) out += "order: the records they share come in another order\n";
}

}  // namespace

// A block that is erased or cut off shows only the records in front of the
// cut, says where the cut is and exits as check does: the table and JSON in
// their own output, settings lines in a comment ahead of them, the dump on
// standard error.
int show(const Options& options) {
  BlockImage image;
  if (auto error = load(options, options.args.at(0), image)) return fail(*error);
  const ReadableRecords readable = readable_records(image);
  // With a cut, the dump prints the cut on standard error, so standard output stays the device's
  // lines.
  if (options.format == "dump") {
    if (readable.cut) Diagnostic() << escaped(image.path) << ": " << describe(*readable.cut, image);
    show_dump(image, readable, options.raw);
  } else if (options.format == "json") {
    show_json(image, readable);
  } else if (options.format == "env") {
    if (readable.cut) std::printf("# %s\n", describe(*readable.cut, image).c_str());
    toolkit::export_settings(to_stream(stdout), readable.block, image.order);
    // Counted on image.stored rather than the cleared copy, since the warning is about rebuilding
    // the file as stored.
    const toolkit::FindingCounts counts = toolkit::count_findings(image.stored, image.order);
    if (counts.lossy > 0)
      Diagnostic() << "warning: these settings do not rebuild " << image.path << " byte for byte: "
                   << describe(counts.first_lossy, image) << (counts.lossy > 1 ? " (and more)" : "")
                   << " ('nvblock check' lists every finding)";
  } else {
    show_table(image, readable);
  }
  // A cut block exits with kFound, the status check gives for any finding.
  return readable.cut ? kFound : kOk;
}

// The values of the keys, as on the unit (toolkit/text/value_lines.h): the
// ones found in order, each missing one named; a damaged block gets a
// warning and what can be found in front of any cut.
int get(const Options& options) {
  BlockImage image;
  if (auto error = load(options, options.args.at(0), image)) return fail(*error);
  std::string damage;
  // A damaged block still has its values printed, with a warning in front of them.
  const bool damaged = toolkit::put_refusal(to_string(damage), image.stored, image.order);
  if (damaged)
    Diagnostic() << "warning: " << escaped(image.path) << " is damaged: " << damage
                 << "; what is printed may be wrong ('nvblock check' lists every finding)";
  const ReadableRecords readable = readable_records(image);
  // An erased block leaves no records to look for, so no key is reported missing.
  if (readable.cut && readable.cut->kind == toolkit::FindingKind::Erased)
    return kDamaged;  // no records to look for; the warning said so
  std::vector<const char*> keys;
  // These pointers point into options.args, which outlives the put_values call.
  for (std::size_t i = 1; i < options.args.size(); ++i) keys.push_back(options.args[i].c_str());
  std::string values;
  // The first note is called for each key that has no record. The second is called for each value
  // shown with escapes. The third is absent.
  const toolkit::ValueNotes notes{
      [](void*, std::string_view key) { Diagnostic() << "no record " << quoted(key); },
      [](void*, std::string_view key) {
        Diagnostic() << "warning: the value of " << quoted(key)
                     << " holds control characters or bytes that are not UTF-8, shown as \\xNN (--raw prints it as "
                        "stored)";
      },
      nullptr};
  const std::size_t missing = toolkit::put_values(
      to_string(values), readable.block, image.order, keys.data(), keys.size(),
      {options.hex ? toolkit::NumberStyle::Hex : toolkit::NumberStyle::Decimal, options.raw, false}, notes);
  std::fwrite(values.data(), 1, values.size(), stdout);
  // Damage decides the status before missing keys do, so a damaged block with a missing key exits
  // with kDamaged.
  return damaged ? kDamaged : missing > 0 ? kFound : kOk;
}

int set(const Options& options) {
  // Argument 1 is the key and 2 the value. The `unchanged` text is unused, since set_record writes
  // its own reason.
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string&) {
    return toolkit::set_record(block, options.order, options.args.at(1), options.args.at(2), why);
  });
}

int add(const Options& options) {
  int type;
  // The type is checked before the image is opened, so a bad type fails without locking or reading
  // the image.
  if (!toolkit::parse_record_type(options.args.at(2), type))
    return fail(quoted(options.args.at(2)) + " is not a record type from 1 to 7");
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string&) {
    return toolkit::add_record(block, options.order, options.args.at(1), type, options.args.at(3), why);
  });
}

int remove(const Options& options) {
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string&) {
    return toolkit::remove_record(block, options.args.at(1), why);
  });
}

int apply(const Options& options) {
  // Both would read the same stream. Otherwise read_for_change refuses standard input for the
  // image only when no --output is given.
  if (options.args.at(0) == "-" && options.args.at(1) == "-")
    return fail("the image and the settings cannot both come from standard input");
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string& unchanged) {
    // apply_settings_file's message does not say what happened to the image, so `unchanged` is
    // added to it.
    if (auto error = apply_settings_file(options.args.at(1), block, options.order, {options.add_type, false})) {
      why.put(*error + "; " + unchanged);
      return false;
    }
    return true;
  });
}

int seal(const Options& options) {
  BlockImage image;
  const ChangeTarget where = change_target(options);
  if (auto error = read_for_change(options.args.at(0), options.offset, options.order, where, image))
    return fail(*error);
  // With the block going to standard output, what it says goes to standard error.
  std::FILE* report = options.output && *options.output == "-" ? stderr : stdout;
  const std::vector<Finding> findings = findings_of(image);
  // Every finding is printed, including the checksum mismatch that sealing clears.
  for (const Finding& f : findings)
    std::fprintf(report, "%s: sealed over: %s\n", escaped(image.path).c_str(), describe(f, image).c_str());
  const bool matches = toolkit::checksum_matches(image.stored, image.order);
  // With --output the block is always written, even when its checksum already matches, so the
  // output file always exists afterwards.
  if (matches && !options.output) {
    std::printf("%s: %s; nothing to seal\n", escaped(image.path).c_str(), checksum_state(image).c_str());
    return kOk;
  }
  // The findings are the record of what was sealed over: they must be out
  // before the image changes.
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write standard output: ") + std::strerror(errno));
  if (auto error = write_change(image, where)) return fail(*error);
  // No confirmation is printed when the block itself went to standard output.
  if (!options.output || *options.output != "-")
    std::printf("%s: sealed with checksum %s\n", escaped(options.output.value_or(image.path)).c_str(),
                text_of([&](Sink out) { toolkit::put_hex_word(out, toolkit::stored_checksum(image.stored, image.order)); }).c_str());
  return kOk;
}

int verify(const Options& options) {
  int status = kOk;
  // A failed path sets kFailed and keeps it, since later mismatches change the status only from
  // kOk. A mismatch gives kFound unless some path failed.
  for (const std::string& path : options.args) {
    BlockImage image;
    if (auto error = load(options, path, image)) {
      fail(*error);
      status = kFailed;
      continue;
    }
    std::string line = escaped(image.path) + ": " + checksum_state(image);
    for (const Finding& f : findings_of(image)) {
      // Besides the checksum, only a cut-off or blank block is named. Other findings are left to
      // check.
      if (toolkit::is_cut_off(f.kind) || f.kind == toolkit::FindingKind::Blank)
        line += "; " + describe(f, image);
    }
    std::printf("%s\n", line.c_str());
    if (!toolkit::checksum_matches(image.stored, image.order) && status == kOk) status = kFound;
  }
  return status;
}

int check(const Options& options) {
  int status = kOk;
  for (const std::string& path : options.args) {
    BlockImage image;
    if (auto error = load(options, path, image)) {
      fail(*error);
      status = kFailed;
      continue;
    }
    const std::vector<Finding> findings = findings_of(image);
    if (options.format == "json") {
      std::printf("{%s, %s}\n", json_bytes("image", image.path).c_str(), findings_json(image, findings).c_str());
    } else {
      const std::string name = escaped(image.path);  // one line per finding, whatever the name holds
      for (const std::string& line : check_lines(image, findings)) std::printf("%s: %s\n", name.c_str(), line.c_str());
    }
    // Any finding at all gives kFound. As in verify, kFailed overrides it and is never undone.
    if (!findings.empty() && status == kOk) status = kFound;
  }
  return status;
}

// Compares the records in front of any cut; the cut is said first.
int diff(const Options& options) {
  BlockImage a, b;
  // Standard input can be read only once, so only one side may come from it.
  if (options.args.at(0) == "-" && options.args.at(1) == "-") return fail("only one image can come from standard input");
  // Each side's own offset is used if given; otherwise --offset applies to both.
  if (auto error = read_image(options.args.at(0), options.left_offset ? options.left_offset : options.offset,
                              options.order, a))
    return fail(*error);
  if (auto error = read_image(options.args.at(1), options.right_offset ? options.right_offset : options.offset,
                              options.order, b))
    return fail(*error);
  // Identical blocks print nothing and exit with kOk.
  if (std::memcmp(a.stored, b.stored, sizeof a.stored) == 0) return kOk;

  const ReadableRecords left = readable_records(a), right = readable_records(b);
  std::string out;
  if (left.cut) out += escaped(a.path) + ": " + describe(*left.cut, a) + "\n";
  if (right.cut) out += escaped(b.path) + ": " + describe(*right.cut, b) + "\n";
  const struct {
    const char* name;
    std::size_t offset, size;
  } words[] = {{"header", 0, nvstore::kRecordAreaStart}, {"trailer", nvstore::kRecordAreaEnd, 4}};
  for (const auto& w : words) {
    const std::string was = hex_of(a.stored + w.offset, w.size), is = hex_of(b.stored + w.offset, w.size);
    if (was != is) out += std::string(w.name) + ": " + was + " -> " + is + "\n";
  }
  diff_records(left.block, right.block, options.order, out);
  const std::size_t end_a = nvstore::list_end(left.block), end_b = nvstore::list_end(right.block);
  auto tail = [](const nvstore::Block& block, std::size_t end) {
    return end >= nvstore::kRecordAreaEnd
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(block) + end, nvstore::kRecordAreaEnd - end);
  };
  // The bytes behind the two lists are compared only when both lists end at the same place, so the
  // two tails are the same length.
  if (end_a == end_b && tail(left.block, end_a) != tail(right.block, end_b))
    out += "the bytes behind the end of the record list differ\n";
  const std::uint32_t sum_a = toolkit::stored_checksum(a.stored, a.order);
  const std::uint32_t sum_b = toolkit::stored_checksum(b.stored, b.order);
  if (sum_a != sum_b)
    out += "checksum word: " + text_of([&](Sink s) { toolkit::put_hex_word(s, sum_a); }) + " -> " +
           text_of([&](Sink s) { toolkit::put_hex_word(s, sum_b); }) + "\n";
  // Nothing was reported, yet memcmp found a differing byte. The loop always stops at that byte,
  // so "differ" always comes with an offset.
  if (out.empty()) {
    // Whatever is left: say where, so that "differ" is never without a reason.
    std::size_t at = 0;
    while (a.stored[at] == b.stored[at]) ++at;
    out += "the blocks differ from offset " + std::to_string(at) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Any difference gives kFound.
  return kFound;
}

// Lists the blocks of a dump as they are found, the dump read piece by piece.
int scan(const Options& options) {
  const std::string& path = options.args.at(0);
  std::size_t found = 0;
  // The callback runs from inside feed whenever the scanner passes a block on. It builds a
  // BlockImage without a file only so that findings_of and check_lines can be used.
  BlockScan scanner(options.step, [&](std::uint64_t offset, const nvstore::Block& block) {
    ++found;
    BlockImage image;
    image.path = path;
    image.offset = offset;
    image.order = options.order;
    std::memcpy(image.stored, block, sizeof image.stored);
    const std::vector<Finding> findings = findings_of(image);
    if (options.format == "json") {
      std::printf("{\"offset\": %llu, %s}\n", static_cast<unsigned long long>(offset),
                  findings_json(image, findings).c_str());
      return;
    }
    std::string line;
    for (const std::string& part : check_lines(image, findings)) line += (line.empty() ? "" : "; ") + part;
    // The offset is printed in hex, at least 8 digits wide.
    std::printf("0x%08llx: %s\n", static_cast<unsigned long long>(offset), line.c_str());
  });
  // `use` always returns true, so only a read error stops the scan early.
  if (auto error = read_pieces(path, [&](std::string_view piece, std::string&) {
        scanner.feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        return true;
      }))
    return fail(*error);
  if (found > 0) return kOk;
  const std::string name = path == "-" ? "standard input" : escaped(path);
  // No candidate is tried until a whole block has been fed, so zero tries means the dump was
  // shorter than 8192 bytes.
  if (scanner.tried() == 0)
    Diagnostic() << "no block in " << name << ": it is shorter than a block (8192 bytes)";
  else
    Diagnostic() << "no block in " << name << ": " << counted(scanner.tried(), "offset") << " tried, "
                 << counted(options.step, "byte") << " apart";
  return kFound;
}

int create(const Options& options) {
  // Starts from a zeroed block. Without --from, the image holds no records, only the checksum that
  // seal writes.
  nvstore::Block block{};
  if (options.from) {
    if (auto error = apply_settings_file(*options.from, block, options.order, {0, true}))
      return fail(*error + "; nothing was made");
  }
  // The checksum is written before the file is created, so the new image verifies.
  seal(block, options.order);
  if (auto error = create_image(options.args.at(0), block)) return fail(*error);
  return kOk;
}

}  // namespace nvblock
