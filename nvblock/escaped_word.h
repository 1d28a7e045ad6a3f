// A key or a value as typed on the command line, in the escaped form that
// show and nvconfig print and settings lines take (\\, \xNN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nvblock {

class EscapedWord {
 public:
  // False, having said why, when `word` is no escaped text: `what` names
  // the word, `undone` what was therefore not done.
  bool read(const std::string& word, const std::string& what, const char* undone = "nothing was changed");
  std::string_view bytes() const;

 private:
  std::uint8_t bytes_[1024];  // more than a key or the longest text holds
  std::size_t size_ = 0;
};

}  // namespace nvblock
