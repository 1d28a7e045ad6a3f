// The journal as nvconfig alone uses it, kept out of the device library:
// whether another partition's records are there, the confirmed copy as
// recover reads it, and the note of what the last recovery did.
#include <cstring>

#include "nvstore/core/journal.h"
#include "nvstore/core/journal_record.h"

namespace nvstore {

using journal_record::Header;
using journal_record::RecordReader;

namespace {

constexpr std::size_t kNoteLimit = 512;

}  // namespace

bool Journal::holds_other_partition(char* other) {
  std::uint64_t highest;
  return scan(highest, other);
}

RecordState Journal::read_confirmed(std::uint64_t& sequence, Block& block) {
  RecordReader reader(files_, journal_record::kConfirmed);
  Header h;
  const RecordState state = reader.header(journal_record::kConfirmedKind, partition_, h);
  if (state != RecordState::Valid) return state;
  if (h.payload_size != kBlockSize || !reader.payload(block, kBlockSize)) reader.fail();
  sequence = h.sequence;
  return reader.finish();
}

int Journal::write_note(std::string_view note) {
  const Payload part{reinterpret_cast<const std::uint8_t*>(note.data()),
                     note.size() < kNoteLimit ? note.size() : kNoteLimit};
  return replace(journal_record::kNote, journal_record::kNoteKind, &part, 1);
}

RecordState Journal::read_note(char* text, std::size_t capacity, std::size_t& size) {
  RecordReader reader(files_, journal_record::kNote);
  Header h;
  const RecordState state = reader.header(journal_record::kNoteKind, partition_, h);
  if (state != RecordState::Valid) return state;
  size = h.payload_size;
  if (size > capacity || !reader.payload(reinterpret_cast<std::uint8_t*>(text), size)) reader.fail();
  return reader.finish();
}

}  // namespace nvstore
