// The look for other writers of a target, on trees of the tests' own in
// place of sysfs, proc and /dev.
#include "writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A directory of the test's own, removed with everything in it.
struct Tree {
  std::string root;
  // On failure root stays empty, and the destructor takes that as nothing to remove. mkdtemp
  // writes the chosen name over the X's in place, so the template has to be a writable array and
  // not a pointer to a literal.
  Tree() {
    char name[] = "/tmp/ravelmark-writers-XXXXXX";
    root = mkdtemp(name) != nullptr ? name : "";
  }
  // ADD_FAILURE and not ASSERT, because gtest's fatal checks return from the function and can't be
  // used in a destructor.
  ~Tree() {
    const std::string command = "rm -rf '" + root + "'";
    if (!root.empty() && system(command.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << root;
  }
  std::string path(const std::string& name) const { return root + "/" + name; }
  // With -p, asking for a directory that exists succeeds, which file() and link() depend on when
  // several names share a parent. A failed ASSERT leaves only this helper; the test that called it
  // runs on.
  void directory(const std::string& name) const {
    ASSERT_EQ(system(("mkdir -p '" + path(name) + "'").c_str()), 0);
  }
  // Makes the parent directories first, then replaces whatever the file held: a second call with
  // the same name leaves only the second text. The name itself goes to fopen and not through a
  // shell, so it may hold a line end.
  void file(const std::string& name, const std::string& text) const {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      directory(name.substr(0, slash));
    FILE* f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // The target is stored as given and not looked up, so a relative one is read from the link's own
  // directory.
  void link(const std::string& name, const std::string& target) const {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      directory(name.substr(0, slash));
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
  }
  // The paths are kept in members, not locals, so that the c_str() pointers outlive this call.
  // They are good only while the tree lives, and filling them is why this method can't be const.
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
  const std::string disk = "sys/devices/virtual/block/vdb";
  tree.file(disk + "/dev", "254:16\n");
  tree.file(disk + "/vdb1/dev", "254:17\n");
  tree.file(disk + "/vdb1/partition", "1\n");
  tree.file(disk + "/vdb2/dev", "254:18\n");
  tree.file(disk + "/vdb2/partition", "2\n");
  tree.directory(disk + "/queue");  // a directory that is no partition
  // Two steps up from sys/dev/block is sys, so this leads to sys/devices/virtual/block/vdb, the
  // directory filled above. The partitions' links lead one level deeper, inside the disk's
  // directory.
  tree.link("sys/dev/block/254:16", "../../devices/virtual/block/vdb");
  tree.link("sys/dev/block/254:17", "../../devices/virtual/block/vdb/vdb1");
  tree.link("sys/dev/block/254:18", "../../devices/virtual/block/vdb/vdb2");
}

// Sorted, so that the test doesn't depend on the order in which block_family finds the devices.
// The expected lists must therefore be in ascending order, as 254:16, 254:17, 254:18 are.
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
  const std::string directory = std::string("sys/block/") + name;
  tree.file(directory + "/dev", std::string(number) + "\n");
  tree.file(directory + "/ro", std::string(read_only) + "\n");
  // With an empty backing there is no loop directory at all, which stands for a device with
  // nothing attached.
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
    bool attached, known, read_only_seen;
    // Compared only where known is true; the 0 in the other rows is a filler.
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
    // All cases share one tree, so each gets a device of its own: loop0 is 7:0, loop1 is 7:1. The
    // number goes up only in the second line, which keeps name and number in step.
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
      // The named files lie in one directory of one tree, so the device of plain.img serves for
      // both.
      EXPECT_EQ(backing.file_device, plain.st_dev) << c.what;
      EXPECT_EQ(backing.block_device, 0u) << c.what;
    }
  }
}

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
    // The flag is also set for the other file and for the read-only loop, neither of which is
    // found: it matters only when the backing can't be told.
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
    // A new tree for each case, so that loop9 of an earlier row can't be counted. The backing
    // names are absolute and lead into the first tree, where the target's inode was read.
    Tree loops;
    loops.file("files/target.img", "");
    loop_device(loops, "loop9", "7:9", c.backing, c.read_only);
    // The 0 leaves no loop device out of the look; the second call passes 7:9 there and must find
    // nothing, even with unknown backings counted.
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

TEST(ProcessWrites, SeesDescriptorsAndSharedWritableMappings) {
  Tree files;
  files.file("target.img", "x");
  struct stat target;
  ASSERT_EQ(stat(files.path("target.img").c_str(), &target), 0);
  char mapped[128];
  // A maps line gives the device in hexadecimal and the inode in decimal: device 259:1 with inode
  // 42 becomes "103:1 42".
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
    // Octal, as fdinfo prints them. The last digit is the access mode: 0 reads, 1 writes, 2 does
    // both. The rest is the same in the read-only row, so it can't be what decides.
    const char* flags;    // of its descriptor 4 on the target; null for none
    // Writes through a private mapping (p) go to the process's own copy and never reach the file,
    // so both w and s are needed.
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
  };
  for (const auto& c : cases) {
    Tree tree;
    const std::string process = std::string("proc/") + c.process;
    tree.directory(process + "/fd");
    // Empty at first, so that a case with only a descriptor still has a maps file to read; a case
    // with a mapping writes over it below.
    tree.file(process + "/maps", "");
    if (c.flags != nullptr) {
      // Followed, the link leads to the real file in the other tree, whose device and inode are
      // the ones looked for.
      tree.link(process + "/fd/4", files.path("target.img"));
      tree.file(process + "/fdinfo/4",
                std::string("pos:\t0\nflags:\t") + c.flags + "\nmnt_id:\t1\n");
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
