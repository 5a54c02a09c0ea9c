#include <dirent.h>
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
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>

#include <iterator>
#endif

#include "platform.h"

#ifdef __linux__
#include "memory_cgroup.h"
#include "target_guards.h"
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
  // can free, the process's own memory and the kernel's (pipe buffers, say)
  // among it; page cache, most of a cgroup's usage, is reclaimed first and
  // does not count.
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

// Opens a character device or a regular file non-blocking and anything
// else blocking. A character device's read can wait for a person or a peer
// (a terminal, the kernel log, a serial line), and a serial port's open for
// its carrier; non-blocking, both answer at once and the read fails as it
// should. A regular file's open waits out another program's lease (a file
// server's) for as long as the system lets the holder keep it; non-blocking,
// it fails at once, and the flag is cleared again for the pass. A block
// device never gets the flag: it changes how removable media open.
static bool opened_nonblocking(const struct stat& status) {
  return S_ISCHR(status.st_mode) || S_ISREG(status.st_mode);
}

// The descriptor of what open_by_kind opened, as the pass uses it: a
// regular file's blocking again. Closed and -1 where that fails.
static int as_opened(int fd, const struct stat& status) {
  if (!S_ISREG(status.st_mode))
    return fd;
  const int status_flags = fcntl(fd, F_GETFL);
  if (status_flags != -1 && fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == 0)
    return fd;
  close(fd);
  return -1;
}

#ifdef __linux__
// What a path names, taken as an O_PATH descriptor, which reaches no driver,
// with what it holds in *judged: a device's open has effects of its own, so
// what a path names is judged before anything opens it. -1 where the path
// cannot be taken. `flags`: O_NOFOLLOW, or 0.
static int pin(const Char* path, int flags, struct stat* judged) {
  const int pinned = open_retrying(path, O_PATH | O_CLOEXEC | flags);
  if (pinned >= 0 && fstat(pinned, judged) != 0) {
    close(pinned);
    return -1;
  }
  return pinned;
}

// Opens the very file pinned, through the descriptor's link in /proc,
// whatever the path names by then, and closes the pin. Without /proc it goes
// by the path: a path that came to name another file in between is closed
// again and gives -1 with *changed set.
static int open_pinned(int pinned, const Char* path, const struct stat& judged,
                       int flags, bool* changed) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", pinned);
  int fd = open_retrying(link, flags);
  *changed = false;
  if (fd < 0 && errno == ENOENT) {
    fd = open_retrying(path, flags);
    struct stat status;
    *changed =
        fd >= 0 && (fstat(fd, &status) != 0 || status.st_dev != judged.st_dev ||
                    status.st_ino != judged.st_ino);
  }
  const int error = errno;
  close(pinned);
  if (*changed) {
    close(fd);
    fd = -1;
  }
  errno = error;
  return fd;
}

// A device whose open or write changes the machine is refused before it is
// opened: the path is pinned and what it holds judged, then that very file
// is opened.
static int open_by_kind(const Char* path, int flags) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat judged;
    const int pinned = pin(path, 0, &judged);
    if (pinned < 0)
      return -1;
    if (changes_machine(judged, "/sys")) {
      close(pinned);
      errno = EPERM;
      return -1;
    }
    bool changed;
    const int fd = open_pinned(
        pinned, path, judged,
        flags | (opened_nonblocking(judged) ? O_NONBLOCK : 0), &changed);
    if (!changed)
      return fd < 0 ? fd : as_opened(fd, judged);
  }
  errno = EAGAIN;
  return -1;
}
#else
// The path is looked at before the open and what was opened after it: a
// path that changed kind in between is opened again as what it now is.
static int open_by_kind(const Char* path, int flags) {
  struct stat status;
  bool nonblocking = stat(path, &status) == 0 && opened_nonblocking(status);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open_retrying(path, flags | (nonblocking ? O_NONBLOCK : 0));
    if (fd < 0)
      return -1;
    if (fstat(fd, &status) != 0) {
      close(fd);
      return -1;
    }
    if (opened_nonblocking(status) == nonblocking)
      return as_opened(fd, status);
    close(fd);
    nonblocking = !nonblocking;
  }
  errno = EAGAIN;
  return -1;
}
#endif

// Whether the file at `path`, or open at `fd` when `path` is null, lives on
// one of the kernel's interface filesystems. statfs follows every link,
// /proc/self/fd/N's too, so a file counts by where it is, not by the name
// it was given. A device node counts by the filesystem it lives on, like
// any file: the kernel's interface filesystems make none, and /dev's are on
// devtmpfs. Where the filesystem cannot be told, nothing is refused: the
// open or the transfer then fails as it would.
static bool on_kernel_interface(const Char* path, int fd) {
#ifdef __linux__
  struct statfs filesystem;
  int result;
  do {
    result =
        path != nullptr ? statfs(path, &filesystem) : fstatfs(fd, &filesystem);
  } while (result != 0 && errno == EINTR);
  return result == 0 && kernel_interface(filesystem);
#else
  (void)path;
  (void)fd;
  return false;
#endif
}

// The kernel's own files are refused as devices that cannot be opened:
// judged by the path before the open, so that not even the open reaches
// them, and by the descriptor after it, before the first read, in case the
// path came to name another file in between.
static int open_unless_kernel_file(const Char* path, int flags) {
  if (on_kernel_interface(path, -1)) {
    errno = EPERM;
    return -1;
  }
  const int fd = open_by_kind(path, flags);
  if (fd >= 0 && on_kernel_interface(nullptr, fd)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

#ifdef __linux__
// The regular file a path named when it was looked at, and whether another
// program held it open for writing then.
struct WriterCheck {
  bool regular;
  dev_t device;
  ino_t inode;
  bool written;
  // A read lease answered: at the look, no descriptor but readers' held
  // the file, a loop device's included, whatever its backing's name.
  bool lease_answered;
  // The file of the same name in the overlay's upper directory, for a file
  // on overlayfs: another program writing it writes the file the pass
  // rewrites, unseen by the overlay's own inode.
  bool has_upper;
  dev_t upper_device;
  ino_t upper_inode;
  // The upper file was not there: the pass's own open copies the file up
  // and makes it, or the upper directory's name no longer leads to it (the
  // directory was moved). Looked for again once the pass has the file open.
  bool upper_unseen;
  char upper_path[4096];
};

enum class LeaseAnswer { NO_WRITER, WRITER, UNKNOWN };

// The kernel refuses a read lease with EAGAIN while any descriptor has the
// file open for writing, a read-write loop device's among them, or maps it
// shared and writable. Taken on our own read-only descriptor it breaks no
// other lease, and it is released at once: a writer that opens meanwhile
// waits only for that release, and its open shows as the lease breaking.
// The kernel signals that break with SIGIO, whose default would end the
// process, so the signal is ignored for that moment. Any other refusal
// (EACCES for another user's file without CAP_LEASE, EINVAL where leases
// are disabled or the filesystem has none) says nothing.
static LeaseAnswer writers_by_lease(int fd) {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous;
  sigaction(SIGIO, &ignore, &previous);
  LeaseAnswer answer = LeaseAnswer::UNKNOWN;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    answer = fcntl(fd, F_GETLEASE) == F_RDLCK ? LeaseAnswer::NO_WRITER
                                              : LeaseAnswer::WRITER;
    fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    answer = LeaseAnswer::WRITER;
  }
  sigaction(SIGIO, &previous, nullptr);
  return answer;
}

// Whether something other than the lease can tell holds the file open for
// writing: a loop device over it, known by device and inode, and any
// process whose descriptors and mappings this one may see. A loop device
// whose backing cannot be known might be it, and counts where no lease
// answered for the file (`unknown_counts`).
static bool written_elsewhere(dev_t device, ino_t inode, bool unknown_counts) {
  return writable_loop_over(SYSTEM_VIEWS, device, inode, nullptr, 0, 0,
                            unknown_counts) ||
         process_writes(SYSTEM_VIEWS, device, inode, nullptr, 0);
}

const int LAYERS_FOLLOWED = 8;

// Looks, before the pass opens it, at whether another program holds the
// regular file at `path` open for writing, and for a file on overlayfs the
// upper file below it too. Only a regular file is opened for it, read-only
// and closed again before the pass's own open: opening a FIFO or a device
// has effects of its own.
static WriterCheck check_for_writers(const Char* path, int depth) {
  WriterCheck check;
  memset(&check, 0, sizeof check);
  struct stat status;
  // The upper file below an overlay is named by its path alone: a link
  // there is no file of the overlay's.
  const int pinned = pin(path, depth > 0 ? O_NOFOLLOW : 0, &status);
  if (pinned < 0)
    return check;
  if (!S_ISREG(status.st_mode)) {
    close(pinned);
    return check;
  }
  // Non-blocking, so that a write lease another program holds (a file
  // server's) is not waited for: that program has the file to itself. A
  // path that came to name another file is looked at as no regular file,
  // which the pass's own open then finds.
  bool changed;
  const int fd =
      open_pinned(pinned, path, status,
                  O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, &changed);
  if (changed)
    return check;
  LeaseAnswer answer = LeaseAnswer::UNKNOWN;
  char upper[4096];
  bool overlay = false;
  if (fd >= 0) {
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular) {
      answer = writers_by_lease(fd);
      struct statfs filesystem;
      overlay =
          fstatfs(fd, &filesystem) == 0 &&
          static_cast<uint32_t>(filesystem.f_type) == OVERLAYFS_SUPER_MAGIC;
      // An overlay whose upper file cannot be named cannot be cleared.
      if (overlay &&
          !overlay_upper_path(SYSTEM_VIEWS, fd, upper, sizeof upper)) {
        answer = LeaseAnswer::WRITER;
        overlay = false;
      }
    }
    close(fd);
    if (!regular)
      return check;
  } else if (errno == EWOULDBLOCK) {
    answer = LeaseAnswer::WRITER;
  }
  check.regular = true;
  check.device = status.st_dev;
  check.inode = status.st_ino;
  check.lease_answered = answer != LeaseAnswer::UNKNOWN;
  check.written = answer == LeaseAnswer::WRITER ||
                  (answer == LeaseAnswer::UNKNOWN &&
                   written_elsewhere(status.st_dev, status.st_ino, true));
  if (!check.written && overlay) {
    // Not copied up yet, the upper file is made by the pass's own open and
    // no one else holds it.
    struct stat upper_status;
    if (lstat(upper, &upper_status) == 0) {
      const WriterCheck below = depth < LAYERS_FOLLOWED
                                    ? check_for_writers(upper, depth + 1)
                                    : WriterCheck{};
      check.written = !below.regular || below.written;
      check.has_upper = true;
      check.upper_device = below.device;
      check.upper_inode = below.inode;
    } else if (errno == ENOENT) {
      check.upper_unseen = true;
      snprintf(check.upper_path, sizeof check.upper_path, "%s", upper);
    } else {
      check.written = true;
    }
  }
  return check;
}

// The upper file below an overlay's file that the pass has open, and so
// copied up: it must be there by now, and only the overlay may write it.
static bool upper_written(const WriterCheck& check) {
  if (check.has_upper)
    return process_writes(SYSTEM_VIEWS, check.upper_device, check.upper_inode,
                          nullptr, 0);
  if (!check.upper_unseen)
    return false;
  struct stat upper;
  return lstat(check.upper_path, &upper) != 0 || !S_ISREG(upper.st_mode) ||
         process_writes(SYSTEM_VIEWS, upper.st_dev, upper.st_ino, nullptr, 0);
}

// Whether a block device claimed by nothing the pass can see (a loop
// device's backing device) is held: mounted, or a member of a mapped or
// RAID device. Such holders ask for sole use, so an exclusive open of the
// device's own node fails while they have it.
static bool block_device_held(dev_t device) {
  char name[4096];
  if (!block_device_node(SYSTEM_VIEWS, device, name, sizeof name))
    return true;
  const int fd = open_retrying(name, O_RDONLY | O_EXCL | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return true;
  struct stat status;
  const bool same = fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) &&
                    status.st_rdev == device;
  close(fd);
  return !same;
}

// Whether another path writes the bytes of the block device `device`,
// which the pass has open for its sole use: a loop device over it or over
// a partition or disk it shares bytes with (but `except`, the loop device
// above it that led here), a process writing any of those, and, for a
// loop device or a partition of one, whatever else writes its backing file
// or device.
static bool block_device_written(dev_t device, dev_t except, int depth) {
  dev_t family[256];
  const size_t count =
      block_family(SYSTEM_VIEWS, device, family, std::size(family));
  if (writable_loop_over(SYSTEM_VIEWS, 0, 0, family, count, except, true) ||
      process_writes(SYSTEM_VIEWS, 0, 0, family, count))
    return true;
  // A partition's bytes are its disk's: the loop device is the disk.
  LoopBacking backing;
  dev_t loop = 0;
  for (size_t i = 0; i < count && loop == 0; ++i) {
    if (loop_backing_of(SYSTEM_VIEWS, family[i], &backing))
      loop = family[i];
  }
  if (loop == 0)
    return false;
  if (!backing.known || depth >= LAYERS_FOLLOWED)
    return true;
  if (backing.block_device != 0)
    return block_device_held(backing.block_device) ||
           block_device_written(backing.block_device, loop, depth + 1);
  // The loop's own descriptor of the file is its own hold, not another
  // writer; other loops over it and processes are.
  return writable_loop_over(SYSTEM_VIEWS, backing.file_device,
                            backing.file_inode, nullptr, 0, loop, true) ||
         process_writes(SYSTEM_VIEWS, backing.file_device, backing.file_inode,
                        nullptr, 0);
}

// The write lease that keeps the file the pass's own for the pass: any
// other open, for writing or for reading, waits for its release, and the
// kernel tells the pass of it with SIGIO. The pass then stops before its
// next write (device_write_at fails), so nothing the opener writes once it
// is let in is overwritten with bytes read before.
static volatile sig_atomic_t lease_broken = 0;
static int leased_device = -1;
static struct sigaction before_lease;
static sigset_t mask_before_lease;

static void note_lease_break(int) { lease_broken = 1; }

// The signal mask is inherited across exec: a SIGIO blocked by whoever
// started the tool would never tell of the break, and the opener would be
// let in by the forced break while the pass still writes.
static bool hold_write_lease(int fd) {
  struct sigaction notice;
  memset(&notice, 0, sizeof notice);
  notice.sa_handler = note_lease_break;
  sigemptyset(&notice.sa_mask);
  notice.sa_flags = SA_RESTART;
  lease_broken = 0;
  sigaction(SIGIO, &notice, &before_lease);
  sigset_t notices;
  sigemptyset(&notices);
  sigaddset(&notices, SIGIO);
  sigprocmask(SIG_UNBLOCK, &notices, &mask_before_lease);
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    leased_device = fd;
    return true;
  }
  sigaction(SIGIO, &before_lease, nullptr);
  sigprocmask(SIG_SETMASK, &mask_before_lease, nullptr);
  return false;
}

static void release_write_lease(int fd) {
  if (fd != leased_device)
    return;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  sigaction(SIGIO, &before_lease, nullptr);
  sigprocmask(SIG_SETMASK, &mask_before_lease, nullptr);
  leased_device = -1;
}

// open_by_kind for a pass that writes back. A target that another path
// writes is refused with EBUSY, as O_EXCL refuses a mounted block device:
// the pass would write back blocks that the other writer has changed since
// the pass read them. A regular file is looked at before the open, by a
// read lease on a descriptor of its own, and once open is held under a
// write lease for the pass where the kernel grants one; where it does not
// (another program has it open for reading, a filesystem without leases,
// another user's file), loop devices and processes are looked at again
// after the open. The file checked must be the file opened; a path that
// names another one by then is checked again. A block device is looked at
// once it is open for the pass's sole use.
static int open_unless_written(const Char* path, int flags) {
  // Before the check's own open: not even that reaches a kernel file.
  if (on_kernel_interface(path, -1)) {
    errno = EPERM;
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const WriterCheck check = check_for_writers(path, 0);
    if (check.written) {
      errno = EBUSY;
      return -1;
    }
    const int fd = open_unless_kernel_file(path, flags);
    if (fd < 0)
      return -1;
    struct stat status;
    if (fstat(fd, &status) != 0) {
      close(fd);
      return -1;
    }
    if (!(S_ISREG(status.st_mode)
              ? check.regular && status.st_dev == check.device &&
                    status.st_ino == check.inode
              : !check.regular)) {
      close(fd);
      continue;
    }
    bool written = false;
    if (S_ISREG(status.st_mode)) {
      written = !hold_write_lease(fd) &&
                written_elsewhere(status.st_dev, status.st_ino,
                                  !check.lease_answered);
      // The upper file is the overlay's to hold now; others writing it are
      // what its lease cannot show.
      written = written || upper_written(check);
    } else if (S_ISBLK(status.st_mode)) {
      written = block_device_written(status.st_rdev, 0, 0);
    }
    if (!written)
      return fd;
    release_write_lease(fd);
    close(fd);
    errno = EBUSY;
    return -1;
  }
  errno = EAGAIN;
  return -1;
}
#endif

bool device_open(const Char* path, bool exclusive, DeviceHandle* device) {
  // A terminal opened without O_NOCTTY by a session leader that has none
  // becomes its controlling terminal, and the leader's exit hangs it up
  // for every other program that uses it.
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
#ifdef __linux__
  // Before any open, the checks' own among them; open_by_kind judges the
  // file it opens once more.
  struct stat status;
  if (stat(path, &status) == 0 && changes_machine(status, "/sys")) {
    errno = EPERM;
    *device = -1;
    return false;
  }
  // Without O_CREAT, Linux gives O_EXCL one meaning: a block device that is
  // in use, by a mounted filesystem above all, is refused with EBUSY. On
  // other files it has no effect; other systems leave it undefined.
  if (exclusive)
    flags |= O_EXCL;
  int fd = exclusive ? open_unless_written(path, flags)
                     : open_unless_kernel_file(path, flags);
#else
  (void)exclusive;
  int fd = open_unless_kernel_file(path, flags);
#endif
  // If a standard descriptor could not be filled, move the device above
  // them, so that nothing written to stdout or stderr can reach it.
  if (fd >= 0 && fd <= 2) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
#ifdef __linux__
    // The lease belongs to the open file, which the copy shares; its break
    // is looked for on the descriptor the pass writes through.
    if (high < 0)
      release_write_lease(fd);
    else if (leased_device == fd)
      leased_device = high;
#endif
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
#ifdef __linux__
  // Another program is waiting to open the file: it is no longer the
  // pass's alone, so nothing more is written.
  if (device == leased_device && lease_broken) {
    errno = EBUSY;
    return -1;
  }
#endif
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

void device_close(DeviceHandle device) {
#ifdef __linux__
  release_write_lease(device);
#endif
  close(device);
}

char* file_in_current_directory(const char* name) {
  struct stat status;
  if (stat(name, &status) != 0)
    return nullptr;
  while (name[0] == '.' && name[1] == '/') {
    name += 2;
    while (*name == '/')
      ++name;
  }
  // glibc and musl size the buffer themselves.
  char* directory = getcwd(nullptr, 0);
  if (directory == nullptr)
    return nullptr;
  const size_t directory_length = strlen(directory);
  const bool slash =
      directory_length == 0 || directory[directory_length - 1] != '/';
  const size_t size = directory_length + (slash ? 1 : 0) + strlen(name) + 1;
  char* path = static_cast<char*>(malloc(size));
  if (path != nullptr)
    snprintf(path, size, "%s%s%s", directory, slash ? "/" : "", name);
  free(directory);
  return path;
}

uint64_t clock_ticks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<uint64_t>(now.tv_nsec);
}

uint64_t clock_ticks_per_second() { return 1000000000u; }
