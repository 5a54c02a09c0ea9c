#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Regular files and block devices hold data, and the system may hold
// writes for them; everything else passes bytes through.
static bool holds_data(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
}

void print_message(const Char* format, ...) {
  va_list args;
  va_start(args, format);
  // clang 14's analyzer loses va_start on x86-64's array-typed va_list.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  vprintf(format, args);
  va_end(args);
}

void print_error(const Char* format, ...) {
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  vfprintf(stderr, format, args);
  va_end(args);
}

void flush_messages() { fflush(stdout); }

// The same file or block device: a message written to `stream` would land
// in `target`'s data. A block device counts by the device it is, so a
// second node for it is the same target.
static bool same_data(const struct stat& target, int stream) {
  struct stat status;
  if (!holds_data(target) || fstat(stream, &status) != 0)
    return false;
  if (S_ISBLK(target.st_mode))
    return S_ISBLK(status.st_mode) && status.st_rdev == target.st_rdev;
  return S_ISREG(status.st_mode) && status.st_dev == target.st_dev &&
         status.st_ino == target.st_ino;
}

static StreamsOnTarget streams_on(const struct stat& target) {
  return {same_data(target, STDOUT_FILENO), same_data(target, STDERR_FILENO)};
}

StreamsOnTarget streams_on_path(const Char* path) {
  struct stat target;
  if (stat(path, &target) != 0)
    return {false, false};
  return streams_on(target);
}

StreamsOnTarget streams_on_device(DeviceHandle device) {
  struct stat target;
  if (fstat(device, &target) != 0)
    return {false, false};
  return streams_on(target);
}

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
  ssize_t got;
  do {
    got = pread(device, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

int64_t device_write_at(DeviceHandle device, const void* buffer, uint32_t size,
                        uint32_t offset) {
  ssize_t put;
  do {
    put = pwrite(device, buffer, size, static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  return put;
}

bool device_flush(DeviceHandle device) {
  struct stat status;
  if (fstat(device, &status) != 0)
    return false;
  if (!holds_data(status))
    return true;
  // Every failure counts: EROFS from a filesystem that went read-only
  // under the pass and EINVAL from a device that cannot flush both mean
  // the writes never reached it.
  int result;
  do {
    result = fdatasync(device);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void device_close(DeviceHandle device) { close(device); }

uint64_t clock_ticks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<uint64_t>(now.tv_nsec);
}

uint64_t clock_ticks_per_second() { return 1000000000u; }
