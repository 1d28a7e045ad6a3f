// A flash partition as the load and the save see it: offsets from its start,
// and operations that say what went wrong as an errno. The MTD character
// device and an image file implement it, and the tests plug in a simulated
// flash. A struct of functions, not a class with virtual ones, so that no
// C++ runtime is needed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvstore {

struct FlashGeometry {
  std::uint32_t size;        // of the partition, in bytes
  std::uint32_t erase_size;  // of one erase block
};

struct FlashDevice {
  // The bytes read from `offset`: all `size` of them, fewer where the
  // partition ends, or a negative errno.
  long (*read)(void* context, std::uint32_t offset, std::uint8_t* bytes, std::size_t size);
  // The rest return 0 or an errno.
  int (*write)(void* context, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size);
  int (*erase)(void* context, std::uint32_t offset, std::uint32_t length);
  int (*unlock)(void* context, std::uint32_t offset, std::uint32_t length);
  int (*geometry)(void* context, FlashGeometry* geometry);
  // Lets go of the device until it is used again: what was written has
  // reached the flash, and a read after it reads the flash itself.
  void (*release)(void* context);
  void* context;
};

}  // namespace nvstore
