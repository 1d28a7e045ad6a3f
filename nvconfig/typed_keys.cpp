/*
 * Decodes each command-line key in place over its own escaped text, stopping at the first argument
 * that fails and reporting it by one-based position.
 */
#include "nvconfig/typed_keys.h"

#include <cstdint>
#include <cstring>

#include "toolkit/io/diagnostic.h"
#include "toolkit/text/escaping.h"

namespace nvconfig {

bool unescape_keys(const Options& options) {
  for (int i = 0; i < options.count; ++i) {
    char* argument = options.args[i];
    const std::size_t length = std::strlen(argument);
    std::size_t size = 0;
    // The decoded key is written over the text it is read from, and a decoded zero byte is refused
    // because the key must stay a C string.
    if (!toolkit::unescape({argument, length}, reinterpret_cast<std::uint8_t*>(argument), length, size) ||
        std::memchr(argument, '\0', size) != nullptr) {
      toolkit::Diagnostic() << "argument " << i + 1
                            << ": a key is written as show lists it: \\\\ and \\xNN, never \\x00";
      return false;
    }
    argument[size] = '\0';
  }
  return true;
}

}  // namespace nvconfig
