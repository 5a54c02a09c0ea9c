// The Linux targets that are refused before the pass's open: files of the
// kernel's own interface filesystems and character devices whose open or
// write changes the machine. target_guards-linux.cc defines them; CMake
// compiles it for the Linux builds alone. Each takes the roots of the
// kernel's trees it reads as parameters, so that its tests can hand it a
// tree of their own.
#ifndef RAVELMARK_TARGET_GUARDS_H_
#define RAVELMARK_TARGET_GUARDS_H_

#include <sys/stat.h>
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

#endif  // RAVELMARK_TARGET_GUARDS_H_
