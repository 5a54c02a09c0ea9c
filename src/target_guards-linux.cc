#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "memory_cgroup.h"
#include "target_guards.h"

// The kernel's own interface filesystems. Their files are the kernel's
// state and controls, not stored bytes: a read can wait for the next event
// (/proc/kmsg), and writing back what was read resets a counter, sets a
// limit or a host name, and is reported as done. <linux/magic.h> lacks
// these four; each is the number the filesystem sets in the kernel's source.
const uint32_t CONFIGFS_MAGIC_NUMBER = 0x62656570;    // fs/configfs/mount.c
const uint32_t FUSECTL_MAGIC_NUMBER = 0x65735543;     // fs/fuse/control.c
const uint32_t NFSD_MAGIC_NUMBER = 0x6e667364;        // fs/nfsd/nfsctl.c
const uint32_t RPC_PIPEFS_MAGIC_NUMBER = 0x67596969;  // net/sunrpc/rpc_pipe.c
// A message queue's file reads as its state and takes a write as a request
// for notification (ipc/mqueue.c).
const uint32_t MQUEUE_MAGIC_NUMBER = 0x19800202;

const uint32_t KERNEL_INTERFACE_FILESYSTEMS[] = {
    PROC_SUPER_MAGIC,     SYSFS_MAGIC,           CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,  DEBUGFS_MAGIC,         TRACEFS_MAGIC,
    SECURITYFS_MAGIC,     CONFIGFS_MAGIC_NUMBER, EFIVARFS_MAGIC,
    BPF_FS_MAGIC,         PSTOREFS_MAGIC,        SELINUX_MAGIC,
    BINFMTFS_MAGIC,       FUSECTL_MAGIC_NUMBER,  SMACK_MAGIC,
    RDTGROUP_SUPER_MAGIC, NFSD_MAGIC_NUMBER,     RPC_PIPEFS_MAGIC_NUMBER,
    MQUEUE_MAGIC_NUMBER};

// f_type is a signed word of the platform's width; the numbers are 32 bits,
// some with the top bit set.
bool kernel_interface(const struct statfs& filesystem) {
  const uint32_t type = static_cast<uint32_t>(filesystem.f_type);
  const uint32_t* const end = std::end(KERNEL_INTERFACE_FILESYSTEMS);
  return std::find(std::begin(KERNEL_INTERFACE_FILESYSTEMS), end, type) != end;
}

// The character devices of fixed numbers (the kernel's devices.txt).
struct DeviceNumber {
  unsigned major_number;
  // Every minor of the major when negative.
  int minor_number;
};

const DeviceNumber MACHINE_DEVICES[] = {
    {1, 1},     // mem: physical memory
    {1, 2},     // kmem: the kernel's virtual memory
    {1, 4},     // port: I/O ports
    {10, 130},  // watchdog: the first watchdog's misc device
    {202, -1},  // cpu/N/msr: model-specific registers
    {203, -1},  // cpu/N/cpuid
};

// The devices numbered at boot, by the name the kernel gives them.
// watchdogN is each watchdog's own device; the rest are the power-QoS
// devices, of which kernels from 5.7 keep cpu_dma_latency alone.
const char* const MACHINE_DEVICE_NAMES[] = {
    "watchdog", "cpu_dma_latency", "network_latency", "network_throughput",
    "memory_bandwidth"};

static bool machine_device_name(const char* name) {
  const char* slash = strrchr(name, '/');
  if (slash != nullptr)
    name = slash + 1;
  if (std::any_of(
          std::begin(MACHINE_DEVICE_NAMES), std::end(MACHINE_DEVICE_NAMES),
          [name](const char* known) { return strcmp(name, known) == 0; }))
    return true;
  const char* digits = name + strlen("watchdog");
  if (strncmp(name, "watchdog", strlen("watchdog")) != 0 || *digits == 0)
    return false;
  return strspn(digits, "0123456789") == strlen(digits);
}

static int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The device's name as the kernel gave it: its uevent's DEVNAME, else the
// last part of where its link under dev/char leads. Empty when sysfs does
// not say.
const size_t DEVICE_NAME_SIZE = 4096;

static void device_name(const char* sysfs_root, dev_t device,
                        char (&name)[DEVICE_NAME_SIZE]) {
  name[0] = 0;
  char link[4096];
  const int link_length = snprintf(link, sizeof link, "%s/dev/char/%u:%u",
                                   sysfs_root, major(device), minor(device));
  if (link_length <= 0 || static_cast<size_t>(link_length) >= sizeof link)
    return;
  char uevent[sizeof link + 8];
  snprintf(uevent, sizeof uevent, "%s/uevent", link);
  const int fd = open_retrying(uevent, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[4096];
    ssize_t got;
    do {
      got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got > 0) {
      text[got] = 0;
      const char* line = text;
      while (line != nullptr && strncmp(line, "DEVNAME=", 8) != 0) {
        line = strchr(line, '\n');
        if (line != nullptr)
          ++line;
      }
      if (line != nullptr) {
        line += 8;
        snprintf(name, sizeof name, "%.*s",
                 static_cast<int>(strcspn(line, "\n")), line);
        return;
      }
    }
  }
  const ssize_t length = readlink(link, name, sizeof name - 1);
  name[length > 0 ? length : 0] = 0;
}

bool changes_machine(const struct stat& status, const char* sysfs_root) {
  if (!S_ISCHR(status.st_mode))
    return false;
  const unsigned major_number = major(status.st_rdev);
  const unsigned minor_number = minor(status.st_rdev);
  const auto numbered = [&](const DeviceNumber& known) {
    return known.major_number == major_number &&
           (known.minor_number < 0 ||
            static_cast<unsigned>(known.minor_number) == minor_number);
  };
  if (std::any_of(std::begin(MACHINE_DEVICES), std::end(MACHINE_DEVICES),
                  numbered))
    return true;
  char name[DEVICE_NAME_SIZE];
  device_name(sysfs_root, status.st_rdev, name);
  return name[0] != 0 && machine_device_name(name);
}

const KernelViews SYSTEM_VIEWS = {"/sys", "/proc", "/dev"};

static int open_at_retrying(int directory, const char* path, int flags) {
  int fd;
  do {
    fd = openat(directory, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A small file whole (a sysfs attribute, a proc line), terminated. False
// when it cannot be read or does not fit.
static bool read_whole(int directory, const char* path, char* text,
                       size_t size) {
  const int fd = open_at_retrying(directory, path, O_RDONLY | O_NOCTTY);
  if (fd < 0)
    return false;
  size_t length = 0;
  bool ok = true;
  while (length < size - 1) {
    const ssize_t got = read(fd, text + length, size - 1 - length);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      ok = false;
    if (got <= 0)
      break;
    length += static_cast<size_t>(got);
  }
  if (length == size - 1)
    ok = false;  // longer than the room: never judge a cut name
  close(fd);
  text[length] = 0;
  return ok;
}

// Reads "M:m" (in `base`) from `text`, as sysfs and proc write a device's
// number; `end` gets what follows.
static bool parse_device_number(const char* text, int base, dev_t* device,
                                const char** end) {
  char* after;
  errno = 0;
  const unsigned long major_number = strtoul(text, &after, base);
  if (after == text || *after != ':' || errno != 0 || major_number > 0xfffff)
    return false;
  const char* minor_text = after + 1;
  const unsigned long minor_number = strtoul(minor_text, &after, base);
  if (after == minor_text || errno != 0 || minor_number > 0xfffff)
    return false;
  *device = makedev(static_cast<unsigned>(major_number),
                    static_cast<unsigned>(minor_number));
  *end = after;
  return true;
}

// sysfs' "M:m\n" of a device.
static bool read_device_number(int directory, const char* path, dev_t* device) {
  char text[64];
  const char* end;
  return read_whole(directory, path, text, sizeof text) &&
         parse_device_number(text, 10, device, &end) &&
         (*end == '\n' || *end == 0);
}

// The kernel hands lo_device and lo_rdevice in its own 32-bit encoding:
// the minor's low byte, twelve bits of major, then the minor's rest.
static dev_t from_kernel_encoding(uint64_t encoded) {
  const unsigned major_number = static_cast<unsigned>((encoded >> 8) & 0xfff);
  const unsigned minor_number =
      static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
  return makedev(major_number, minor_number);
}

// Asks the loop device itself. Its node must be the device sysfs names,
// not whatever a name under /dev has come to be.
enum class DeviceAnswer { ASKED, DETACHED, CANNOT_ASK };

static DeviceAnswer backing_from_device(const KernelViews& views,
                                        const char* name, dev_t device,
                                        LoopBacking* backing) {
  char node[4096];
  if (snprintf(node, sizeof node, "%s/%s", views.dev, name) >=
      static_cast<int>(sizeof node))
    return DeviceAnswer::CANNOT_ASK;
  const int fd =
      open_at_retrying(AT_FDCWD, node, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return DeviceAnswer::CANNOT_ASK;
  struct stat status;
  struct loop_info64 info;
  memset(&info, 0, sizeof info);
  DeviceAnswer answer = DeviceAnswer::CANNOT_ASK;
  if (fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) &&
      status.st_rdev == device) {
    if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0)
      answer = DeviceAnswer::ASKED;
    else if (errno == ENXIO)
      answer = DeviceAnswer::DETACHED;  // since sysfs was read
  }
  close(fd);
  if (answer != DeviceAnswer::ASKED)
    return answer;
  backing->read_only = (info.lo_flags & LO_FLAGS_READ_ONLY) != 0;
  backing->known = true;
  backing->file_device = from_kernel_encoding(info.lo_device);
  backing->file_inode = static_cast<ino_t>(info.lo_inode);
  backing->block_device = from_kernel_encoding(info.lo_rdevice);
  return answer;
}

// By the name sysfs gives: the whole attribute less the line end it adds,
// so a name with a line end of its own is read whole. A name the kernel
// marks deleted, or one that leads nowhere from here, is not known.
static void backing_from_name(int loop_directory, LoopBacking* backing) {
  char name[4096 + 64];
  if (!read_whole(loop_directory, "loop/backing_file", name, sizeof name))
    return;
  const size_t length = strlen(name);
  if (length == 0 || name[length - 1] != '\n')
    return;
  name[length - 1] = 0;
  struct stat status;
  if (stat(name, &status) != 0)
    return;
  backing->known = true;
  backing->file_device = status.st_dev;
  backing->file_inode = status.st_ino;
  backing->block_device = S_ISBLK(status.st_mode) ? status.st_rdev : 0;
}

bool loop_backing(const KernelViews& views, const char* name,
                  LoopBacking* backing) {
  memset(backing, 0, sizeof *backing);
  char path[4096];
  if (snprintf(path, sizeof path, "%s/block/%s", views.sysfs, name) >=
      static_cast<int>(sizeof path))
    return false;
  const int directory =
      open_at_retrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (directory < 0)
    return false;
  // The loop directory is there while a backing is attached.
  struct stat status;
  bool attached = read_device_number(directory, "dev", &backing->loop) &&
                  fstatat(directory, "loop", &status, 0) == 0 &&
                  S_ISDIR(status.st_mode);
  const DeviceAnswer answer =
      attached ? backing_from_device(views, name, backing->loop, backing)
               : DeviceAnswer::DETACHED;
  attached = answer != DeviceAnswer::DETACHED;
  if (answer == DeviceAnswer::CANNOT_ASK) {
    char flag[16];
    backing->read_only =
        read_whole(directory, "ro", flag, sizeof flag) && flag[0] == '1';
    backing_from_name(directory, backing);
  }
  close(directory);
  return attached;
}

bool loop_backing_of(const KernelViews& views, dev_t device,
                     LoopBacking* backing) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/dev/block/%u:%u", views.sysfs,
               major(device), minor(device)) >= static_cast<int>(sizeof path))
    return false;
  char target[4096];
  const ssize_t length = readlink(path, target, sizeof target - 1);
  if (length <= 0)
    return false;
  target[length] = 0;
  const char* name = strrchr(target, '/');
  name = name != nullptr ? name + 1 : target;
  return loop_backing(views, name, backing) && backing->loop == device;
}

size_t block_family(const KernelViews& views, dev_t device, dev_t* family,
                    size_t capacity) {
  if (capacity == 0)
    return 0;
  size_t count = 0;
  family[count++] = device;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/dev/block/%u:%u", views.sysfs,
               major(device), minor(device)) >= static_cast<int>(sizeof path))
    return count;
  const int directory =
      open_at_retrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (directory < 0)
    return count;
  struct stat status;
  if (fstatat(directory, "partition", &status, 0) == 0) {
    // A partition: the disk holds the same bytes.
    dev_t disk;
    if (read_device_number(directory, "../dev", &disk) && count < capacity)
      family[count++] = disk;
  } else {
    // A disk: each partition is a directory of its own below it.
    const int listing = dup(directory);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr && listing >= 0)
      close(listing);
    const struct dirent* entry;
    while (entries != nullptr && (entry = readdir(entries)) != nullptr &&
           count < capacity) {
      if (entry->d_name[0] == '.')
        continue;
      char attribute[sizeof entry->d_name + 16];
      snprintf(attribute, sizeof attribute, "%s/partition", entry->d_name);
      if (fstatat(directory, attribute, &status, 0) != 0)
        continue;
      snprintf(attribute, sizeof attribute, "%s/dev", entry->d_name);
      dev_t partition;
      if (read_device_number(directory, attribute, &partition))
        family[count++] = partition;
    }
    if (entries != nullptr)
      closedir(entries);
  }
  close(directory);
  return count;
}

bool block_device_node(const KernelViews& views, dev_t device, char* path,
                       size_t size) {
  char uevent[4096];
  snprintf(uevent, sizeof uevent, "%s/dev/block/%u:%u/uevent", views.sysfs,
           major(device), minor(device));
  char text[4096];
  if (!read_whole(AT_FDCWD, uevent, text, sizeof text))
    return false;
  const char* name = strstr(text, "DEVNAME=");
  if (name == nullptr || (name != text && name[-1] != '\n'))
    return false;
  name += 8;
  const size_t length = strcspn(name, "\n");
  // A kernel name never climbs out of the device directory.
  if (length == 0 || memmem(name, length, "..", 2) != nullptr)
    return false;
  return snprintf(path, size, "%s/%.*s", views.dev, static_cast<int>(length),
                  name) < static_cast<int>(size);
}

static bool in_family(dev_t device, const dev_t* family, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (family[i] == device)
      return true;
  return false;
}

bool writable_loop_over(const KernelViews& views, dev_t file_device,
                        ino_t file_inode, const dev_t* family, size_t count,
                        dev_t except, bool unknown_counts) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/block", views.sysfs) >=
      static_cast<int>(sizeof path))
    return false;
  DIR* devices = opendir(path);
  if (devices == nullptr)
    return false;
  bool found = false;
  const struct dirent* entry;
  while (!found && (entry = readdir(devices)) != nullptr) {
    if (strncmp(entry->d_name, "loop", 4) != 0)
      continue;
    LoopBacking backing;
    if (!loop_backing(views, entry->d_name, &backing) ||
        backing.loop == except || backing.read_only)
      continue;
    if (!backing.known) {
      found = unknown_counts;
    } else if (backing.block_device != 0) {
      found = in_family(backing.block_device, family, count);
    } else {
      found = file_inode != 0 && backing.file_device == file_device &&
              backing.file_inode == file_inode;
    }
  }
  closedir(devices);
  return found;
}

// Cuts the first `count` space-separated fields off `*text`, leaving it at
// the rest (null when none is left). Returns how many there were.
static size_t cut_fields(char** text, char** fields, size_t count) {
  size_t found = 0;
  while (found < count && *text != nullptr)
    fields[found++] = strsep(text, " ");
  return found;
}

// Whether the descriptor described in fdinfo text was opened for writing.
static bool opened_for_writing(const char* fdinfo) {
  const char* flags = strstr(fdinfo, "flags:");
  if (flags == nullptr)
    return true;  // unknown: it may write
  const unsigned long value = strtoul(flags + 6, nullptr, 8);
  return (value & O_ACCMODE) != O_RDONLY;
}

// What the kernel already knows of the file at `name` (a descriptor's or a
// mapping's link in proc): type, device and inode need no fresh word from
// the filesystem, and asking for one would wait for ever on a FUSE daemon
// that no longer answers or an NFS server that is down, whoever holds the
// file.
static bool known_status(int directory, const char* name, struct stat* status) {
  struct statx known;
  int result;
  do {
    result = statx(directory, name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO,
                   &known);
  } while (result != 0 && errno == EINTR);
  const unsigned needed = STATX_TYPE | STATX_INO;
  if (result != 0 || (known.stx_mask & needed) != needed)
    return false;
  memset(status, 0, sizeof *status);
  status->st_mode = known.stx_mode;
  status->st_ino = static_cast<ino_t>(known.stx_ino);
  status->st_dev = makedev(known.stx_dev_major, known.stx_dev_minor);
  status->st_rdev = makedev(known.stx_rdev_major, known.stx_rdev_minor);
  return true;
}

static bool descriptors_write(int process, dev_t file_device, ino_t file_inode,
                              const dev_t* family, size_t count) {
  const int descriptors =
      open_at_retrying(process, "fd", O_RDONLY | O_DIRECTORY);
  if (descriptors < 0)
    return false;  // gone, or not ours to see
  DIR* entries = fdopendir(descriptors);
  if (entries == nullptr) {
    close(descriptors);
    return false;
  }
  bool found = false;
  const struct dirent* entry;
  while (!found && (entry = readdir(entries)) != nullptr) {
    if (entry->d_name[0] == '.')
      continue;
    struct stat status;
    if (!known_status(descriptors, entry->d_name, &status))
      continue;
    const bool same = S_ISREG(status.st_mode)
                          ? file_inode != 0 && status.st_dev == file_device &&
                                status.st_ino == file_inode
                          : S_ISBLK(status.st_mode) &&
                                in_family(status.st_rdev, family, count);
    if (!same)
      continue;
    char info_path[sizeof entry->d_name + 16];
    snprintf(info_path, sizeof info_path, "fdinfo/%s", entry->d_name);
    char info[4096];
    errno = 0;
    if (read_whole(process, info_path, info, sizeof info)) {
      found = opened_for_writing(info);
    } else {
      // Closed since it was looked at (another program's brief look at the
      // device, say): it writes nothing now. Any other reason leaves its
      // mode unknown, and it may write.
      found = errno != ENOENT;
    }
  }
  closedir(entries);
  return found;
}

// A shared writable mapping keeps writing the file after its descriptor
// is closed. maps names each by the filesystem and inode of the file it is;
// a block device's mapping by its node's, so the device is asked of the
// mapped file itself (map_files, which only root may follow).
static bool mappings_write(int process, dev_t file_device, ino_t file_inode,
                           const dev_t* family, size_t count) {
  if (file_inode == 0 && count == 0)
    return false;
  const int fd = open_at_retrying(process, "maps", O_RDONLY);
  if (fd < 0)
    return false;
  FILE* maps = fdopen(fd, "r");
  if (maps == nullptr) {
    close(fd);
    return false;
  }
  bool found = false;
  char line[8192];
  while (!found && fgets(line, sizeof line, maps) != nullptr) {
    // start-end permissions offset M:m inode name, M:m in hexadecimal.
    char* cursor = line;
    char* fields[5];
    dev_t device;
    const char* end;
    if (cut_fields(&cursor, fields, 5) != 5 || strlen(fields[1]) != 4 ||
        !parse_device_number(fields[3], 16, &device, &end) || *end != 0)
      continue;
    char* inode_end;
    errno = 0;
    const unsigned long long inode = strtoull(fields[4], &inode_end, 10);
    if (errno != 0 || *inode_end != 0)
      continue;
    if (fields[1][1] != 'w' || fields[1][3] != 's')
      continue;
    if (file_inode != 0) {
      found = device == file_device && static_cast<ino_t>(inode) == file_inode;
      continue;
    }
    char mapped_path[64];
    struct stat mapped;
    found = snprintf(mapped_path, sizeof mapped_path, "map_files/%s",
                     fields[0]) < static_cast<int>(sizeof mapped_path) &&
            known_status(process, mapped_path, &mapped) &&
            S_ISBLK(mapped.st_mode) && in_family(mapped.st_rdev, family, count);
  }
  fclose(maps);
  return found;
}

bool process_writes(const KernelViews& views, dev_t file_device,
                    ino_t file_inode, const dev_t* family, size_t count) {
  const int processes =
      open_at_retrying(AT_FDCWD, views.proc, O_RDONLY | O_DIRECTORY);
  if (processes < 0)
    return false;
  DIR* entries = fdopendir(processes);
  if (entries == nullptr) {
    close(processes);
    return false;
  }
  const long self = static_cast<long>(getpid());
  bool found = false;
  const struct dirent* entry;
  while (!found && (entry = readdir(entries)) != nullptr) {
    char* end;
    const long pid = strtol(entry->d_name, &end, 10);
    if (*end != 0 || pid <= 0 || pid == self)
      continue;
    const int process =
        open_at_retrying(processes, entry->d_name, O_RDONLY | O_DIRECTORY);
    if (process < 0)
      continue;
    found =
        descriptors_write(process, file_device, file_inode, family, count) ||
        mappings_write(process, file_device, file_inode, family, count);
    close(process);
  }
  closedir(entries);
  return found;
}

// overlayfs shows a layer's directory as it was given, its own escapes
// kept: a backslash before a comma, a colon or a backslash of the name.
static void unescape_layer(char* text) {
  char* out = text;
  for (const char* in = text; *in != 0; ++in) {
    if (in[0] == '\\' && in[1] != 0)
      ++in;
    *out++ = *in;
  }
  *out = 0;
}

// The value of `key` among a mount's comma-separated options, escaped as
// the table has it.
static bool option_value(const char* options, const char* key, char* value,
                         size_t size) {
  const size_t key_length = strlen(key);
  for (const char* item = options; *item != 0;) {
    const char* comma = strchr(item, ',');
    const size_t length =
        comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
    if (length > key_length && memcmp(item, key, key_length) == 0 &&
        item[key_length] == '=') {
      const size_t value_length = length - key_length - 1;
      if (value_length >= size)
        return false;
      memcpy(value, item + key_length + 1, value_length);
      value[value_length] = 0;
      return true;
    }
    if (comma == nullptr)
      break;
    item = comma + 1;
  }
  return false;
}

bool overlay_upper_path(const KernelViews& views, int fd, char* path,
                        size_t size) {
  char text[4096];
  snprintf(text, sizeof text, "%s/self/fdinfo/%d", views.proc, fd);
  const char* mount_field = nullptr;
  if (!read_whole(AT_FDCWD, text, text, sizeof text) ||
      (mount_field = strstr(text, "mnt_id:")) == nullptr)
    return false;
  const long mount_id = strtol(mount_field + 7, nullptr, 10);
  // Where this process sees the file, and so where within the mount.
  char link[64];
  snprintf(link, sizeof link, "%s/self/fd/%d", views.proc, fd);
  char name[4096];
  const ssize_t name_length = readlink(link, name, sizeof name - 1);
  if (name_length <= 0 || name[0] != '/')
    return false;
  name[name_length] = 0;

  snprintf(text, sizeof text, "%s/self/mountinfo", views.proc);
  FILE* table = fopen(text, "re");
  if (table == nullptr)
    return false;
  bool resolved = false;
  char* line = nullptr;
  size_t line_size = 0;
  while (!resolved && getline(&line, &line_size, table) > 0) {
    char* id_end;
    const long id = strtol(line, &id_end, 10);
    if (id_end == line || *id_end != ' ' || id != mount_id)
      continue;
    // id parent M:m root mount-point options [optional...] - type source
    // super-options
    char* fields[6];
    char* cursor = line;
    if (cut_fields(&cursor, fields, 6) != 6)
      break;
    const char* field = "";
    while (cursor != nullptr && strcmp(field, "-") != 0)
      field = strsep(&cursor, " ");
    const char* type = cursor != nullptr ? strsep(&cursor, " ") : nullptr;
    if (cursor != nullptr)
      strsep(&cursor, " ");  // the source
    const char* options = cursor != nullptr ? strsep(&cursor, " \n") : nullptr;
    char upper[4096];
    if (type == nullptr || strcmp(type, "overlay") != 0 || options == nullptr ||
        !option_value(options, "upperdir", upper, sizeof upper))
      break;
    unescape_mount_field(upper);
    unescape_layer(upper);
    char* root = fields[3];
    char* mount_point = fields[4];
    unescape_mount_field(root);
    unescape_mount_field(mount_point);
    // The file's name below the mount point, then below the mount's root
    // within the overlay.
    const size_t point_length =
        strcmp(mount_point, "/") == 0 ? 0 : strlen(mount_point);
    if (upper[0] != '/' || strncmp(name, mount_point, point_length) != 0 ||
        (name[point_length] != '/' && name[point_length] != 0))
      break;
    const char* below = name + point_length;
    const char* root_part = strcmp(root, "/") == 0 ? "" : root;
    resolved = snprintf(path, size, "%s%s%s", upper, root_part, below) <
               static_cast<int>(size);
  }
  free(line);
  fclose(table);
  return resolved;
}
