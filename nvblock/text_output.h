// The tools' shared part writes through sinks; nvblock collects into strings
// and writes to standard streams.
#pragma once

#include <cstdio>
#include <string>

#include "toolkit/text/text_sink.h"

namespace nvblock {

inline toolkit::Sink to_string(std::string& text) {
  return {[](void* context, const char* bytes, std::size_t size) { static_cast<std::string*>(context)->append(bytes, size); },
          &text};
}

inline toolkit::Sink to_stream(std::FILE* stream) {
  return {[](void* context, const char* bytes, std::size_t size) { std::fwrite(bytes, 1, size, static_cast<std::FILE*>(context)); },
          stream};
}

// What `write(sink)` writes, as a string.
template <typename Write>
std::string text_of(Write write) {
  std::string text;
  write(to_string(text));
  return text;
}

}  // namespace nvblock
