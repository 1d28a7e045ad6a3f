// Where the library's lines go: why a load or a save failed, and the dump,
// a line per field. Each comes as a kind and its values; the exported
// functions print them on standard output in the library's own words, and
// the tools word failures their own way and escape what a dump line
// carries of a record. Nothing here formats text, so that a tool that links
// the core needs no formatted output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nvstore {

enum class MessageKind : std::uint8_t {
  // Failures: error is the errno, where a call failed.
  OpenFailed,    // bytes: the path
  ReadFailed,    // number: the bytes read, -1 when a read failed
  UnlockFailed,
  EraseFailed,
  WriteFailed,
  VerifyFailed,
  LockFailed,     // the partition's lock was not had
  JournalFailed,  // bytes: the journal's directory, or the settings file, that could not be used
  // The dump's lines, in the order it prints them for each record.
  DumpType,             // number
  DumpKeyLength,        // number
  DumpEnableSense,      // number
  DumpEnableKeyLength,  // number
  DumpKey,              // bytes: the key, up to its zero byte
  DumpEnableKey,        // number: where the enable key lies
  DumpNumber,           // number: a 4-byte value, shown in hexadecimal
  DumpText,             // bytes: a value slot up to its zero byte
};

struct Message {
  MessageKind kind;
  int error;
  long number;
  std::string_view bytes;
};

struct MessageSink {
  void (*put)(void* context, const Message& message);
  void* context;
};

}  // namespace nvstore
