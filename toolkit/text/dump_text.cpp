/*
 * Passes the block to the library's record dump and turns each message into one line. A line holds
 * the message's label, then its key or text bytes (raw or made displayable), a number in hex, or
 * any other value in decimal.
 */
#include "toolkit/text/dump_text.h"

#include "nvstore/core/record_dump.h"
#include "toolkit/text/escaping.h"

namespace toolkit {

void put_dump(Sink out, const Block& block, DumpBytes bytes) {
  // The callback receives only a void pointer, so the sink and the byte choice travel in this
  // local struct, which lives until dump_records returns.
  struct Context {
    Sink out;
    DumpBytes bytes;
  } context{out, bytes};
  nvstore::dump_records(block, {[](void* raw, const nvstore::Message& m) {
                                  const auto& c = *static_cast<Context*>(raw);
                                  c.out.put(nvstore::dump_label(m.kind));
                                  if (m.kind == nvstore::MessageKind::DumpKey || m.kind == nvstore::MessageKind::DumpText) {
                                    if (c.bytes == DumpBytes::Raw)
                                      c.out.put(m.bytes);
                                    else
                                      put_displayable(c.out, m.bytes);
                                  } else if (m.kind == nvstore::MessageKind::DumpNumber) {
                                    // DumpNumber values are cut to 32 bits for hex. Every other
                                    // kind is printed as an unsigned 64-bit decimal.
                                    put_hex(c.out, static_cast<std::uint32_t>(m.number));
                                  } else {
                                    put_decimal(c.out, static_cast<std::uint64_t>(m.number));
                                  }
                                  c.out.put('\n');
                                },
                                &context});
}

}  // namespace toolkit
