#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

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
  for (const char* known : MACHINE_DEVICE_NAMES) {
    if (strcmp(name, known) == 0)
      return true;
  }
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
