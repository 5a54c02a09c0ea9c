#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "memory_cgroup.h"

// Whether `word` is one of the comma-separated items of `list`.
static bool listed(const char* list, size_t length, const char* word) {
  const size_t word_length = strlen(word);
  const char* end = list + length;
  for (const char* item = list; item < end;) {
    const char* comma = static_cast<const char*>(
        memchr(item, ',', static_cast<size_t>(end - item)));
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
void unescape_mount_field(char* text) {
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
// mount of type `type` ("cgroup2", or "cgroup" with the memory controller),
// the one after `skip` others that show it: a mount can be covered by
// another mounted over it, and then a later one may still be reached.
static bool find_cgroup_directory(const char* mount_table, const char* type,
                                  bool memory_controller, const char* cgroup,
                                  int skip, CgroupDirectory* directory) {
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
    if (written <= 0 || static_cast<size_t>(written) >= sizeof directory->path)
      continue;
    directory->mount_length = strlen(mount_point);
    found = skip-- == 0;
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

// What one version of the memory controller calls its files.
struct MemoryFiles {
  // The cgroup's own limit, a number or "max".
  const char* limit;
  // Everything charged to the cgroup and all below it, kernel memory
  // included: slab, page tables, kernel stacks, pipe buffers and socket
  // buffers count against the limit as much as a process's own pages.
  const char* usage;
  // In memory.stat, of the cgroup and all below it: what reclaim frees of
  // that charge, the file LRU lists (page cache, and memory a process freed
  // lazily with MADV_FREE, which stays mapped but moves there) and v2's
  // reclaimable slab (dentries and inodes). Shared memory (tmpfs, shm) is
  // swap-backed and kept on the anonymous lists, so it is not among them.
  const char* reclaimable[3];
  // In memory.stat: the LRU lists that no reclaim empties without swap,
  // anonymous memory and shared memory alike: what the cgroup holds at
  // least, where its usage cannot be read or lags.
  const char* unreclaimable[3];
  // Where the usage cannot be read, v1's kernel memory, added to the lists.
  const char* kernel;
  // In memory.stat: v1's limit over the cgroup and every one above it,
  // those beyond the namespace's view included.
  const char* hierarchical_limit;
};

const MemoryFiles MEMORY_FILES_V1 = {
    "memory.limit_in_bytes",
    "memory.usage_in_bytes",
    {"total_inactive_file ", "total_active_file ", nullptr},
    {"total_active_anon ", "total_inactive_anon ", "total_unevictable "},
    "memory.kmem.usage_in_bytes",
    "hierarchical_memory_limit "};
const MemoryFiles MEMORY_FILES_V2 = {
    "memory.max",
    "memory.current",
    {"inactive_file ", "active_file ", "slab_reclaimable "},
    {"active_anon ", "inactive_anon ", "unevictable "},
    nullptr,
    nullptr};

// v1 reads "unlimited" as the largest page-aligned signed number, near 2^63.
const uint64_t NO_MEMORY_LIMIT = UINT64_C(1) << 62;

static uint64_t saturating_add(uint64_t one, uint64_t other) {
  return other > UINT64_MAX - one ? UINT64_MAX : one + other;
}

// The sum of the counters of `stat_file` that `counters` names (a null name
// ends them).
static uint64_t sum_of(const char* stat_file,
                       const char* const (&counters)[3]) {
  uint64_t sum = 0;
  uint64_t value;
  for (const char* counter : counters) {
    if (counter != nullptr && read_number(stat_file, counter, &value))
      sum = saturating_add(sum, value);
  }
  return sum;
}

// What the cgroup at `directory` holds that no reclaim can free: its usage
// less what reclaim frees, and never less than its anonymous and
// unevictable lists.
static uint64_t held_at(const char* directory, const char* stat_file,
                        const MemoryFiles& files) {
  char file[sizeof(CgroupDirectory::path) + 32];
  uint64_t held = sum_of(stat_file, files.unreclaimable);
  uint64_t value;
  snprintf(file, sizeof file, "%s/%s", directory, files.usage);
  if (read_number(file, "", &value)) {
    const uint64_t reclaimable = sum_of(stat_file, files.reclaimable);
    if (value > reclaimable && value - reclaimable > held)
      held = value - reclaimable;
    return held;
  }
  if (files.kernel != nullptr) {
    snprintf(file, sizeof file, "%s/%s", directory, files.kernel);
    if (read_number(file, "", &value))
      held = saturating_add(held, value);
  }
  return held;
}

// The room left under the limit of the cgroup at `directory`: none is
// UINT64_MAX.
static uint64_t room_at(const char* directory, const MemoryFiles& files,
                        bool own) {
  char file[sizeof(CgroupDirectory::path) + 32];
  char stat_file[sizeof file];
  snprintf(stat_file, sizeof stat_file, "%s/memory.stat", directory);
  uint64_t limit = UINT64_MAX;
  uint64_t value;
  snprintf(file, sizeof file, "%s/%s", directory, files.limit);
  if (read_number(file, "", &value))
    limit = value;
  if (own && files.hierarchical_limit != nullptr &&
      read_number(stat_file, files.hierarchical_limit, &value) && value < limit)
    limit = value;
  if (limit >= NO_MEMORY_LIMIT)
    return UINT64_MAX;
  const uint64_t held = held_at(directory, stat_file, files);
  return held >= limit ? 0 : limit - held;
}

uint64_t cgroup_memory_room(const char* cgroup_list, const char* mount_table) {
  uint64_t room = UINT64_MAX;
  FILE* list = fopen(cgroup_list, "re");
  if (list == nullptr)
    return room;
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
    const char* controllers = strsep(&rest, ":");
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

  const bool v1 = v1_path[0] != 0;
  if (!v1 && v2_path[0] == 0)
    return room;
  const MemoryFiles& files = v1 ? MEMORY_FILES_V1 : MEMORY_FILES_V2;
  // The first mount that shows the cgroup's own files.
  CgroupDirectory directory;
  char own_stat[sizeof directory.path + 32];
  for (int skip = 0;; ++skip) {
    if (!find_cgroup_directory(mount_table, v1 ? "cgroup" : "cgroup2", v1,
                               v1 ? v1_path : v2_path, skip, &directory))
      return room;
    snprintf(own_stat, sizeof own_stat, "%s/memory.stat", directory.path);
    if (access(own_stat, R_OK) == 0)
      break;
  }
  // Each cgroup up to the top of the mount has its own limit, over what it
  // and those below it hold: the least room left counts.
  for (bool own = true;; own = false) {
    const uint64_t here = room_at(directory.path, files, own);
    if (here < room)
      room = here;
    char* slash = strrchr(directory.path, '/');
    if (slash == nullptr ||
        static_cast<size_t>(slash - directory.path) < directory.mount_length)
      break;
    *slash = 0;
  }
  return room;
}

#if defined(__SANITIZE_ADDRESS__)
#define RAVELMARK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVELMARK_ADDRESS_SANITIZER 1
#endif
#endif

// Measured in v1 cgroups whose limit was a block of 1, 25 or 100 MiB plus 0,
// 128 KiB, 256 KiB, 512 KiB or 1 to 8 MiB, on 15 CPUs, the tool run without
// the guard: with its file in the page cache the kernel killed it up to the
// block plus 128 KiB; with the file's pages to be read, whose page cache the
// reads charge to the cgroup while they are in flight, up to the block plus
// 5 MiB (1 run in 4 at 100 MiB, 1 in 10 at 25 MiB plus 4 MiB), never from
// plus 6 MiB on. Under qemu-user, which holds some 6 MiB when the tool
// looks, it was killed up to the block plus 10 MiB (1 run in 4), so it grew
// up to some 6 MiB after the look. memory.stat lagged 40 MiB just taken by
// another process by under 100 KiB. With 8 MiB, no run was killed at the
// tightest limits the guard accepts (46 runs: native, under qemu-user and
// under the sanitizers, blocks of 25 and 100 MiB, the file to be read).
const uint64_t MEMORY_HEADROOM = UINT64_C(8) << 20;

bool cgroup_room_holds(uint64_t room, uint64_t size) {
  uint64_t needed = MEMORY_HEADROOM;
#ifdef RAVELMARK_ADDRESS_SANITIZER
  // AddressSanitizer's shadow, a byte for every 8 of the buffer, is touched
  // with it. Measured: the block's eighth and some 1.5 MiB of its own, which
  // the headroom covers.
  needed += size / 8;
#endif
  return room >= size && room - size >= needed;
}

void volunteer_for_oom_kill() {
  int fd;
  do {
    fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return;  // a kernel without it, or no /proc: nothing to raise
  static const char most[] = "1000";
  ssize_t written;
  do {
    written = write(fd, most, sizeof most - 1);
  } while (written < 0 && errno == EINTR);
  close(fd);
}
