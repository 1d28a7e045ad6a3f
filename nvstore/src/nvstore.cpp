// The exported C interface: the core over the process's one block, the MTD
// device /dev/mtd5 and standard output.
#include "nvstore.h"

#include <fcntl.h>

#include <cstdio>

#include "block_storage.h"
#include "lock_words.h"
#include "mtd_device.h"
#include "record_dump.h"

namespace {

constexpr char kPartitionPath[] = "/dev/mtd5";

// All zero until the first load, which reads as an empty record list.
nvstore::Block config;
// The load's copy and the save's read-back.
nvstore::Block scratch;

// The library's lines, each with one printf.
void print_line(void*, const nvstore::Message& m) {
  using nvstore::MessageKind;
  const int size = static_cast<int>(m.bytes.size());
  switch (m.kind) {
    case MessageKind::OpenFailed:
      std::printf("Open node [%s] fail [%d] !\n", kPartitionPath, m.error);
      break;
    case MessageKind::ReadFailed:
      std::printf("Read configuration fail [%d], len=%d\n", m.error, static_cast<int>(m.number));
      break;
    case MessageKind::UnlockFailed:
      std::printf("Unlock block fail !\n");
      break;
    case MessageKind::EraseFailed:
      std::printf("Erase block fail !\n");
      break;
    case MessageKind::WriteFailed:
      std::printf("Write configuration fail [%d] !\n", m.error);
      break;
    case MessageKind::VerifyFailed:
      std::printf("Verify configuration fail !\n");
      break;
    case MessageKind::DumpNumber:
      std::printf("%s%x\n", nvstore::dump_label(m.kind), static_cast<unsigned>(m.number));
      break;
    case MessageKind::DumpKey:
    case MessageKind::DumpText:
      std::printf("%s%.*s\n", nvstore::dump_label(m.kind), size, m.bytes.data());
      break;
    default:
      std::printf("%s%d\n", nvstore::dump_label(m.kind), static_cast<int>(m.number));
      break;
  }
}

constexpr nvstore::MessageSink kStandardOutput{&print_line, nullptr};

// The load or the save on the partition, opened to read and change it.
int on_partition(int (*core)(const nvstore::FlashDevice&, nvstore::Block&, nvstore::Block&, nvstore::MessageSink)) {
  nvstore::MtdDevice partition(kPartitionPath);
  if (const int error = partition.open(O_RDWR)) {
    print_line(nullptr, {nvstore::MessageKind::OpenFailed, error, 0, {}});
    return -1;
  }
  return core(partition.device(), config, scratch, kStandardOutput);
}

}  // namespace

extern "C" {

int config_init(void) { return on_partition(&nvstore::load_block); }

int config_write(void) { return on_partition(&nvstore::save_block); }

int config_type(const char* name) { return nvstore::record_type(config, name); }

int config_get(const char* name, void* value) { return nvstore::get_value(config, name, value); }

int config_length(int type) { return nvstore::value_slot_size(type); }

int config_set(const char* name, const void* value) {
  return nvstore::set_value(config, name, value);
}

int config_add(const char* name, int type, const void* value) {
  return nvstore::add_record(config, name, type, value);
}

int config_remove(const char* name) { return nvstore::remove_record(config, name); }

int config_get_swlock(uint32_t* words, int32_t* length) {
  return nvstore::get_lock_words(config, words, length);
}

int config_set_swlock(const uint32_t* words, int32_t length) {
  return nvstore::set_lock_words(config, words, length);
}

void config_dumpall(void) { nvstore::dump_records(config, kStandardOutput); }

}  // extern "C"
