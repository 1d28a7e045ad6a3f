// set, add, remove, apply, seal and new: an image changed and written back
// whole, or a new one made.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nvblock/commands.h"
#include "nvblock/escaped_word.h"
#include "nvblock/input_files.h"
#include "nvblock/report.h"
#include "nvblock/text_output.h"
#include "toolkit/text/escaping.h"
#include "toolkit/text/record_edits.h"
#include "toolkit/text/settings_lines.h"

namespace nvblock {
namespace {

using toolkit::Finding;
using toolkit::Sink;

ChangeTarget change_target(const Options& options) { return {options.cut_links, options.output}; }

// A block that is erased or was cut off is never changed, not even with
// --force, nor sealed: a fresh checksum would make the cut look sound, and
// nvconfig restore and recover would take it as a good block. Says why.
bool refused_as_cut_off(const BlockImage& image, const std::string& unchanged) {
  toolkit::Finding cut;
  if (!toolkit::find_cut_off(image.stored, image.order, cut)) return false;
  // An erased block has no records to rebuild from.
  const std::string rebuild =
      std::string("rebuild it from settings lines: 'nvblock new FILE --from SETTINGS' makes a block of them, ") +
      (cut.kind == toolkit::FindingKind::Erased
           ? "kept from before"
           : "such as 'nvblock show --format env' prints of the records in front of the cut");
  fail(escaped(image.path) + " is damaged: " + describe(cut, image) + "; " + unchanged +
       ", not even with --force or seal: a fresh checksum would make it look sound (write back a backup of the "
       "image, or " + rebuild + ")");
  return true;
}

// What a refusal says was not done.
const char* left_unchanged(const Options& options) {
  return options.output ? "nothing was written" : "it was not changed";
}

// Reads the image a change writes back; false, having said why, where it
// cannot be read or is erased or cut off.
bool read_changeable(const Options& options, const ChangeTarget& where, BlockImage& image) {
  if (auto error = read_for_change(options.args.at(0), options.offset, options.order, where, image)) {
    fail(*error);
    return false;
  }
  return !refused_as_cut_off(image, left_unchanged(options));
}

// Runs a change on the image and saves it; nothing is written on failure,
// and a damaged image is not changed without --force.
template <typename Change>
int change_and_save(const Options& options, Change change) {
  BlockImage image;
  const ChangeTarget where = change_target(options);
  if (!read_changeable(options, where, image)) return kFailed;
  const std::string unchanged = left_unchanged(options);
  if (!options.force) {
    std::string why;
    if (toolkit::put_refusal(to_string(why), image.stored, image.order))
      return fail(image.path + " is damaged: " + why + "; " + unchanged +
                  " ('nvblock check' lists every finding; --force changes it anyway)");
  }
  std::string why;
  if (!change(image.stored, to_string(why), unchanged)) return fail(why);
  if (auto error = write_change(image, where)) return fail(*error);
  return kOk;
}

}  // namespace

int set(const Options& options) {
  EscapedWord key, value;
  if (!key.read(options.args.at(1), "the key") || !value.read(options.args.at(2), "the value")) return kFailed;
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string&) {
    return toolkit::set_record(block, options.order, key.bytes(), value.bytes(), why);
  });
}

int add(const Options& options) {
  int type;
  if (!toolkit::parse_record_type(options.args.at(2), type))
    return fail(quoted(options.args.at(2)) + " is not a record type from 1 to 7");
  EscapedWord key, value;
  if (!key.read(options.args.at(1), "the key") || !value.read(options.args.at(3), "the value")) return kFailed;
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string&) {
    return toolkit::add_record(block, options.order, key.bytes(), type, value.bytes(), why);
  });
}

int remove(const Options& options) {
  EscapedWord key;
  if (!key.read(options.args.at(1), "the key")) return kFailed;
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string&) {
    return toolkit::remove_record(block, key.bytes(), why);
  });
}

int apply(const Options& options) {
  if (options.args.at(0) == "-" && options.args.at(1) == "-")
    return fail("the image and the settings cannot both come from standard input");
  return change_and_save(options, [&](nvstore::Block& block, Sink why, const std::string& unchanged) {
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
  if (!read_changeable(options, where, image)) return kFailed;
  // With the block going to standard output, what it says goes to standard error.
  std::FILE* report = options.output && *options.output == "-" ? stderr : stdout;
  const std::vector<Finding> findings = findings_of(image);
  for (const Finding& f : findings)
    std::fprintf(report, "%s: sealed over: %s\n", escaped(image.path).c_str(), describe(f, image).c_str());
  const bool matches = toolkit::checksum_matches(image.stored, image.order);
  if (matches && !options.output) {
    std::printf("%s: %s; nothing to seal\n", escaped(image.path).c_str(), checksum_state(image).c_str());
    return kOk;
  }
  // The findings are the record of what was sealed over: they must be out
  // before the image changes.
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write standard output: ") + std::strerror(errno));
  if (auto error = write_change(image, where)) return fail(*error);
  if (!options.output || *options.output != "-") {
    const std::string checksum =
        text_of([&](Sink out) { toolkit::put_hex_word(out, toolkit::stored_checksum(image.stored, image.order)); });
    std::printf("%s: sealed with checksum %s\n", escaped(options.output.value_or(image.path)).c_str(),
                checksum.c_str());
  }
  return kOk;
}

int create(const Options& options) {
  nvstore::Block block{};
  if (options.from) {
    if (auto error = apply_settings_file(*options.from, block, options.order, {0, true}))
      return fail(*error + "; nothing was made");
  }
  seal(block, options.order);
  if (auto error = create_image(options.args.at(0), block)) return fail(*error);
  return kOk;
}

}  // namespace nvblock
