// diff: what differs between two images, in the records in front of any
// cut first, then below the level of keys, then byte by byte.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "nvblock/commands.h"
#include "nvblock/report.h"
#include "nvblock/text_output.h"

namespace nvblock {
namespace {

using nvstore::Record;
using nvstore::RecordWalk;
using toolkit::Sink;

// What diff compares of a record besides its raw bytes.
std::string describe_record(const nvstore::Block& block, const Record& r, ByteOrder order) {
  bool has_value;
  const std::string value = value_text(block, r, order, has_value);
  // Appended piece by piece: GCC 12 warns of a false overlap in a text put
  // in front of a string ("type " + std::to_string(...)).
  std::string described = "type ";
  described += std::to_string(r.type);
  if (has_value) {
    described += ' ';
    described += escaped(value);
  }
  if (r.enable_sense != 0 || r.enable_key_length != 0) {
    described += " (enable ";
    described += std::to_string(r.enable_sense);
    described += " '";
    described += escaped(toolkit::enable_key(block, r));
    described += "')";
  }
  return described;
}

struct KeyedRecords {
  std::vector<std::string> order;                     // first records' keys, in stored order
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
  const std::size_t end = std::min(r.end(), nvstore::kRecordAreaEnd);
  return std::string_view(reinterpret_cast<const char*>(block) + r.start, end - r.start);
}

std::string what_else_differs(const nvstore::Block& a, const Record& ra, const nvstore::Block& b, const Record& rb) {
  std::vector<std::string> parts;
  if (toolkit::key_field(a, ra) != toolkit::key_field(b, rb)) parts.push_back("its key field");
  if (toolkit::slot(a, ra) != toolkit::slot(b, rb)) parts.push_back("the bytes of its slot behind the value");
  if (parts.empty()) parts.push_back("its bytes");
  std::string text = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) text += " and " + parts[i];
  return text;
}

// Two blocks' records and their keys, as diff compares them.
struct Sides {
  const nvstore::Block& a;
  const nvstore::Block& b;
  KeyedRecords before, after;
  ByteOrder order;
};

// By the first record of each key: the keys gone (-), changed (~) and
// added (+).
void diff_keys(const Sides& s, std::string& out) {
  for (const std::string& key : s.before.order) {
    const auto now = s.after.by_key.find(key);
    const Record& ra = s.before.by_key.at(key).front();
    const std::string was = describe_record(s.a, ra, s.order);
    if (now == s.after.by_key.end()) {
      out += "- " + escaped(key) + ": " + was + "\n";
      continue;
    }
    const Record& rb = now->second.front();
    const std::string is = describe_record(s.b, rb, s.order);
    if (was != is)
      out += "~ " + escaped(key) + ": " + was + " -> " + is + "\n";
    else if (record_bytes(s.a, ra) != record_bytes(s.b, rb))
      out += "~ " + escaped(key) + ": " + what_else_differs(s.a, ra, s.b, rb) + " differ\n";
  }
  for (const std::string& key : s.after.order) {
    if (!s.before.by_key.count(key))
      out += "+ " + escaped(key) + ": " + describe_record(s.b, s.after.by_key.at(key).front(), s.order) + "\n";
  }
}

// Keys that appear more than once on either side, where the records behind
// the first differ.
void diff_repeated_keys(const Sides& s, std::string& out) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
  for (const auto& [key, list] : s.before.by_key) counts[key].first = list.size();
  for (const auto& [key, list] : s.after.by_key) counts[key].second = list.size();
  for (const auto& [key, count] : counts) {
    if (count.first <= 1 && count.second <= 1) continue;
    const auto& la = s.before.by_key.count(key) ? s.before.by_key.at(key) : std::vector<Record>();
    const auto& lb = s.after.by_key.count(key) ? s.after.by_key.at(key) : std::vector<Record>();
    bool same = la.size() == lb.size();
    for (std::size_t i = 0; same && i < la.size(); ++i) same = record_bytes(s.a, la[i]) == record_bytes(s.b, lb[i]);
    if (!same)
      out += "key '" + escaped(key) + "' appears " + counted(count.first, "time") + ", then " +
             counted(count.second, "time") + "; the records behind the first differ\n";
  }
}

// Whether the records both sides have come in the same order.
void diff_order(const Sides& s, std::string& out) {
  std::vector<std::string> common_a, common_b;
  for (const auto& key : s.before.order)
    if (s.after.by_key.count(key)) common_a.push_back(key);
  for (const auto& key : s.after.order)
    if (s.before.by_key.count(key)) common_b.push_back(key);
  if (common_a != common_b) out += "order: the records they share come in another order\n";
}

// The header and the trailer word.
void diff_words(const BlockImage& a, const BlockImage& b, std::string& out) {
  const struct {
    const char* name;
    std::size_t offset, size;
  } words[] = {{"header", 0, nvstore::kRecordAreaStart}, {"trailer", nvstore::kRecordAreaEnd, 4}};
  for (const auto& w : words) {
    const std::string was = hex_of(a.stored + w.offset, w.size), is = hex_of(b.stored + w.offset, w.size);
    if (was != is) out += std::string(w.name) + ": " + was + " -> " + is + "\n";
  }
}

// The bytes behind the end of the list, and the checksum word.
void diff_rest(const BlockImage& a, const BlockImage& b, const ReadableRecords& left, const ReadableRecords& right,
               std::string& out) {
  const std::size_t end_a = nvstore::list_end(left.block), end_b = nvstore::list_end(right.block);
  auto tail = [](const nvstore::Block& block, std::size_t end) {
    return end >= nvstore::kRecordAreaEnd
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(block) + end, nvstore::kRecordAreaEnd - end);
  };
  if (end_a == end_b && tail(left.block, end_a) != tail(right.block, end_b))
    out += "the bytes behind the end of the record list differ\n";
  const std::uint32_t sum_a = toolkit::stored_checksum(a.stored, a.order);
  const std::uint32_t sum_b = toolkit::stored_checksum(b.stored, b.order);
  if (sum_a != sum_b)
    out += "checksum word: " + text_of([&](Sink s) { toolkit::put_hex_word(s, sum_a); }) + " -> " +
           text_of([&](Sink s) { toolkit::put_hex_word(s, sum_b); }) + "\n";
}

}  // namespace

// Compares the records in front of any cut; the cut is said first.
int diff(const Options& options) {
  BlockImage a, b;
  if (options.args.at(0) == "-" && options.args.at(1) == "-") return fail("only one image can come from standard input");
  if (auto error = read_image(options.args.at(0), options.left_offset ? options.left_offset : options.offset,
                              options.order, a))
    return fail(*error);
  if (auto error = read_image(options.args.at(1), options.right_offset ? options.right_offset : options.offset,
                              options.order, b))
    return fail(*error);
  if (std::memcmp(a.stored, b.stored, sizeof a.stored) == 0) return kOk;

  const ReadableRecords left = readable_records(a), right = readable_records(b);
  std::string out;
  if (left.cut) out += escaped(a.path) + ": " + describe(*left.cut, a) + "\n";
  if (right.cut) out += escaped(b.path) + ": " + describe(*right.cut, b) + "\n";
  diff_words(a, b, out);
  const Sides sides{left.block, right.block, records_by_key(left.block), records_by_key(right.block), options.order};
  diff_keys(sides, out);
  diff_repeated_keys(sides, out);
  diff_order(sides, out);
  diff_rest(a, b, left, right, out);
  if (out.empty()) {
    // Whatever is left: say where, so that "differ" is never without a reason.
    std::size_t at = 0;
    while (a.stored[at] == b.stored[at]) ++at;
    out += "the blocks differ from offset " + std::to_string(at) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kFound;
}

}  // namespace nvblock
