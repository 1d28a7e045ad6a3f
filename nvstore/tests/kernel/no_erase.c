/* Linked with --wrap=ioctl into a build of the flash test whose erase
 * requests succeed without erasing, as a flash chip that ignores them would:
 * the save's read-back must notice. */
#include <stdint.h>
#include <sys/ioctl.h>

struct erase_range {
  uint32_t start;
  uint32_t length;
};

int __real_ioctl(int fd, unsigned long request, void *argument);

int __wrap_ioctl(int fd, unsigned long request, void *argument) {
  if (request == _IOW('M', 2, struct erase_range)) return 0;
  return __real_ioctl(fd, request, argument);
}
