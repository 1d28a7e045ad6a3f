/*
 * Writes and reads the journal's records. Each record is built in memory as a big-endian header,
 * its payload parts and a CRC-32 over both, then written under a temporary name and renamed into
 * place, so a reader finds either the old file or a whole new one. RecordReader checks a record in
 * file order: header, payload, then checksum and end of file, folding each part into its running
 * CRC. Journal's readers and scan go through it. scan gives replace the next sequence number and
 * makes it refuse a directory that holds another partition's record.
 */
#include "nvstore/core/journal.h"

#include <cerrno>
#include <cstring>

#include "nvstore/core/journal_record.h"

namespace nvstore {

using namespace journal_record;

namespace {

constexpr std::uint8_t kMagic[8] = {'n', 'v', 'c', 'j', 'r', 'n', 'l', '1'};
// 88 bytes: magic at 0, kind at 8, payload size at 12, sequence at 16, and the 64-byte partition
// path at 24.
constexpr std::size_t kHeaderSize = 8 + 4 + 4 + 8 + kPathSize;

// Numbers in a record are big-endian, whatever the unit.
void put_be(std::uint8_t* at, std::uint64_t value, int bytes) {
  // Fills from the last byte backwards, so 0x0102 in 4 bytes becomes 00 00 01 02.
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<std::uint8_t>(value);
}

std::uint64_t get_be(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// The partition's path as a record holds it.
void put_partition(const char* path, char (&field)[kPathSize]) {
  std::memset(field, 0, kPathSize);
  const std::size_t size = std::strlen(path);
  // At most kPathSize - 1 bytes are copied, so the field keeps a trailing zero byte and two paths
  // compare equal byte for byte, padding included.
  std::memcpy(field, path, size < kPathSize - 1 ? size : kPathSize - 1);
}

void encode(const Header& h, std::uint8_t* out) {
  std::memcpy(out, kMagic, sizeof kMagic);
  put_be(out + 8, h.kind, 4);
  put_be(out + 12, h.payload_size, 4);
  put_be(out + 16, h.sequence, 8);
  std::memcpy(out + 24, h.partition, kPathSize);
}

// Reads exactly `size` bytes; fewer means the file ended.
bool read_exactly(const JournalFiles& files, int file, std::uint8_t* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const long n = files.read(files.context, file, bytes + got, size - got);
    // A read of 0 (end of file) or below (an error) ends it; a short read only loops again.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace journal_record {

RecordReader::RecordReader(const JournalFiles& files, const char* name) : files_(files) {
  const int error = files.open_read(files.context, name, &file_);
  // A file that is not there is Missing rather than Invalid, so callers can tell no record apart
  // from a damaged one.
  state_ = error == 0 ? RecordState::Valid : error == ENOENT ? RecordState::Missing : RecordState::Invalid;
}

RecordReader::~RecordReader() {
  // Only an opened descriptor is closed; a Missing file has none.
  if (state_ != RecordState::Missing && file_ >= 0) files_.close(files_.context, file_);
}

RecordState RecordReader::header(std::uint32_t kind, const char* partition, Header& h) {
  std::uint8_t bytes[kHeaderSize];
  if (state_ != RecordState::Valid) return state_;
  if (!read_exactly(files_, file_, bytes, sizeof bytes) || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
    return state_ = RecordState::Invalid;
  // The checksum covers the header as read, so payload() and then finish() must follow in that
  // order for it to match.
  crc_.add(bytes, sizeof bytes);
  h.kind = static_cast<std::uint32_t>(get_be(bytes + 8, 4));
  h.payload_size = static_cast<std::uint32_t>(get_be(bytes + 12, 4));
  h.sequence = get_be(bytes + 16, 8);
  std::memcpy(h.partition, bytes + 24, kPathSize);
  if (h.kind != kind) return state_ = RecordState::Invalid;
  char ours[kPathSize];
  put_partition(partition, ours);
  // Another partition's record stays Valid here so scan can read its sequence and path; finish()
  // reports OtherPartition only once the whole record has checked out.
  other_partition_ = std::memcmp(h.partition, ours, kPathSize) != 0;
  return state_;
}

bool RecordReader::payload(std::uint8_t* bytes, std::size_t size) {
  if (state_ != RecordState::Valid || !read_exactly(files_, file_, bytes, size)) return false;
  crc_.add(bytes, size);
  return true;
}

RecordState RecordReader::finish() {
  std::uint8_t stored[4], extra;
  if (state_ != RecordState::Valid || !read_exactly(files_, file_, stored, sizeof stored) ||
      get_be(stored, 4) != crc_.value() || files_.read(files_.context, file_, &extra, 1) != 0)
    return state_ = RecordState::Invalid;
  return other_partition_ ? RecordState::OtherPartition : RecordState::Valid;
}

}  // namespace journal_record

bool Journal::scan(std::uint64_t& highest, char* other) {
  const struct {
    const char* name;
    std::uint32_t kind;
  } records[] = {{kSave, kSaveKind}, {kConfirmed, kConfirmedKind}, {kNote, kNoteKind}};
  highest = 0;
  bool found = false;
  for (const auto& r : records) {
    RecordReader reader(files_, r.name);
    Header h;
    // Only headers are checked here, not checksums, so a record cut off after its header still
    // counts toward highest and found.
    if (reader.header(r.kind, partition_, h) != RecordState::Valid) continue;
    if (h.sequence > highest) highest = h.sequence;
    // Only the first other partition met is copied out.
    if (!reader.of_partition() && !found && other != nullptr) {
      std::memcpy(other, h.partition, kPathSize - 1);  // a damaged one may fill the field
      other[kPathSize - 1] = '\0';
    }
    found = found || !reader.of_partition();
  }
  return found;
}

int Journal::replace(const char* name, std::uint32_t kind, const Payload* parts, int count) {
  char temporary[32];
  const std::size_t length = std::strlen(name);
  std::memcpy(temporary, name, length);
  // sizeof includes the suffix's zero byte, so the temporary name is terminated: "save" becomes
  // "save.new".
  std::memcpy(temporary + length, kTemporarySuffix, sizeof kTemporarySuffix);

  // A journal serves one partition: another's records are never replaced.
  std::uint64_t highest;
  if (scan(highest, nullptr)) return EXDEV;
  // One above every header scan read: records at 4 and 7 give 8.
  Header h{kind, 0, highest + 1, {}};
  for (int i = 0; i < count; ++i) h.payload_size += static_cast<std::uint32_t>(parts[i].size);
  put_partition(partition_, h.partition);
  std::uint8_t header[kHeaderSize];
  encode(h, header);
  Crc crc;
  crc.add(header, sizeof header);
  for (int i = 0; i < count; ++i) crc.add(parts[i].bytes, parts[i].size);
  std::uint8_t checksum[4];
  put_be(checksum, crc.value(), 4);

  // A file left under the temporary name by a cut is of no use.
  int error = files_.remove(files_.context, temporary);
  if (error != 0 && error != ENOENT) return error;
  int file;
  if ((error = files_.create(files_.context, temporary, &file)) != 0) return error;
  error = files_.write(files_.context, file, header, sizeof header);
  for (int i = 0; i < count && error == 0; ++i) error = files_.write(files_.context, file, parts[i].bytes, parts[i].size);
  if (error == 0) error = files_.write(files_.context, file, checksum, sizeof checksum);
  // Synced before the rename, so the name never points at bytes not yet on disk; the directory
  // sync afterwards makes the rename itself last.
  if (error == 0) error = files_.sync(files_.context, file);
  files_.close(files_.context, file);
  if (error == 0) error = files_.rename(files_.context, temporary, name);
  if (error == 0) error = files_.sync_directory(files_.context);
  // On any failure the temporary goes; the file under `name` changes only if the rename succeeded.
  if (error != 0) files_.remove(files_.context, temporary);
  return error;
}

int Journal::begin_save(const Block* old_block, const Block& new_block) {
  // With old_block null, the first entry holds new_block only so that nothing null is
  // dereferenced; just the second entry is written, giving a kBlockSize payload instead of twice
  // that.
  const Payload both[] = {{old_block ? *old_block : new_block, kBlockSize}, {new_block, kBlockSize}};
  return old_block ? replace(kSave, kSaveKind, both, 2) : replace(kSave, kSaveKind, both + 1, 1);
}

int Journal::complete(const Block& block) {
  // Confirm first: if it fails, the save record stays, so recover still has the new block.
  if (const int error = confirm(block)) return error;
  return discard();
}

int Journal::discard() {
  int error = files_.remove(files_.context, kSave);
  // No record to remove counts as done, and needs no directory sync.
  if (error == ENOENT) return 0;
  if (error == 0) error = files_.sync_directory(files_.context);
  return error;
}

int Journal::confirm(const Block& block) {
  const Payload part{block, kBlockSize};
  return replace(kConfirmed, kConfirmedKind, &part, 1);
}

RecordState Journal::read_save(std::uint64_t& sequence, Block& new_block, Block* old_block, bool& has_old) {
  RecordReader reader(files_, kSave);
  Header h;
  const RecordState state = reader.header(kSaveKind, partition_, h);
  if (state != RecordState::Valid) return state;
  // The payload size tells the two layouts apart. Any other size fails the reader, after which
  // payload() returns false and finish() returns Invalid.
  has_old = h.payload_size == 2 * kBlockSize;
  if (!has_old && h.payload_size != kBlockSize) reader.fail();
  // Without a place for the old block, its bytes pass through the new one's.
  if (has_old && !reader.payload(old_block != nullptr ? *old_block : new_block, kBlockSize)) reader.fail();
  if (!reader.payload(new_block, kBlockSize)) reader.fail();
  sequence = h.sequence;
  return reader.finish();
}

}  // namespace nvstore
