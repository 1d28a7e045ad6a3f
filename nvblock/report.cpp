/*
 * Produces the strings nvblock's commands print about a block image, mostly by running a toolkit
 * writer into a string. Each routine hands the image's stored bytes and byte order to toolkit
 * routines for the checksum state, the findings and the values. fail sends errors to the
 * diagnostic stream. readable_records works on a copy, so the image itself is left unchanged.
 */
#include "nvblock/report.h"

#include <cstring>

#include "nvblock/commands.h"
#include "nvblock/text_output.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/escaping.h"

namespace nvblock {

using toolkit::Finding;
using toolkit::Sink;

int fail(const std::string& message) {
  toolkit::Diagnostic() << message;
  return kFailed;
}

std::string escaped(std::string_view bytes) {
  return text_of([&](Sink out) { toolkit::put_escaped(out, bytes); });
}

std::string quoted(std::string_view bytes) {
  std::string text = "'";
  // The escaped bytes are written straight into text after the opening quote.
  toolkit::put_escaped(to_string(text), bytes);
  text += '\'';
  return text;
}

std::string counted(std::size_t count, std::string_view noun) {
  return text_of([&](Sink out) { toolkit::put_count(out, count, noun); });
}

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  return text_of([&](Sink out) { toolkit::put_hex_bytes(out, bytes, size); });
}

std::string checksum_state(const BlockImage& image) {
  return text_of([&](Sink out) { toolkit::put_checksum_state(out, image.stored, image.order); });
}

std::string describe(const Finding& f, const BlockImage& image) {
  return text_of([&](Sink out) { toolkit::describe(out, f, image.stored, image.order); });
}

std::vector<Finding> findings_of(const BlockImage& image) {
  std::vector<Finding> findings;
  // The callback receives the vector through its context pointer and keeps findings in the order
  // inspect reports them.
  toolkit::inspect(image.stored, image.order,
                   {[](void* context, const Finding& f) { static_cast<std::vector<Finding>*>(context)->push_back(f); },
                    &findings});
  return findings;
}

std::string value_text(const nvstore::Block& block, const nvstore::Record& r, ByteOrder order, bool& has_value) {
  std::string text;
  // put_value's result says whether the record has a value; text keeps whatever it wrote.
  has_value = toolkit::put_value(to_string(text), block, r, order);
  return text;
}

std::vector<std::string> check_lines(const BlockImage& image, const std::vector<Finding>& findings) {
  std::vector<std::string> lines{checksum_state(image)};
  // A checksum mismatch is left out here because the first line already states the checksum, yet
  // it still counts in the total.
  for (const Finding& f : findings)
    if (f.kind != toolkit::FindingKind::ChecksumMismatch) lines.push_back(describe(f, image));
  lines.push_back(findings.empty() ? "no findings" : counted(findings.size(), "finding"));
  return lines;
}

ReadableRecords readable_records(const BlockImage& image) {
  ReadableRecords readable;
  // The copy lets clear_behind_cut change bytes without touching the image's stored block.
  std::memcpy(readable.block, image.stored, sizeof readable.block);
  Finding cut;
  // cut is set only when clear_behind_cut returns true.
  if (toolkit::clear_behind_cut(readable.block, image.order, cut)) readable.cut = cut;
  return readable;
}

}  // namespace nvblock
