/*
 * Builds small imitations of sysfs and /proc under /tmp and has the guards judge them, so that
 * devices, loop devices and other processes are tested without real ones. File types and device
 * numbers are put into a statfs or stat by hand. For loops and process writes, real files in a
 * scratch tree supply the device and inode, and the imitated kernel files lead to them by name or
 * number. Tables pair a label with the expected answer, and the trees are removed at the end of
 * their case or test.
 */
#include "target_guards.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// On a 64-bit platform with a signed f_type, the number of selinuxfs arrives sign-extended:
// 0xF97CFF8C becomes 0xFFFFFFFFF97CFF8C. A plain comparison with the constant would miss it, so
// the guard has to compare the low 32 bits.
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
  // Starts after the slash that follows the root; each later slash ends one parent, and the whole
  // path is made after the loop. Directories that exist already are not recorded, and parents come
  // first, so a caller can remove the list in reverse.
  for (size_t slash = root.size() + 1;
       (slash = path.find('/', slash)) != std::string::npos; ++slash) {
    const std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0700) == 0)
      made->push_back(directory);
  }
  if (mkdir(path.c_str(), 0700) == 0)
    made->push_back(path);
}

// Character devices such as 1:2 and 10:130 and the majors 202 and 203 are known by number, even
// with nothing in sysfs. Others need a name: DEVNAME from the uevent, or else the last part of the
// link's target. It has to match whole, so watchdog12 counts, but watchdogs and watchdog_x do not.
// 10:259 counts when sysfs calls it cpu_dma_latency and not when sysfs lacks it. Block devices
// with the same numbers do not count.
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
      // The target is relative to the link's own directory: from dev/char, ../../devices leads to
      // devices under the scratch root.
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
    // Filled by hand, since making a device node would need privileges. The guard is given the
    // type bits, the device number and the directory to take for sysfs.
    memset(&status, 0, sizeof status);
    status.st_mode = (c.character ? S_IFCHR : S_IFBLK) | 0600;
    status.st_rdev = makedev(c.major_number, c.minor_number);
    EXPECT_EQ(changes_machine(status, scratch), c.changes) << c.what;
    if (!uevent.empty())
      remove(uevent.c_str());
    // This removes the link itself and not the directory it leads to, which the loop below takes
    // away with its parents, deepest first.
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
  // The numbers of mem stay the same throughout and only the type bits change, so the type alone
  // turns the answer. The last check also shows that 1:1 is known by number, with no sysfs at all.
  status.st_rdev = makedev(1, 1);
  for (const mode_t kind : {S_IFREG, S_IFDIR, S_IFIFO, S_IFSOCK, S_IFBLK}) {
    status.st_mode = kind | 0600;
    EXPECT_FALSE(changes_machine(status, "/nonexistent")) << kind;
  }
  status.st_mode = S_IFCHR | 0600;
  EXPECT_TRUE(changes_machine(status, "/nonexistent"));
}

// A directory of the test's own, removed with everything in it.
struct Tree {
  std::string root;
  Tree() {
    char name[] = "/tmp/ravelmark-writers-XXXXXX";
    root = mkdtemp(name) != nullptr ? name : "";
  }
  // A destructor cannot hold an ASSERT, so a failed removal is added as a failure. A copy of a
  // Tree would remove the directory while the first still uses it, so helpers take it by
  // reference.
  ~Tree() {
    const std::string command = "rm -rf '" + root + "'";
    if (!root.empty() && system(command.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << root;
  }
  std::string path(const std::string& name) const { return root + "/" + name; }
  // The name goes into a shell command between single quotes, so it must hold none itself. A
  // directory that exists already is accepted.
  void directory(const std::string& name) const {
    ASSERT_EQ(system(("mkdir -p '" + path(name) + "'").c_str()), 0);
  }
  // Makes the parents first and replaces an earlier file of that name. The process test relies on
  // this: it writes an empty maps and, for some rows, a full one over it.
  void file(const std::string& name, const std::string& text) const {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      directory(name.substr(0, slash));
    FILE* f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  void link(const std::string& name, const std::string& target) const {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      directory(name.substr(0, slash));
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
  }
  // The strings are members so that the pointers handed out outlive this call. They hold until the
  // tree goes or views() is called again.
  KernelViews views() {
    sysfs = root + "/sys";
    proc = root + "/proc";
    dev = root + "/dev";
    return {sysfs.c_str(), proc.c_str(), dev.c_str()};
  }
  std::string sysfs, proc, dev;
};

// sysfs' view of a disk of two partitions.
void disk_with_partitions(const Tree& tree) {
  // A partition is a directory below the disk that holds a `partition` file; queue has none and
  // must not be taken for one. The links in dev/block lead from a number to its directory.
  const std::string disk = "sys/devices/virtual/block/vdb";
  tree.file(disk + "/dev", "254:16\n");
  tree.file(disk + "/vdb1/dev", "254:17\n");
  tree.file(disk + "/vdb1/partition", "1\n");
  tree.file(disk + "/vdb2/dev", "254:18\n");
  tree.file(disk + "/vdb2/partition", "2\n");
  tree.directory(disk + "/queue");  // a directory that is no partition
  tree.link("sys/dev/block/254:16", "../../devices/virtual/block/vdb");
  tree.link("sys/dev/block/254:17", "../../devices/virtual/block/vdb/vdb1");
  tree.link("sys/dev/block/254:18", "../../devices/virtual/block/vdb/vdb2");
}

// Sorts the result, so the order in which block_family finds the devices does not matter, but the
// lists expected in the test must be in ascending order. The room of 8 is ample for a disk with
// two partitions.
std::vector<dev_t> family_of(Tree& tree, dev_t device) {
  dev_t family[8];
  const size_t count = block_family(tree.views(), device, family,
                                    sizeof family / sizeof *family);
  std::vector<dev_t> sorted(family, family + count);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

TEST(BlockFamily, IsTheDiskAndItsPartitions) {
  Tree tree;
  disk_with_partitions(tree);
  const dev_t disk = makedev(254, 16);
  const dev_t first = makedev(254, 17);
  const dev_t second = makedev(254, 18);
  struct {
    dev_t device;
    std::vector<dev_t> family;
  } cases[] = {
      // A disk shares bytes with every partition of it.
      {disk, {disk, first, second}},
      // A partition with its disk, not with the other partition.
      {first, {disk, first}},
      {second, {disk, second}},
      // One sysfs does not know: itself alone.
      {makedev(8, 0), {makedev(8, 0)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(family_of(tree, c.device), c.family)
        << major(c.device) << ':' << minor(c.device);
}

// A loop device as sysfs shows it, with no node under the tree's /dev, so
// that only its name tells what it writes to.
void loop_device(const Tree& tree, const char* name, const char* number,
                 const std::string& backing, const char* read_only) {
  // An empty `backing` leaves out the loop directory, and loop_backing must then report that
  // nothing is attached. The line end added to the backing name ends the sysfs file and is not
  // part of the name.
  const std::string directory = std::string("sys/block/") + name;
  tree.file(directory + "/dev", std::string(number) + "\n");
  tree.file(directory + "/ro", std::string(read_only) + "\n");
  if (!backing.empty())
    tree.file(directory + "/loop/backing_file", backing + "\n");
}

TEST(LoopBacking, ByNameIsTheWholeNameOrNotKnown) {
  Tree tree;
  tree.file("files/plain.img", "x");
  tree.file("files/line\nend.img", "x");
  struct stat plain, line_end;
  ASSERT_EQ(stat(tree.path("files/plain.img").c_str(), &plain), 0);
  ASSERT_EQ(stat(tree.path("files/line\nend.img").c_str(), &line_end), 0);
  struct {
    const char* what;
    std::string backing;
    const char* read_only;
    // Three separate answers: whether a backing is attached at all, whether its name led to
    // something that can be identified, and whether the loop is read-only. A removed name is
    // attached but not known, and its inode is then not compared.
    bool attached, known, read_only_seen;
    ino_t inode;
  } cases[] = {
      {"a file by its name", tree.path("files/plain.img"), "0", true, true,
       false, plain.st_ino},
      // Cut at its first line end, it would name files/line, or nothing.
      {"a name with a line end", tree.path("files/line\nend.img"), "0", true,
       true, false, line_end.st_ino},
      // The kernel's mark for a name since removed: the file it was is
      // not the file of that name now.
      {"a removed name", tree.path("files/plain.img") + " (deleted)", "0", true,
       false, false, 0},
      {"a name that leads nowhere here", "/nowhere/f.img", "0", true, false,
       false, 0},
      {"read-only as sysfs says", tree.path("files/plain.img"), "1", true, true,
       true, plain.st_ino},
      {"no backing attached", "", "0", false, false, false, 0},
  };
  int number = 0;
  for (const auto& c : cases) {
    const std::string name = "loop" + std::to_string(number);
    const std::string device = "7:" + std::to_string(number++);
    loop_device(tree, name.c_str(), device.c_str(), c.backing, c.read_only);
    LoopBacking backing;
    EXPECT_EQ(loop_backing(tree.views(), name.c_str(), &backing), c.attached)
        << c.what;
    if (!c.attached)
      continue;
    EXPECT_EQ(backing.known, c.known) << c.what;
    EXPECT_EQ(backing.read_only, c.read_only_seen) << c.what;
    if (c.known) {
      EXPECT_EQ(backing.file_inode, c.inode) << c.what;
      // The files lie in one directory and so on one device, which lets plain.st_dev serve for
      // both.
      EXPECT_EQ(backing.file_device, plain.st_dev) << c.what;
      EXPECT_EQ(backing.block_device, 0u) << c.what;
    }
  }
}

// A loop counts if it is writable and its backing is the target by device and inode. A name that
// cannot be identified counts only where unknown_counts is set; another file that is known, or a
// read-only loop over the target, does not count even then.
TEST(WritableLoopOver, CountsWhatMayWriteTheTarget) {
  Tree tree;
  tree.file("files/target.img", "x");
  tree.file("files/other.img", "x");
  struct stat target;
  ASSERT_EQ(stat(tree.path("files/target.img").c_str(), &target), 0);
  const dev_t partition = makedev(259, 1);
  struct {
    const char* what;
    std::string backing;
    const char* read_only;
    bool unknown_counts, found;
  } cases[] = {
      {"over the target", tree.path("files/target.img"), "0", false, true},
      {"over another file", tree.path("files/other.img"), "0", true, false},
      {"read-only over the target", tree.path("files/target.img"), "1", true,
       false},
      {"over a name that leads nowhere, where that counts", "/nowhere/f.img",
       "0", true, true},
      {"over a name that leads nowhere, where it does not", "/nowhere/f.img",
       "0", false, false},
  };
  for (const auto& c : cases) {
    // A fresh tree for each row, so that loop9 is the only loop device the search can find.
    Tree loops;
    loops.file("files/target.img", "");
    loop_device(loops, "loop9", "7:9", c.backing, c.read_only);
    EXPECT_EQ(writable_loop_over(loops.views(), target.st_dev, target.st_ino,
                                 &partition, 1, 0, c.unknown_counts),
              c.found)
        << c.what;
    // The loop device that led the look here is its own hold.
    EXPECT_FALSE(writable_loop_over(loops.views(), target.st_dev, target.st_ino,
                                    &partition, 1, makedev(7, 9), true))
        << c.what;
  }
}

// These marks are compared by address and not by text, so a row has to use the names and not a
// literal.
const char GONE[] = "gone";
const char UNREADABLE[] = "unreadable";

// One descriptor or one shared mapping that can write the target is enough. The last octal digit
// of flags holds the access mode: 0 for reading, 1 for writing, 2 for both, so 0100000 does not
// count. A private mapping does not either, as its changes stay in the process. A descriptor whose
// mode cannot be read counts, but one that has gone does not.
TEST(ProcessWrites, SeesDescriptorsAndSharedWritableMappings) {
  Tree files;
  files.file("target.img", "x");
  struct stat target;
  ASSERT_EQ(stat(files.path("target.img").c_str(), &target), 0);
  char mapped[128];
  // As in a maps line, the device is hexadecimal major:minor and the inode decimal. The prefix,
  // the row's permissions and the suffix are joined round it into one whole line.
  snprintf(mapped, sizeof mapped, "%x:%x %llu", major(target.st_dev),
           minor(target.st_dev),
           static_cast<unsigned long long>(target.st_ino));
  const std::string maps_prefix = "7f00-7f10 ";
  const std::string maps_suffix =
      std::string(" 00000000 ") + mapped + "    " + files.path("target.img");
  const std::string self = std::to_string(getpid());
  struct {
    const char* what;
    const char* process;
    // Of its descriptor 4 on the target; null for none, GONE where the
    // descriptor was closed after its link was looked at (no fdinfo),
    // UNREADABLE where its fdinfo cannot be read.
    const char* flags;
    const char* mapping;  // the permissions of its mapping; null for none
    bool found;
  } cases[] = {
      {"open for writing", "4242", "0100001", nullptr, true},
      {"open for reading and writing", "4242", "0100002", nullptr, true},
      {"open for reading", "4242", "0100000", nullptr, false},
      {"mapped shared and writable", "4242", nullptr, "rw-s", true},
      {"mapped private", "4242", nullptr, "rw-p", false},
      {"mapped shared, read-only", "4242", nullptr, "r--s", false},
      {"this process itself", self.c_str(), "0100002", "rw-s", false},
      {"closed as it was looked at", "4242", GONE, nullptr, false},
      {"its mode unreadable", "4242", UNREADABLE, nullptr, true},
  };
  for (const auto& c : cases) {
    Tree tree;
    const std::string process = std::string("proc/") + c.process;
    tree.directory(process + "/fd");
    tree.file(process + "/maps", "");
    if (c.flags != nullptr) {
      tree.link(process + "/fd/4", files.path("target.img"));
      tree.directory(process + "/fdinfo");
      // A directory in the file's place can be opened, but reading it as a file fails, for root
      // too, whom permission bits would not stop.
      if (c.flags == UNREADABLE)
        tree.directory(process + "/fdinfo/4");
      else if (c.flags != GONE)
        tree.file(process + "/fdinfo/4", std::string("pos:\t0\nflags:\t") +
                                             c.flags + "\nmnt_id:\t1\n");
    }
    if (c.mapping != nullptr)
      tree.file(process + "/maps",
                maps_prefix + c.mapping + maps_suffix + "\n");
    tree.directory("proc/self");  // not a process number
    EXPECT_EQ(
        process_writes(tree.views(), target.st_dev, target.st_ino, nullptr, 0),
        c.found)
        << c.what;
  }
}

}  // namespace
