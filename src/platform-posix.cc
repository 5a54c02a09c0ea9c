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

#ifdef __linux__
// Whether `word` is one of the comma-separated items of `list`.
static bool listed(const char* list, size_t length, const char* word) {
  const size_t word_length = strlen(word);
  const char* end = list + length;
  for (const char* item = list; item < end;) {
    const char* comma = static_cast<const char*>(memchr(item, ',', end - item));
    const char* item_end = comma != nullptr ? comma : end;
    if (static_cast<size_t>(item_end - item) == word_length &&
        memcmp(item, word, word_length) == 0)
      return true;
    item = item_end + 1;
  }
  return false;
}

// Replaces `text`'s mount-table escapes (\040 for a space, and so on) by the
// bytes they stand for, in place.
static void unescape_mount_field(char* text) {
  char* out = text;
  for (const char* in = text; *in != 0;) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' &&
        in[2] <= '7' && in[3] >= '0' && in[3] <= '7') {
      *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 +
                                 (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
}

// A cgroup's directory: where the hierarchy is mounted, and the cgroup's
// path below the mount's own root. Empty when it cannot be found.
struct CgroupDirectory {
  char path[4096];
  // The length of the mount point at its start: the top of what is seen.
  size_t mount_length;
};

// Finds the directory of `cgroup` (a path from /proc/self/cgroup) in the
// mount of type `type` ("cgroup2", or "cgroup" with the memory controller).
static bool find_cgroup_directory(const char* mount_table, const char* type,
                                  bool memory_controller, const char* cgroup,
                                  CgroupDirectory* directory) {
  FILE* table = fopen(mount_table, "re");
  if (table == nullptr)
    return false;
  bool found = false;
  char* line = nullptr;
  size_t capacity = 0;
  while (!found && getline(&line, &capacity, table) > 0) {
    // id parent major:minor root mount-point options [optional...] - type
    // source super-options
    char* fields[5];
    char* rest = line;
    int count = 0;
    for (; count < 5; ++count) {
      fields[count] = strsep(&rest, " ");
      if (fields[count] == nullptr || rest == nullptr)
        break;
    }
    if (count < 5 || rest == nullptr)
      continue;
    char* separator = strstr(rest, " - ");
    if (separator == nullptr)
      continue;
    char* tail = separator + 3;
    const char* mount_type = strsep(&tail, " ");
    strsep(&tail, " ");  // the source
    if (mount_type == nullptr || tail == nullptr ||
        strcmp(mount_type, type) != 0)
      continue;
    const size_t options_length = strcspn(tail, "\n");
    if (memory_controller && !listed(tail, options_length, "memory"))
      continue;
    char* root = fields[3];
    char* mount_point = fields[4];
    unescape_mount_field(root);
    unescape_mount_field(mount_point);
    // The mount shows the hierarchy from its root down; a cgroup outside
    // that root is not in it.
    const size_t root_length = strcmp(root, "/") == 0 ? 0 : strlen(root);
    if (strncmp(cgroup, root, root_length) != 0 ||
        (cgroup[root_length] != '/' && cgroup[root_length] != 0))
      continue;
    const int written = snprintf(directory->path, sizeof directory->path,
                                 "%s%s", mount_point, cgroup + root_length);
    found =
        written > 0 && static_cast<size_t>(written) < sizeof directory->path;
    directory->mount_length = strlen(mount_point);
  }
  free(line);
  fclose(table);
  return found;
}

// The first number in the file at `path` after `key` (the whole file when
// `key` is empty); false when there is none, as for "max".
static bool read_number(const char* path, const char* key, uint64_t* number) {
  FILE* file = fopen(path, "re");
  if (file == nullptr)
    return false;
  bool found = false;
  char* line = nullptr;
  size_t capacity = 0;
  const size_t key_length = strlen(key);
  while (!found && getline(&line, &capacity, file) > 0) {
    if (strncmp(line, key, key_length) != 0)
      continue;
    const char* digits = line + key_length;
    while (*digits == ' ')
      ++digits;
    if (*digits < '0' || *digits > '9')
      break;
    char* end;
    errno = 0;
    const unsigned long long value = strtoull(digits, &end, 10);
    found = errno == 0 && (*end == '\n' || *end == 0);
    *number = value;
  }
  free(line);
  fclose(file);
  return found;
}

uint64_t cgroup_memory_limit(const char* cgroup_list, const char* mount_table) {
  uint64_t limit = UINT64_MAX;
  FILE* list = fopen(cgroup_list, "re");
  if (list == nullptr)
    return limit;
  // id:controllers:path. The memory controller is on v1 where a line names
  // it (a hybrid layout keeps it there), else on the unified hierarchy.
  char v1_path[4096] = "";
  char v2_path[4096] = "";
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, list) > 0) {
    line[strcspn(line, "\n")] = 0;
    char* rest = line;
    const char* id = strsep(&rest, ":");
    char* controllers = strsep(&rest, ":");
    if (id == nullptr || controllers == nullptr || rest == nullptr ||
        strlen(rest) >= sizeof v1_path)
      continue;
    if (listed(controllers, strlen(controllers), "memory"))
      snprintf(v1_path, sizeof v1_path, "%s", rest);
    else if (strcmp(id, "0") == 0 && controllers[0] == 0)
      snprintf(v2_path, sizeof v2_path, "%s", rest);
  }
  free(line);
  fclose(list);

  CgroupDirectory directory;
  char file[sizeof directory.path + 32];
  if (v1_path[0] != 0) {
    // v1 sums up the cgroup and those above it in one figure; "unlimited" is
    // the largest page-aligned signed number, near 2^63.
    uint64_t value;
    if (find_cgroup_directory(mount_table, "cgroup", true, v1_path,
                              &directory)) {
      snprintf(file, sizeof file, "%s/memory.stat", directory.path);
      if (read_number(file, "hierarchical_memory_limit ", &value) &&
          value < (UINT64_C(1) << 62))
        limit = value;
    }
    return limit;
  }
  if (v2_path[0] == 0 || !find_cgroup_directory(mount_table, "cgroup2", false,
                                                v2_path, &directory))
    return limit;
  // v2 keeps each cgroup's own limit: the smallest counts, from the
  // process's cgroup up to the top of the mount.
  for (;;) {
    uint64_t value;
    snprintf(file, sizeof file, "%s/memory.max", directory.path);
    if (read_number(file, "", &value) && value < limit)
      limit = value;
    char* slash = strrchr(directory.path, '/');
    if (slash == nullptr ||
        static_cast<size_t>(slash - directory.path) < directory.mount_length)
      break;
    *slash = 0;
  }
  return limit;
}

// The bytes the process holds now: a buffer under a memory limit gets what
// is left of it.
static uint64_t resident_bytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char text[256];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0)
    return 0;
  text[got] = 0;
  // The total size, then the resident pages.
  char* end;
  strtoull(text, &end, 10);
  errno = 0;
  const unsigned long long pages = strtoull(end, &end, 10);
  const long page = sysconf(_SC_PAGESIZE);
  if (errno != 0 || page <= 0)
    return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}
#endif

void* buffer_alloc(size_t size) {
#ifdef __linux__
  // The kernel grants the allocation and kills the process when it first
  // touches pages beyond its memory cgroup's limit: no line at all. The
  // limit is known, so the buffer is refused here instead. The cgroup's
  // usage is not counted against it, since most of it is page cache the
  // kernel reclaims first.
  const uint64_t limit =
      cgroup_memory_limit("/proc/self/cgroup", "/proc/self/mountinfo");
  const uint64_t held = resident_bytes();
  if (limit != UINT64_MAX && (held >= limit || size > limit - held))
    return nullptr;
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
