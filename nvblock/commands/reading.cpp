// show and get: an image's records as people and scripts read them.
#include <cstdio>

#include "nvblock/commands.h"
#include "nvblock/escaped_word.h"
#include "nvblock/report.h"
#include "nvblock/show_formats.h"
#include "nvblock/text_output.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/settings_export.h"
#include "toolkit/text/value_lines.h"

namespace nvblock {

using toolkit::Diagnostic;

// A block that is erased or cut off shows only the records in front of the
// cut, says where the cut is and exits as check does: the table and JSON in
// their own output, settings lines in a comment ahead of them, the dump on
// standard error.
int show(const Options& options) {
  BlockImage image;
  if (auto error = read_image(options.args.at(0), options.offset, options.order, image)) return fail(*error);
  const ReadableRecords readable = readable_records(image);
  if (options.format == "dump") {
    if (readable.cut) Diagnostic() << escaped(image.path) << ": " << describe(*readable.cut, image);
    show_dump(image, readable, options.raw);
  } else if (options.format == "json") {
    show_json(image, readable);
  } else if (options.format == "env") {
    if (readable.cut) std::printf("# %s\n", describe(*readable.cut, image).c_str());
    toolkit::export_settings(to_stream(stdout), readable.block, image.order);
    const toolkit::FindingCounts counts = toolkit::count_findings(image.stored, image.order);
    if (counts.lossy > 0)
      Diagnostic() << "warning: these settings do not rebuild " << image.path << " byte for byte: "
                   << describe(counts.first_lossy, image) << (counts.lossy > 1 ? " (and more)" : "")
                   << " ('nvblock check' lists every finding)";
  } else {
    show_table(image, readable);
  }
  return readable.cut ? kFound : kOk;
}

// The values of the keys, as on the unit (toolkit/text/value_lines.h): the
// ones found in order, each missing one named; a damaged block gets a
// warning and what can be found in front of any cut.
int get(const Options& options) {
  BlockImage image;
  if (auto error = read_image(options.args.at(0), options.offset, options.order, image)) return fail(*error);
  std::string damage;
  const bool damaged = toolkit::put_refusal(to_string(damage), image.stored, image.order);
  if (damaged)
    Diagnostic() << "warning: " << escaped(image.path) << " is damaged: " << damage
                 << "; what is printed may be wrong ('nvblock check' lists every finding)";
  const ReadableRecords readable = readable_records(image);
  if (readable.cut && readable.cut->kind == toolkit::FindingKind::Erased)
    return kDamaged;  // no records to look for; the warning said so
  // Keys as typed, escaped; a key holds no NUL, which would end it here.
  std::vector<std::string> typed;
  for (std::size_t i = 1; i < options.args.size(); ++i) {
    EscapedWord key;
    if (!key.read(options.args[i], "the key", "nothing was printed")) return kFailed;
    if (key.bytes().find('\0') != std::string_view::npos)
      return fail("the key " + quoted(options.args[i]) + " holds \\x00, which no key holds; nothing was printed");
    typed.emplace_back(key.bytes());
  }
  std::vector<const char*> keys;
  for (const std::string& key : typed) keys.push_back(key.c_str());
  std::string values;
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
  return damaged ? kDamaged : missing > 0 ? kFound : kOk;
}

}  // namespace nvblock
