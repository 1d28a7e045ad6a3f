#include "commands.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "escaped_text.h"
#include "findings.h"
#include "record_changes.h"
#include "record_values.h"
#include "settings.h"

namespace nvblock {
namespace {

int fail(const std::string& message) {
  std::cerr << "nvblock: " << message << '\n';
  return kFailed;
}

// A JSON member holding bytes: a string where they are UTF-8, else null and
// the bytes in hex in NAME_hex.
std::string json_bytes(const std::string& name, const std::string& bytes) {
  if (!is_utf8(bytes)) return "\"" + name + "\": null, \"" + name + "_hex\": \"" + hex_digits(bytes) + "\"";
  std::string out = "\"" + name + "\": \"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<std::string> load(const Options& options, const std::string& path, BlockImage& image) {
  return read_image(path, options.offset, options.order, image);
}

// Runs a change on the image and saves it; nothing is written on failure,
// and a damaged image is not changed without --force.
template <typename Change>
int change_and_save(const Options& options, Change change) {
  BlockImage image;
  if (options.args.at(0) == "-") return fail("a change needs an image file, not standard input");
  if (auto error = load(options, options.args.at(0), image)) return fail(*error);
  if (!options.force)
    if (auto reason = refusal(image)) return fail(*reason);
  if (auto error = change(image.block)) return fail(*error);
  if (auto error = write_image(image, options.force)) return fail(*error);
  return kOk;
}

void show_table(const BlockImage& image) {
  std::printf("%6s %4s  %-24s %6s  %s\n", "offset", "type", "key", "enable", "value");
  for (nvstore::RecordWalk walk(image.block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    const std::optional<std::string> value = format_value(image.block, r);
    std::printf("%6zu %4d  %-24s %6d  %s\n", r.start, r.type, escaped(key_text(image.block, r)).c_str(),
                r.enable_key_length, value ? escaped(*value).c_str() : "-");
  }
  std::printf("%s\n", checksum_state(image).c_str());
}

std::string checksum_json(const BlockImage& image) {
  return "\"checksum\": {\"stored\": " + std::to_string(image.stored_checksum()) +
         ", \"computed\": " + std::to_string(image.computed_checksum()) +
         ", \"matches\": " + (image.stored_checksum() == image.computed_checksum() ? "true" : "false") + "}";
}

void show_json(const BlockImage& image) {
  std::printf("{\"byte_order\": \"%s\", \"records\": [", image.order == ByteOrder::Big ? "big" : "little");
  const char* separator = "";
  for (nvstore::RecordWalk walk(image.block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    const std::optional<std::string> value = format_value(image.block, r);
    std::string value_json = "\"value\": null";
    if (value) value_json = holds_number(r.type) ? "\"value\": " + *value : json_bytes("value", *value);
    std::printf("%s{\"offset\": %zu, \"type\": %d, %s, \"enable_key_length\": %d, %s}", separator, r.start, r.type,
                json_bytes("key", key_text(image.block, r)).c_str(), r.enable_key_length, value_json.c_str());
    separator = ", ";
  }
  std::printf("], %s}\n", checksum_json(image).c_str());
}

// The records by key, first one wins, with what diff compares of each.
std::map<std::string, std::string> records_by_key(const nvstore::Block& block) {
  std::map<std::string, std::string> records;
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    std::string described = "type " + std::to_string(r.type);
    if (auto value = format_value(block, r)) described += " " + escaped(*value);
    if (r.enable_sense != 0 || r.enable_key_length != 0)
      described += " (enable " + std::to_string(r.enable_sense) + " '" + escaped(enable_key_text(block, r)) + "')";
    records.emplace(key_text(block, r), described);
  }
  return records;
}

// Settings lines from a file, or standard input for "-".
std::optional<std::string> read_settings(const std::string& source, Settings& settings) {
  if (source == "-") return parse_settings(std::cin, source, settings);
  std::ifstream file(source);
  if (!file) return "cannot read " + source;
  return parse_settings(file, source, settings);
}

std::string block_hex(const BlockImage& image, std::size_t offset, std::size_t size) {
  return hex_digits(std::string_view(reinterpret_cast<const char*>(image.stored()) + offset, size));
}

}  // namespace

int show(const Options& options) {
  BlockImage image;
  if (auto error = load(options, options.args.at(0), image)) return fail(*error);
  if (options.format == "dump")
    nvstore::dump_records(image.block);
  else if (options.format == "json")
    show_json(image);
  else if (options.format == "env")
    std::fputs(export_settings(image.block).c_str(), stdout);
  else
    show_table(image);
  return kOk;
}

int get(const Options& options) {
  BlockImage image;
  if (auto error = load(options, options.args.at(0), image)) return fail(*error);
  std::string values;
  bool missing = false;
  for (std::size_t i = 1; i < options.args.size(); ++i) {
    const std::string& key = options.args[i];
    nvstore::Record record;
    if (!nvstore::find_record(image.block, key.c_str(), record)) {
      std::cerr << "nvblock: no record '" << escaped(key) << "'\n";
      missing = true;
      continue;
    }
    values += escaped(format_value(image.block, record).value_or("")) + "\n";
  }
  if (missing) return kFound;
  std::fputs(values.c_str(), stdout);
  return kOk;
}

int set(const Options& options) {
  return change_and_save(options, [&](nvstore::Block& block) {
    return set_record(block, options.args.at(1), options.args.at(2));
  });
}

int add(const Options& options) {
  const std::optional<int> type = parse_record_type(options.args.at(2));
  if (!type) return fail("'" + escaped(options.args.at(2)) + "' is not a record type from 1 to 7");
  return change_and_save(options, [&](nvstore::Block& block) {
    return add_record(block, options.args.at(1), *type, options.args.at(3));
  });
}

int remove(const Options& options) {
  return change_and_save(options, [&](nvstore::Block& block) -> std::optional<std::string> {
    // The exact key: the library's own remove matches a prefix.
    const std::string& key = options.args.at(1);
    nvstore::Record record;
    if (!nvstore::find_record(block, key.c_str(), record)) return "no record '" + escaped(key) + "'";
    if (nvstore::remove_record_at(block, record) != 0)
      return "cannot remove '" + escaped(key) + "': a record behind it reaches past the record area";
    return std::nullopt;
  });
}

int verify(const Options& options) {
  BlockImage image;
  if (auto error = load(options, options.args.at(0), image)) return fail(*error);
  std::string line = image.path + ": " + checksum_state(image);
  for (const Finding& f : inspect(image)) {
    if (!f.offset) line += "; " + f.text;  // erased or blank
  }
  std::printf("%s\n", line.c_str());
  return image.stored_checksum() == image.computed_checksum() ? kOk : kFound;
}

int check(const Options& options) {
  BlockImage image;
  if (auto error = load(options, options.args.at(0), image)) return fail(*error);
  const std::vector<Finding> findings = inspect(image);
  if (options.format == "json") {
    std::printf("{%s, %s, \"findings\": [", json_bytes("image", image.path).c_str(), checksum_json(image).c_str());
    const char* separator = "";
    for (const Finding& f : findings) {
      std::printf("%s{\"offset\": %s, \"damage\": %s, %s}", separator,
                  f.offset ? std::to_string(*f.offset).c_str() : "null", f.damage ? "true" : "false",
                  json_bytes("text", f.text).c_str());
      separator = ", ";
    }
    std::printf("]}\n");
  } else {
    std::printf("%s: %s\n", image.path.c_str(), checksum_state(image).c_str());
    for (const Finding& f : findings) {
      if (f.offset != nvstore::kChecksumOffset) std::printf("%s: %s\n", image.path.c_str(), f.text.c_str());
    }
    std::printf("%s: %s\n", image.path.c_str(),
                findings.empty() ? "no findings" : (std::to_string(findings.size()) + " findings").c_str());
  }
  return findings.empty() ? kOk : kFound;
}

int diff(const Options& options) {
  BlockImage a, b;
  if (auto error = load(options, options.args.at(0), a)) return fail(*error);
  if (auto error = load(options, options.args.at(1), b)) return fail(*error);
  std::string out;
  const struct {
    const char* name;
    std::size_t offset, size;
  } words[] = {{"header", 0, nvstore::kRecordAreaStart}, {"trailer", nvstore::kRecordAreaEnd, 4}};
  for (const auto& w : words) {
    if (block_hex(a, w.offset, w.size) != block_hex(b, w.offset, w.size))
      out += std::string(w.name) + ": " + block_hex(a, w.offset, w.size) + " -> " + block_hex(b, w.offset, w.size) + "\n";
  }
  const auto before = records_by_key(a.block);
  const auto after = records_by_key(b.block);
  for (const auto& [key, described] : before) {
    const auto now = after.find(key);
    if (now == after.end())
      out += "- " + escaped(key) + ": " + described + "\n";
    else if (now->second != described)
      out += "~ " + escaped(key) + ": " + described + " -> " + now->second + "\n";
  }
  for (const auto& [key, described] : after) {
    if (!before.count(key)) out += "+ " + escaped(key) + ": " + described + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return out.empty() ? kOk : kFound;
}

int create(const Options& options) {
  nvstore::Block block{};
  if (options.from) {
    Settings settings;
    if (auto error = read_settings(*options.from, settings)) return fail(*error);
    if (auto error = apply_settings(block, settings, {std::nullopt, true})) return fail(*error + "; nothing was made");
  }
  if (auto error = create_image(options.args.at(0), block, options.order)) return fail(*error);
  return kOk;
}

int apply(const Options& options) {
  Settings settings;
  if (auto error = read_settings(options.args.at(1), settings)) return fail(*error);
  return change_and_save(options, [&](nvstore::Block& block) -> std::optional<std::string> {
    if (auto error = apply_settings(block, settings, {options.add_type, false}))
      return *error + "; nothing was changed";
    return std::nullopt;
  });
}

}  // namespace nvblock
