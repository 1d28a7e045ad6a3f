// Runs inside the test VM against a real MTD driver: the library linked as
// it ships, every call a real system call on /dev/mtd5. Each case prints
// nothing and exits 0 when it holds, or prints why and exits 1.
//
//   flash_test cycle CLEAN_IMAGE           load, change, save twice, check the raw flash
//   flash_test erase-refused CLEAN_IMAGE   the erase fails; the flash keeps its block
//   flash_test write-fails                 the write fails with the driver's error
//   flash_test provisioned-empty           an empty block written by flashcp loads and saves
//   flash_test change-boot-count VALUE     load, set boot_count, save
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nvstore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBlock = 8192;
constexpr std::size_t kEraseLength = 131072;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      std::fprintf(stderr, "line %d: %s does not hold\n", __LINE__, #condition); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

Bytes read_file(const char* path, std::size_t size) {
  Bytes bytes(size);
  const int fd = open(path, O_RDONLY);
  std::size_t done = 0;
  for (ssize_t n; fd >= 0 && done < size && (n = read(fd, bytes.data() + done, size - done)) > 0;) done += n;
  if (fd >= 0) close(fd);
  bytes.resize(done);
  return bytes;
}

Bytes flash(std::size_t size = kBlock) { return read_file("/dev/mtd5", size); }

// The checksum bit by bit, independent of the library's table.
std::uint32_t crc32_bitwise(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

std::size_t slot_size(std::uint8_t type) {
  switch (type) {
    case 1: case 2: case 5: return 4;
    case 6: return 8;
    case 3: case 7: return 128;
    case 4: return 512;
    default: return 0;
  }
}

// Where the record list of a well-formed block ends, and where the value of
// `key` lies.
std::size_t walk(const Bytes& block, const char* key, std::size_t& value_at) {
  std::size_t at = 8;
  while (at < 8184 && block[at] != 0) {
    const std::size_t value = at + 4 + block[at + 1] + block[at + 3];
    if (std::strcmp(reinterpret_cast<const char*>(&block[at + 4]), key) == 0) value_at = value;
    at = value + slot_size(block[at]);
  }
  return at;
}

void put_word(Bytes& block, std::size_t at, std::uint32_t value) { std::memcpy(&block[at], &value, 4); }

// What a save must leave on flash: `expected` closed by its checksum, in this
// machine's byte order, and the rest of the erase range erased.
int check_saved(Bytes expected) {
  put_word(expected, 8188, crc32_bitwise(expected.data(), 8188));
  const Bytes raw = flash(kEraseLength);
  CHECK(raw.size() == kEraseLength);
  CHECK(Bytes(raw.begin(), raw.begin() + kBlock) == expected);
  for (std::size_t i = kBlock; i < kEraseLength; ++i) CHECK(raw[i] == 0xFF);
  return 0;
}

// Runs `call` with standard output going to a file, and returns that output.
template <typename Call>
std::string captured(Call call) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open("/tmp/captured", O_RDWR | O_CREAT | O_TRUNC, 0600);
  dup2(file, STDOUT_FILENO);
  call();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  const Bytes text = read_file("/tmp/captured", 4096);
  return std::string(text.begin(), text.end());
}

int cycle(const char* clean_image) {
  const Bytes clean = read_file(clean_image, kBlock);
  CHECK(clean.size() == kBlock);
  CHECK(flash() == clean);  // provisioned

  CHECK(config_init() == 0);
  char hostname[128];
  std::uint32_t boots = 0;
  CHECK(config_get("hostname", hostname) == 0 && std::strcmp(hostname, "unit-1") == 0);
  CHECK(config_get("boot_count", &boots) == 0 && boots == 7);

  boots = 8;
  CHECK(config_set("boot_count", &boots) == 0);
  CHECK(config_add("serial", 3, "SN-42") == 0);
  CHECK(config_write() == 0);

  Bytes expected = clean;
  std::size_t boots_at = 0;
  const std::size_t end = walk(clean, "boot_count", boots_at);
  CHECK(boots_at != 0);
  put_word(expected, boots_at, 8);
  const std::uint8_t serial[] = {3, 7, 0, 0, 's', 'e', 'r', 'i', 'a', 'l', 0, 'S', 'N', '-', '4', '2', 0};
  std::memcpy(&expected[end], serial, sizeof serial);
  if (check_saved(expected) != 0) return 1;

  // Loaded again, then changed and saved a second time: turning a 0 bit back
  // into a 1 (8 to 9) shows on NAND when the erase was skipped or partial.
  CHECK(config_init() == 0);
  char text[128];
  CHECK(config_get("serial", text) == 0 && std::strcmp(text, "SN-42") == 0);
  boots = 9;
  CHECK(config_set("boot_count", &boots) == 0);
  CHECK(config_set("serial", "XY") == 0);
  CHECK(config_write() == 0);
  put_word(expected, boots_at, 9);
  std::memcpy(&expected[end + 11], "XY", 3);
  return check_saved(expected);
}

int erase_refused(const char* clean_image) {
  const Bytes clean = read_file(clean_image, kBlock);
  CHECK(flash() == clean);
  CHECK(config_init() == 0);
  std::uint32_t boots = 99;
  CHECK(config_set("boot_count", &boots) == 0);
  int result = 0;
  CHECK(captured([&] { result = config_write(); }) == "Erase block fail !\n");
  CHECK(result == -1);
  CHECK(flash() == clean);
  return 0;
}

int write_fails() {
  CHECK(config_init() == 0);
  int result = 0;
  CHECK(captured([&] { result = config_write(); }) == "Write configuration fail [5] !\n");
  CHECK(result == -1);
  return 0;
}

int provisioned_empty() {
  CHECK(flash() == Bytes(kBlock, 0));
  CHECK(config_init() == 0);
  CHECK(config_type("hostname") == -1);
  CHECK(config_add("hostname", 3, "unit-9") == 0);
  CHECK(config_write() == 0);
  CHECK(config_init() == 0);
  char hostname[128];
  CHECK(config_get("hostname", hostname) == 0 && std::strcmp(hostname, "unit-9") == 0);
  return 0;
}

int change_boot_count(const char* value) {
  CHECK(config_init() == 0);
  const std::uint32_t boots = static_cast<std::uint32_t>(std::stoul(value));
  CHECK(config_set("boot_count", &boots) == 0);
  CHECK(config_write() == 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "";
  if (name == "cycle" && argc == 3) return cycle(argv[2]);
  if (name == "erase-refused" && argc == 3) return erase_refused(argv[2]);
  if (name == "write-fails" && argc == 2) return write_fails();
  if (name == "provisioned-empty" && argc == 2) return provisioned_empty();
  if (name == "change-boot-count" && argc == 3) return change_boot_count(argv[2]);
  std::fprintf(stderr, "usage: flash_test CASE [ARGUMENT]\n");
  return 2;
}
