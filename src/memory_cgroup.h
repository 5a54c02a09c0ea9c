// The memory cgroup reader behind buffer_alloc's guard on Linux, where a
// memory limit is enforced by killing the process that touches the page
// beyond it. memory_cgroup-linux.cc defines it; CMake compiles it for the
// Linux builds alone.
#ifndef RAVELMARK_MEMORY_CGROUP_H_
#define RAVELMARK_MEMORY_CGROUP_H_

#include <stdint.h>

// The least room left under the memory limits of the process's memory
// cgroup and those above it, as far as the cgroup namespace shows them,
// from the cgroup list and the mount table at the given paths
// (/proc/self/cgroup and /proc/self/mountinfo): at each cgroup with a limit
// (v1's memory.limit_in_bytes and, for the process's own, its hierarchical
// limit; v2's memory.max), the limit less what is charged to it that no
// reclaim can free, kernel memory included: its usage (v1's
// memory.usage_in_bytes, v2's memory.current) less the file LRU lists and
// v2's reclaimable slab, and never less than the anonymous and unevictable
// lists, which no reclaim empties without swap (with v1's kernel memory
// beside them where the usage cannot be read). v1 where it holds the
// memory controller, else the unified hierarchy.
// UINT64_MAX where there is no limit or it cannot be read.
uint64_t cgroup_memory_room(const char* cgroup_list, const char* mount_table);

// Whether `room`, as cgroup_memory_room gives it, holds a buffer of `size`
// bytes and the headroom beside it: what the process charges beyond the
// buffer once it has looked (its own pages and page tables, the page cache
// of reads in flight, under the sanitizers the buffer's shadow) and what
// memory.stat has not yet counted.
bool cgroup_room_holds(uint64_t room, uint64_t size);

// Makes the process the first that the OOM killer chooses, in its cgroup and
// system-wide, so that where two programs race for the last room it is this
// one that dies, never the other. Any process may raise its own score.
void volunteer_for_oom_kill();

// Replaces a mount table's escapes (\040 for a space, and so on) in one of
// its fields by the bytes they stand for, in place. The target guards read
// the same table.
void unescape_mount_field(char* text);

#endif  // RAVELMARK_MEMORY_CGROUP_H_
