#include "target_guards.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(KernelInterface, IsJudgedByTheFilesystemsNumber) {
  const struct {
    const char* what;
    unsigned long type;
    bool kernel;
  } cases[] = {
      {"proc", PROC_SUPER_MAGIC, true},
      {"sysfs", SYSFS_MAGIC, true},
      {"cgroup2", CGROUP2_SUPER_MAGIC, true},
      {"mqueue", 0x19800202, true},
      {"rpc_pipefs", 0x67596969, true},
      {"selinuxfs, its top bit set", SELINUX_MAGIC, true},
      {"tmpfs", TMPFS_MAGIC, false},
      {"ext4", EXT4_SUPER_MAGIC, false},
      {"fuse", 0x65735546, false},
  };
  for (const auto& c : cases) {
    struct statfs filesystem;
    memset(&filesystem, 0, sizeof filesystem);
    // f_type as the kernel fills it: the 32-bit number, sign-extended on a
    // platform whose word is signed and wider.
    filesystem.f_type =
        static_cast<decltype(filesystem.f_type)>(static_cast<int32_t>(c.type));
    EXPECT_EQ(kernel_interface(filesystem), c.kernel) << c.what;
  }
}

// A sysfs tree of the test's own: dev/char/M:m links to a device directory
// that holds the uevent, as the kernel lays it out.
struct DeviceCase {
  const char* what;
  bool character;
  unsigned major_number, minor_number;
  // Where dev/char/M:m leads, below devices/; none when null.
  const char* device_directory;
  // The device directory's uevent; none when null.
  const char* uevent;
  bool changes;
};

void write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// Makes every directory of `path` below `root`, recording each made.
void make_directories(const std::string& root, const std::string& path,
                      std::vector<std::string>* made) {
  for (size_t slash = root.size() + 1;
       (slash = path.find('/', slash)) != std::string::npos; ++slash) {
    const std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0700) == 0)
      made->push_back(directory);
  }
  if (mkdir(path.c_str(), 0700) == 0)
    made->push_back(path);
}

TEST(ChangesMachine, KnowsTheDevicesByNumberAndBySysfsName) {
  const DeviceCase cases[] = {
      {"mem", true, 1, 1, "virtual/mem/mem", "MAJOR=1\nMINOR=1\nDEVNAME=mem\n",
       true},
      {"kmem, not in sysfs", true, 1, 2, nullptr, nullptr, true},
      {"port", true, 1, 4, "virtual/mem/port", "DEVNAME=port\n", true},
      {"null", true, 1, 3, "virtual/mem/null", "DEVNAME=null\n", false},
      {"zero", true, 1, 5, "virtual/mem/zero", "DEVNAME=zero\n", false},
      {"full", true, 1, 7, "virtual/mem/full", "DEVNAME=full\n", false},
      {"random", true, 1, 8, "virtual/mem/random", "DEVNAME=random\n", false},
      {"urandom", true, 1, 9, "virtual/mem/urandom", "DEVNAME=urandom\n",
       false},
      {"msr of cpu 0", true, 202, 0, nullptr, nullptr, true},
      {"msr of cpu 7", true, 202, 7, "virtual/msr/msr7", "DEVNAME=cpu/7/msr\n",
       true},
      {"cpuid of cpu 3", true, 203, 3, nullptr, nullptr, true},
      {"the watchdog's misc device, by its number alone", true, 10, 130,
       nullptr, nullptr, true},
      {"watchdog0 by its uevent", true, 248, 0,
       "platform/softdog/watchdog/watchdog0",
       "MAJOR=248\nMINOR=0\nDEVNAME=watchdog0\n", true},
      {"watchdog12 by its link alone", true, 248, 12,
       "platform/softdog/watchdog/watchdog12", nullptr, true},
      {"cpu_dma_latency", true, 10, 259, "virtual/misc/cpu_dma_latency",
       "MAJOR=10\nMINOR=259\nDEVNAME=cpu_dma_latency\n", true},
      {"network_latency", true, 10, 58, "virtual/misc/network_latency",
       "DEVNAME=network_latency\n", true},
      {"network_throughput", true, 10, 57, "virtual/misc/network_throughput",
       "DEVNAME=network_throughput\n", true},
      {"memory_bandwidth", true, 10, 56, "virtual/misc/memory_bandwidth",
       "DEVNAME=memory_bandwidth\n", true},
      {"the uevent's name before the link's", true, 10, 60,
       "virtual/misc/other", "MAJOR=10\nMINOR=60\nDEVNAME=cpu_dma_latency\n",
       true},
      {"a uevent without DEVNAME: the link's", true, 10, 61,
       "virtual/misc/cpu_dma_latency", "MAJOR=10\nMINOR=61\n", true},
      {"a serial port", true, 4, 64, "platform/serial8250/tty/ttyS0",
       "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n", false},
      {"a USB serial port", true, 188, 0, "pci0000:00/usb1/tty/ttyUSB0",
       "DEVNAME=ttyUSB0\n", false},
      {"tun", true, 10, 200, "virtual/misc/tun", "DEVNAME=net/tun\n", false},
      {"a name that only begins as a watchdog's", true, 10, 62,
       "virtual/misc/watchdogs", "DEVNAME=watchdogs\n", false},
      {"watchdog with no number after it", true, 10, 63, "virtual/misc/x",
       "DEVNAME=watchdog_x\n", false},
      {"a misc device sysfs does not show", true, 10, 259, nullptr, nullptr,
       false},
      {"ram1, a block device of mem's numbers", false, 1, 1, nullptr, nullptr,
       false},
      {"xvda, a block device of msr's major", false, 202, 0,
       "vbd-768/block/xvda", "DEVNAME=xvda\n", false},
  };
  for (const DeviceCase& c : cases) {
    char scratch[] = "/tmp/ravelmark-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string root = scratch;
    std::vector<std::string> made;
    make_directories(root, root + "/dev/char", &made);
    std::string link;
    std::string uevent;
    if (c.device_directory != nullptr) {
      const std::string directory = root + "/devices/" + c.device_directory;
      make_directories(root, directory, &made);
      link = root + "/dev/char/" + std::to_string(c.major_number) + ":" +
             std::to_string(c.minor_number);
      ASSERT_EQ(
          symlink((std::string("../../devices/") + c.device_directory).c_str(),
                  link.c_str()),
          0)
          << c.what;
      if (c.uevent != nullptr) {
        uevent = directory + "/uevent";
        write_text(uevent, c.uevent);
      }
    }
    struct stat status;
    memset(&status, 0, sizeof status);
    status.st_mode = (c.character ? S_IFCHR : S_IFBLK) | 0600;
    status.st_rdev = makedev(c.major_number, c.minor_number);
    EXPECT_EQ(changes_machine(status, scratch), c.changes) << c.what;
    if (!uevent.empty())
      remove(uevent.c_str());
    if (!link.empty())
      remove(link.c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      rmdir(it->c_str());
    EXPECT_EQ(rmdir(scratch), 0) << c.what;
  }
}

TEST(ChangesMachine, OnlyCharacterDevicesAreJudged) {
  struct stat status;
  memset(&status, 0, sizeof status);
  status.st_rdev = makedev(1, 1);
  for (const mode_t kind : {S_IFREG, S_IFDIR, S_IFIFO, S_IFSOCK, S_IFBLK}) {
    status.st_mode = kind | 0600;
    EXPECT_FALSE(changes_machine(status, "/nonexistent")) << kind;
  }
  status.st_mode = S_IFCHR | 0600;
  EXPECT_TRUE(changes_machine(status, "/nonexistent"));
}

}  // namespace
