/*
 * Gives the label printed before each dump line, looked up by the kind's distance from DumpType.
 */
#include "nvstore/core/message_sink.h"

namespace nvstore {

const char* dump_label(MessageKind kind) {
  static constexpr const char* kLabels[] = {
      "----CONFIG_OBJECT_TYPE(dp):",   "CONFIG_OBJECT_KEYLEN(dp):", "CONFIG_OBJECT_ENABLE_SENSE(dp):",
      "CONFIG_OBJECT_ENABLE_KEYLEN(dp):", "CONFIG_OBJECT_KEY(dp):", "CONFIG_OBJECT_ENABLE_KEY(dp):",
      "CONFIG_OBJECT_VALUE(dp):",      "CONFIG_OBJECT_VALUE(dp):"};
  // Only the eight dump kinds index this table; DumpNumber and DumpText share one label.
  return kLabels[static_cast<int>(kind) - static_cast<int>(MessageKind::DumpType)];
}

}  // namespace nvstore
