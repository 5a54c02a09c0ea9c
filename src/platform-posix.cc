#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

#ifdef __linux__
#include "memory_cgroup.h"
#endif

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

// The character devices that keep nothing written to them: the same one as
// target and output loses nothing, and a closed standard stream is filled
// with /dev/null.
static bool keeps_nothing_written(const struct stat& status) {
  if (!S_ISCHR(status.st_mode))
    return false;
#ifdef __linux__
  // The memory devices' numbers are fixed: null, zero, full, random and
  // urandom are major 1, minors 3, 5, 7, 8 and 9.
  if (major(status.st_rdev) != 1)
    return false;
  const unsigned minor_number = minor(status.st_rdev);
  return minor_number == 3 || minor_number == 5 || minor_number == 7 ||
         minor_number == 8 || minor_number == 9;
#else
  const char* const memory_devices[] = {"/dev/null", "/dev/zero", "/dev/full",
                                        "/dev/random", "/dev/urandom"};
  for (const char* path : memory_devices) {
    struct stat device;
    if (stat(path, &device) == 0 && S_ISCHR(device.st_mode) &&
        device.st_rdev == status.st_rdev)
      return true;
  }
  return false;
#endif
}

// The same target: a message written to `stream` would land in `target`'s
// data. A device counts by the device it is, so a second node for it is the
// same target; a character device can hold data too (a console's screen
// memory, a serial line's peer), unless it is one that keeps nothing.
static bool same_data(const struct stat& target, int stream) {
  struct stat status;
  if (fstat(stream, &status) != 0)
    return false;
  if (S_ISREG(target.st_mode))
    return S_ISREG(status.st_mode) && status.st_dev == target.st_dev &&
           status.st_ino == target.st_ino;
  if (S_ISBLK(target.st_mode))
    return S_ISBLK(status.st_mode) && status.st_rdev == target.st_rdev;
  if (S_ISCHR(target.st_mode) && !keeps_nothing_written(target))
    return S_ISCHR(status.st_mode) && status.st_rdev == target.st_rdev;
  return false;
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
#ifdef __linux__
  // The kernel grants the allocation and, when the process first touches
  // pages beyond its memory cgroup's limit, kills it or another process of
  // the cgroup: no line at all. The limit is known, so the buffer is
  // refused here instead. What counts against the limit is what no reclaim
  // can free, the process's own memory among it; page cache, most of a
  // cgroup's usage, is reclaimed first and does not count.
  if (!cgroup_room_holds(
          cgroup_memory_room("/proc/self/cgroup", "/proc/self/mountinfo"),
          size))
    return nullptr;
  // Another process may take the room between the look and the touch.
  volunteer_for_oom_kill();
#endif
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0)
    page = 4096;
  void* buffer = nullptr;
  if (posix_memalign(&buffer, static_cast<size_t>(page), size) != 0)
    return nullptr;
  return buffer;
}

void buffer_free(void* buffer) { free(buffer); }

static int open_retrying(const Char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a character device non-blocking and anything else blocking. A
// character device's read can wait for a person or a peer (a terminal, the
// kernel log, a serial line), and a serial port's open for its carrier;
// non-blocking, both answer at once and the read fails as it should. A file
// or block device never gets the flag. The path is looked at before the
// open and what was opened after it: a path that changed kind in between
// is opened again as what it now is.
static int open_by_kind(const Char* path, int flags) {
  struct stat status;
  bool character = stat(path, &status) == 0 && S_ISCHR(status.st_mode);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open_retrying(path, flags | (character ? O_NONBLOCK : 0));
    if (fd < 0)
      return -1;
    if (fstat(fd, &status) != 0) {
      close(fd);
      return -1;
    }
    if (S_ISCHR(status.st_mode) == character)
      return fd;
    close(fd);
    character = !character;
  }
  errno = EAGAIN;
  return -1;
}

bool device_open(const Char* path, bool exclusive, DeviceHandle* device) {
  // A terminal opened without O_NOCTTY by a session leader that has none
  // becomes its controlling terminal, and the leader's exit hangs it up
  // for every other program that uses it.
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
#ifdef __linux__
  // Without O_CREAT, Linux gives O_EXCL one meaning: a block device that is
  // in use, by a mounted filesystem above all, is refused with EBUSY. On
  // other files it has no effect; other systems leave it undefined.
  if (exclusive)
    flags |= O_EXCL;
#else
  (void)exclusive;
#endif
  int fd = open_by_kind(path, flags);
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
