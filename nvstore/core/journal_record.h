// The journal's records as its files hold them (journal.h): their names and
// kinds, the header, and the reader that checks a record whole. Shared by
// journal.cpp and journal_tool.cpp, the part no device program needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvstore.h"
#include "nvstore/core/journal.h"

namespace nvstore::journal_record {

inline constexpr const char* kSave = kJournalFileNames[0];
inline constexpr const char* kConfirmed = kJournalFileNames[1];
inline constexpr const char* kNote = kJournalFileNames[2];

enum Kind : std::uint32_t { kSaveKind = 1, kConfirmedKind = 2, kNoteKind = 3 };

inline constexpr std::size_t kPathSize = kPartitionNameSize;

// The common CRC-32, which starts from all ones and is complemented at the
// end, so that no run of zero bytes passes it (the block's own starts from 0).
struct Crc {
  std::uint32_t running = 0xFFFFFFFFu;
  void add(const std::uint8_t* bytes, std::size_t size) {
    running = cyg_crc32_accumulate(running, bytes, static_cast<int>(size));
  }
  std::uint32_t value() const { return ~running; }
};

struct Header {
  std::uint32_t kind;
  std::uint32_t payload_size;
  std::uint64_t sequence;
  char partition[kPathSize];  // zero-padded
};

// A record being read: its header, then its payload, then its checksum and
// the end of the file.
class RecordReader {
 public:
  RecordReader(const JournalFiles& files, const char* name);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  // The header, if the record is of `kind`; whether it is of `partition`,
  // of_partition() says after it.
  RecordState header(std::uint32_t kind, const char* partition, Header& h);
  bool payload(std::uint8_t* bytes, std::size_t size);
  // The checksum, and nothing behind it.
  RecordState finish();

  void fail() { state_ = RecordState::Invalid; }
  bool of_partition() const { return !other_partition_; }

 private:
  const JournalFiles& files_;
  int file_ = -1;
  RecordState state_;
  bool other_partition_ = false;
  Crc crc_;
};

}  // namespace nvstore::journal_record
