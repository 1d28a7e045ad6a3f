// Sinks that collect into strings, for the tests.
#pragma once

#include <string>

#include "nvstore/core/record_block.h"
#include "toolkit/text/text_sink.h"

namespace toolkit_test {

// A Sink whose context is `text` itself, so each write appends to that string; the string must
// outlive every use of the sink.
inline toolkit::Sink into(std::string& text) {
  return {[](void* context, const char* bytes, std::size_t size) { static_cast<std::string*>(context)->append(bytes, size); },
          &text};
}

template <typename Write>
std::string text_of(Write write) {
  std::string text;
  write(into(text));
  return text;
}

// The block's raw bytes as a string, zero bytes included, so two blocks can be compared byte for
// byte.
inline std::string bytes_of(const nvstore::Block& block) {
  return std::string(reinterpret_cast<const char*>(block), sizeof(nvstore::Block));
}

}  // namespace toolkit_test
