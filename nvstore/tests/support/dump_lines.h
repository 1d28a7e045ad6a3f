// The dump as the exported function prints it, each line ended by a line
// break: what the tools' raw dump gives.
#pragma once

#include <string>

#include "toolkit/text/dump_text.h"

namespace test_support {

inline std::string dump_lines(const nvstore::Block& block) {
  std::string lines;
  toolkit::put_dump({[](void* out, const char* bytes, std::size_t size) {
                          static_cast<std::string*>(out)->append(bytes, size);
                        },
                        &lines},
                       block, toolkit::DumpBytes::Raw);
  return lines;
}

}  // namespace test_support
