// verify, check and scan: the state of images and of whole-chip dumps.
#include <cstdio>
#include <cstring>
#include <utility>

#include "nvblock/block_scan.h"
#include "nvblock/commands.h"
#include "nvblock/input_files.h"
#include "nvblock/json_report.h"
#include "nvblock/json_writer.h"
#include "nvblock/report.h"
#include "toolkit/io/diagnostic.h"

namespace nvblock {

using toolkit::Finding;

namespace {

// Reports on each image named, whose report says whether it found it
// sound. An image that cannot be read is said and passed over; the status
// is kFailed then, else kFound when one was not sound.
template <typename Report>
int report_each_image(const Options& options, Report report) {
  int status = kOk;
  for (const std::string& path : options.args) {
    BlockImage image;
    if (auto error = read_image(path, options.offset, options.order, image)) {
      fail(*error);
      status = kFailed;
      continue;
    }
    if (!report(image) && status == kOk) status = kFound;
  }
  return status;
}

}  // namespace

int verify(const Options& options) {
  return report_each_image(options, [](const BlockImage& image) {
    std::string line = escaped(image.path) + ": " + checksum_state(image);
    for (const Finding& f : findings_of(image)) {
      if (toolkit::is_cut_off(f.kind) || f.kind == toolkit::FindingKind::Blank) line += "; " + describe(f, image);
    }
    std::printf("%s\n", line.c_str());
    return toolkit::checksum_matches(image.stored, image.order);
  });
}

int check(const Options& options) {
  return report_each_image(options, [&](const BlockImage& image) {
    const std::vector<Finding> findings = findings_of(image);
    if (options.format == "json") {
      std::string out;
      JsonWriter json(out);
      json.begin_object();
      put_bytes_member(json, "image", image.path);
      put_findings_members(json, image, findings);
      json.end_object();
      print_line(std::move(out));
    } else {
      const std::string name = escaped(image.path);  // one line per finding, whatever the name holds
      for (const std::string& line : check_lines(image, findings)) std::printf("%s: %s\n", name.c_str(), line.c_str());
    }
    return findings.empty();
  });
}

// Lists the blocks of a dump as they are found, the dump read piece by piece.
int scan(const Options& options) {
  const std::string& path = options.args.at(0);
  std::size_t found = 0;
  BlockScan scanner(options.step, [&](std::uint64_t offset, const nvstore::Block& block) {
    ++found;
    BlockImage image;
    image.path = path;
    image.offset = offset;
    image.order = options.order;
    std::memcpy(image.stored, block, sizeof image.stored);
    const std::vector<Finding> findings = findings_of(image);
    if (options.format == "json") {
      std::string out;
      JsonWriter json(out);
      json.begin_object().name("offset").number(offset);
      put_findings_members(json, image, findings);
      json.end_object();
      print_line(std::move(out));
      return;
    }
    std::string line;
    for (const std::string& part : check_lines(image, findings)) line += (line.empty() ? "" : "; ") + part;
    std::printf("0x%08llx: %s\n", static_cast<unsigned long long>(offset), line.c_str());
  });
  if (auto error = read_pieces(path, [&](std::string_view piece, std::string&) {
        scanner.feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        return true;
      }))
    return fail(*error);
  scanner.finish();
  if (found > 0) return kOk;
  const std::string name = path == "-" ? "standard input" : escaped(path);
  if (scanner.tried() == 0)
    toolkit::Diagnostic() << "no block in " << name << ": it is shorter than a block (8192 bytes)";
  else
    toolkit::Diagnostic() << "no block in " << name << ": " << counted(scanner.tried(), "offset") << " tried, "
                          << counted(options.step, "byte") << " apart"
                          << (options.step > 1 ? " (--step 1 tries every offset)" : "")
                          << "; a block whose checksum does not match is told from other data by two records or more";
  return kFound;
}

}  // namespace nvblock
