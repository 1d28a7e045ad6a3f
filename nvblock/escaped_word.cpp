/*
 * EscapedWord::read decodes a typed word into the fixed buffer through toolkit::read_escaped_word
 * and reports a failure with fail; bytes() then views the first size_ bytes of that buffer.
 */
#include "nvblock/escaped_word.h"

#include "nvblock/report.h"
#include "nvblock/text_output.h"
#include "toolkit/text/settings_lines.h"
#include "toolkit/text/escaping.h"

namespace nvblock {

bool EscapedWord::read(const std::string& word, const std::string& what, const char* undone) {
  std::string why;
  if (toolkit::read_escaped_word(word, bytes_, sizeof bytes_, size_, to_string(why))) return true;
  fail(what + " " + quoted(word) + ": " + why + "; " + undone);
  return false;
}

std::string_view EscapedWord::bytes() const { return toolkit::as_text(bytes_, size_); }

}  // namespace nvblock
