// The partition as the MTD character device: unlocked, erased and measured
// by the driver's requests.
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "nvstore/devices/partition_device.h"

namespace nvstore {
namespace {

// The build stops if the header's request numbers differ from these.
static_assert(MEMUNLOCK == 0x40084D06 && MEMERASE == 0x40084D02);

// Unlock and erase both pass the same start-and-length struct to the driver. The result is EBADF
// when the partition is not open, else 0 or the errno of the failed ioctl.
int erase_request(int fd, unsigned long request, std::uint32_t start, std::uint32_t length) {
  if (fd < 0) return EBADF;
  erase_info_user range{};
  range.start = start;
  range.length = length;
  return ioctl(fd, request, &range) == 0 ? 0 : errno;
}

}  // namespace

int PartitionDevice::mtd_erase(void* self, std::uint32_t offset, std::uint32_t length) {
  return erase_request(static_cast<PartitionDevice*>(self)->fd_, MEMERASE, offset, length);
}

int PartitionDevice::mtd_unlock(void* self, std::uint32_t offset, std::uint32_t length) {
  return erase_request(static_cast<PartitionDevice*>(self)->fd_, MEMUNLOCK, offset, length);
}

int PartitionDevice::mtd_geometry(void* self, FlashGeometry* geometry) {
  const int fd = static_cast<PartitionDevice*>(self)->fd_;
  mtd_info_user info{};
  if (fd < 0) return EBADF;
  // `geometry` is written only on success, with the size and erase size the driver reports.
  if (ioctl(fd, MEMGETINFO, &info) != 0) return errno;
  *geometry = {info.size, info.erasesize};
  return 0;
}

}  // namespace nvstore
