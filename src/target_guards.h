// The Linux targets that are refused: before the pass's open, files of the
// kernel's own interface filesystems and character devices whose open or
// write changes the machine; for a pass that writes back, targets whose
// bytes another writer can reach, by another path the kernel offers to them
// (loop devices stacked over a disk or a file, the partitions of a disk, an
// overlay's upper file) or as a process that holds any of them open for
// writing. target_guards-linux.cc defines them; CMake compiles it for the
// Linux builds alone. Each takes the roots of the kernel's trees it reads
// as parameters, so that its tests can hand it a tree of their own.
#ifndef RAVELMARK_TARGET_GUARDS_H_
#define RAVELMARK_TARGET_GUARDS_H_

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

// Whether `filesystem` is one of the kernel's interface filesystems (proc,
// sysfs, the cgroups, debugfs, mqueue, ...): its files are the kernel's
// state and controls, not stored bytes.
bool kernel_interface(const struct statfs& filesystem);

// Whether `status` is a character device whose open or write changes the
// machine: the memory and I/O port devices (mem, kmem, port), the
// model-specific registers and cpuid of each processor, the watchdogs,
// which an open arms to reset the machine, and the power-management
// requests (cpu_dma_latency and the other power-QoS devices), which an
// open places and a write sets. Known by their fixed numbers and, for
// those numbered at boot, by the name the kernel gave the device, read
// under `sysfs_root` (/sys) by its numbers. Anything else, a block device
// of the same numbers included, is not.
bool changes_machine(const struct stat& status, const char* sysfs_root);

struct KernelViews {
  // Where sysfs is mounted: "/sys".
  const char* sysfs;
  // Where proc is mounted: "/proc".
  const char* proc;
  // Where the device nodes are: "/dev".
  const char* dev;
};

extern const KernelViews SYSTEM_VIEWS;

// A loop device and what it writes through to.
struct LoopBacking {
  // The loop device's own number.
  dev_t loop;
  // It opened its backing read-only, so it writes nothing there. Asked of
  // the device where it can be; else sysfs' ro flag, which only says what
  // the block layer was told.
  bool read_only;
  // The backing below is known by device and inode. Asked of the device
  // (root, or the disk group, may), else by the name sysfs gives, which is
  // the path as the process that attached it saw it.
  bool known;
  // The backing file's filesystem and inode (a block device node's own).
  dev_t file_device;
  ino_t file_inode;
  // The block device the backing is, or 0 for a file.
  dev_t block_device;
};

// The loop device's backing, by its name under sysfs ("loop3"). False when
// it has none.
bool loop_backing(const KernelViews& views, const char* name,
                  LoopBacking* backing);

// The backing of the loop device numbered `device`, if it is one.
bool loop_backing_of(const KernelViews& views, dev_t device,
                     LoopBacking* backing);

// The block devices that share bytes with `device`: itself, the disk it is
// a partition of, and a whole disk's partitions. Returns how many it wrote,
// at most `capacity`; 1 (the device alone) where sysfs does not tell.
size_t block_family(const KernelViews& views, dev_t device, dev_t* family,
                    size_t capacity);

// Whether a loop device other than `except` (0 for none) that may write is
// attached over the file (`file_device`, `file_inode`), or over one of the
// `count` block devices of `family` (block_device set). A loop whose
// backing is not known counts where `unknown_counts`: it might be the one.
bool writable_loop_over(const KernelViews& views, dev_t file_device,
                        ino_t file_inode, const dev_t* family, size_t count,
                        dev_t except, bool unknown_counts);

// Whether a process other than this one holds the regular file
// (`file_device`, `file_inode`) open for writing or maps it shared and
// writable, or holds a block device of `family` open for writing. Only the
// processes whose descriptors the caller may see are looked at: all of them
// for root, a user's own otherwise.
bool process_writes(const KernelViews& views, dev_t file_device,
                    ino_t file_inode, const dev_t* family, size_t count);

// The path of the device node of block device `device`, as sysfs names it
// under the device directory. False where it has none.
bool block_device_node(const KernelViews& views, dev_t device, char* path,
                       size_t size);

// For a file open at `fd` on overlayfs: the path of the file of the same
// name in the overlay's upper directory, whether or not it exists yet.
// False where the overlay or the name cannot be resolved.
bool overlay_upper_path(const KernelViews& views, int fd, char* path,
                        size_t size);

#endif  // RAVELMARK_TARGET_GUARDS_H_
