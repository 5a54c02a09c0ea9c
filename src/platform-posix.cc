#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

void prepare_process() {
  // open() hands out the lowest free descriptor. With stdout closed the
  // device would become descriptor 1 and the start line would be written
  // into it, so every closed standard descriptor is filled first.
  // Filled in order, each open takes the lowest free one: the one at hand.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int null_fd;
    do {
      null_fd = open("/dev/null", O_RDWR);
    } while (null_fd < 0 && errno == EINTR);
    if (null_fd < 0)
      break;  // device_open still keeps the device off 0 to 2
  }
  // The kernel raises SIGXFSZ for any write past RLIMIT_FSIZE, overwrites
  // inside the file included. Ignored, the write fails with EFBIG and the
  // pass reports it as the write error it is.
  signal(SIGXFSZ, SIG_IGN);
}

void print_message(const Char* format, ...) {
  va_list args;
  va_start(args, format);
  // clang 14's analyzer loses va_start on x86-64's array-typed va_list.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  vprintf(format, args);
  va_end(args);
}

void flush_messages() { fflush(stdout); }

void* buffer_alloc(size_t size) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0)
    page = 4096;
  void* buffer = nullptr;
  if (posix_memalign(&buffer, static_cast<size_t>(page), size) != 0)
    return nullptr;
  return buffer;
}

void buffer_free(void* buffer) { free(buffer); }

bool device_open(const Char* path, bool exclusive, DeviceHandle* device) {
  int flags = O_RDWR | O_CLOEXEC;
#ifdef __linux__
  // Without O_CREAT, Linux gives O_EXCL one meaning: a block device that is
  // in use, by a mounted filesystem above all, is refused with EBUSY. On
  // other files it has no effect; other systems leave it undefined.
  if (exclusive)
    flags |= O_EXCL;
#else
  (void)exclusive;
#endif
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  // If a standard descriptor could not be filled, move the device above
  // them, so that nothing written to stdout or stderr can reach it.
  if (fd >= 0 && fd <= 2) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = high;
  }
  *device = fd;
  return fd >= 0;
}

int64_t device_read_at(DeviceHandle device, void* buffer, uint32_t size,
                       uint32_t offset) {
  char* bytes = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t got = pread(device, bytes + done, size - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (got == 0)
      break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

bool device_write_at(DeviceHandle device, const void* buffer, uint32_t size,
                     uint32_t offset) {
  const char* bytes = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t put = pwrite(device, bytes + done, size - done,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A device that accepts nothing would otherwise be asked forever.
    if (put == 0)
      return false;
    done += static_cast<uint32_t>(put);
  }
  return true;
}

bool device_flush(DeviceHandle device) {
  int result;
  do {
    result = fdatasync(device);
  } while (result != 0 && errno == EINTR);
  // EINVAL and EROFS: a file that does not support synchronisation.
  return result == 0 || errno == EINVAL || errno == EROFS;
}

void device_close(DeviceHandle device) { close(device); }

uint64_t clock_ticks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<uint64_t>(now.tv_nsec);
}

uint64_t clock_ticks_per_second() { return 1000000000u; }
