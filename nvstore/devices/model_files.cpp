/*
 * Keeps an in-memory directory and its files in two copies: the live one, and what was last
 * synced. files() hands their operations to the journal. Every change first takes one step of the
 * shared Power. After a cut, every later call except close fails with EIO until the test restores
 * the power. sync copies a file's bytes into its synced copy, and sync_directory copies the whole
 * name table. reboot() rebuilds the live state from those copies and drops every handle.
 */
#include "nvstore/devices/model_files.h"

#include <cerrno>
#include <cstring>

namespace test_support {

void ModelFiles::clear() {
  for (File& f : state_.files) f.used = false, f.size = f.synced_size = 0;
  for (Name& n : state_.names) n = Name{};
  for (Name& n : state_.synced_names) n = Name{};
  for (Handle& h : state_.handles) h = Handle{};
}

void ModelFiles::reboot() {
  // Any name made, renamed or removed since the last sync_directory is undone here.
  std::memcpy(state_.names, state_.synced_names, sizeof state_.names);
  for (int i = 0; i < kFiles; ++i) {
    bool named = false;
    // A file stays only if a synced name points to it; empty slots hold -1 and match no file.
    for (const Name& n : state_.synced_names) named = named || n.file == i;
    File& f = state_.files[i];
    f.used = named;
    f.size = named ? f.synced_size : 0;
    // Only the first synced_size bytes come back: a file written to 300 bytes but synced at 100
    // reads as 100 bytes.
    if (named) std::memcpy(f.bytes, f.synced, f.size);
  }
  for (Handle& h : state_.handles) h = Handle{};
}

bool ModelFiles::exists(const char* name) const { return slot_of(name) >= 0; }

void ModelFiles::save_to(Snapshot& snapshot) const { std::memcpy(&snapshot.state, &state_, sizeof state_); }

void ModelFiles::load_from(const Snapshot& snapshot) { std::memcpy(&state_, &snapshot.state, sizeof state_); }

// Looks only at files the live directory names, through their first size bytes; with size 0 it is
// true as soon as any name exists.
bool ModelFiles::any_file_holds(const std::uint8_t* bytes, std::size_t size) const {
  for (const Name& n : state_.names) {
    if (n.file < 0) continue;
    const File& f = state_.files[n.file];
    for (std::size_t at = 0; at + size <= f.size; ++at)
      if (std::memcmp(f.bytes + at, bytes, size) == 0) return true;
  }
  return false;
}

int ModelFiles::slot_of(const char* name) const {
  for (int i = 0; i < kFiles; ++i)
    if (state_.names[i].file >= 0 && std::strcmp(state_.names[i].text, name) == 0) return i;
  return -1;
}

int ModelFiles::open_read(void* self, const char* name, int* handle) {
  auto& m = *static_cast<ModelFiles*>(self);
  if (m.power_.lost()) return EIO;
  const int slot = m.slot_of(name);
  if (slot < 0) return ENOENT;
  for (int i = 0; i < kHandles; ++i) {
    if (m.state_.handles[i].file >= 0) continue;
    m.state_.handles[i] = {m.state_.names[slot].file, 0};
    *handle = i;
    return 0;
  }
  return EMFILE;
}

long ModelFiles::read(void* self, int handle, std::uint8_t* bytes, std::size_t size) {
  auto& m = *static_cast<ModelFiles*>(self);
  if (m.power_.lost()) return -EIO;
  Handle& h = m.state_.handles[handle];
  const File& f = m.state_.files[h.file];
  // n is the smaller of size and what lies past the offset: a 10-byte file read at offset 8 for 5
  // bytes gives 2, and at offset 10 or beyond gives 0.
  const std::size_t n = h.offset < f.size ? (size < f.size - h.offset ? size : f.size - h.offset) : 0;
  std::memcpy(bytes, f.bytes + h.offset, n);
  h.offset += n;
  return static_cast<long>(n);
}

int ModelFiles::create(void* self, const char* name, int* handle) {
  auto& m = *static_cast<ModelFiles*>(self);
  if (m.power_.lost()) return EIO;
  if (m.slot_of(name) >= 0) return EEXIST;
  // A file that no name, kept or not, and no handle holds.
  int free = -1;
  for (int i = 0; i < kFiles && free < 0; ++i) {
    bool held = false;
    // A file that only the synced directory still names stays reserved, so that reboot() can bring
    // it back with its synced bytes.
    for (int k = 0; k < kFiles; ++k) held = held || m.state_.names[k].file == i || m.state_.synced_names[k].file == i;
    for (const Handle& h : m.state_.handles) held = held || h.file == i;
    if (!held) free = i;
  }
  int slot = -1;
  for (int i = 0; i < kFiles && slot < 0; ++i)
    if (m.state_.names[i].file < 0) slot = i;
  int open_handle = -1;
  for (int i = 0; i < kHandles && open_handle < 0; ++i)
    if (m.state_.handles[i].file < 0) open_handle = i;
  // Every shortage, and a name of 16 or more characters, gives ENOSPC before the step, so a
  // refused create takes no step.
  if (free < 0 || slot < 0 || open_handle < 0 || std::strlen(name) >= sizeof m.state_.names[0].text) return ENOSPC;
  if (!m.step()) return EIO;
  m.state_.files[free].used = true;
  // The synced size is zeroed too: after a sync_directory with no sync of the file, reboot() gives
  // it zero bytes.
  m.state_.files[free].size = m.state_.files[free].synced_size = 0;
  std::strcpy(m.state_.names[slot].text, name);
  m.state_.names[slot].file = free;
  m.state_.handles[open_handle] = {free, 0};
  *handle = open_handle;
  return 0;
}

int ModelFiles::write(void* self, int handle, const std::uint8_t* bytes, std::size_t size) {
  auto& m = *static_cast<ModelFiles*>(self);
  if (m.power_.lost()) return EIO;
  File& f = m.state_.files[m.state_.handles[handle].file];
  if (f.size + size > kFileSize) return EFBIG;
  // The whole write is one step; a cut in it keeps the first `done` bytes, as the cut's style and
  // count decide, and returns EIO.
  const std::uint32_t done = m.power_.step(static_cast<std::uint32_t>(size));
  std::memcpy(f.bytes + f.size, bytes, done);
  f.size += done;
  return done < size ? EIO : 0;
}

int ModelFiles::sync(void* self, int handle) {
  auto& m = *static_cast<ModelFiles*>(self);
  // No lost() check is needed here: step() returns false once the power is lost.
  if (!m.step()) return EIO;
  File& f = m.state_.files[m.state_.handles[handle].file];
  std::memcpy(f.synced, f.bytes, f.size);
  f.synced_size = f.size;
  return 0;
}

void ModelFiles::close(void* self, int handle) { static_cast<ModelFiles*>(self)->state_.handles[handle] = Handle{}; }

int ModelFiles::rename(void* self, const char* from, const char* to) {
  auto& m = *static_cast<ModelFiles*>(self);
  if (m.power_.lost()) return EIO;
  const int source = m.slot_of(from);
  if (source < 0) return ENOENT;
  if (!m.step()) return EIO;
  const int target = m.slot_of(to);
  if (target < 0) {
    std::strcpy(m.state_.names[source].text, to);
    return 0;
  }
  // `to` exists: its slot now points to the source's file and the source slot is emptied; the old
  // target file stays reserved while a synced name or handle holds it.
  m.state_.names[target].file = m.state_.names[source].file;
  m.state_.names[source] = Name{};
  return 0;
}

int ModelFiles::remove(void* self, const char* name) {
  auto& m = *static_cast<ModelFiles*>(self);
  if (m.power_.lost()) return EIO;
  const int slot = m.slot_of(name);
  if (slot < 0) return ENOENT;
  if (!m.step()) return EIO;
  m.state_.names[slot] = Name{};
  return 0;
}

int ModelFiles::sync_directory(void* self) {
  auto& m = *static_cast<ModelFiles*>(self);
  if (!m.step()) return EIO;
  // The whole table, renames and removals included, becomes what reboot() keeps.
  std::memcpy(m.state_.synced_names, m.state_.names, sizeof m.state_.names);
  return 0;
}

}  // namespace test_support
