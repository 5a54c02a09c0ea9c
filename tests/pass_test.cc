/*
 * Checks the parts of a timed pass against values worked out beforehand: rate arithmetic, clock,
 * aligned buffers, block reads and writes, and the escaping and encoding of printed names. Larger
 * sets of cases sit in tables, walked by a loop whose message names the failing row. The Linux
 * part builds small cgroup trees under /tmp and the Windows part swaps the process's standard
 * handles; both undo this before the next case. Scratch files have fixed names in the working
 * directory, so two runs there at once would disturb each other.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <time.h>
#endif

#include <string>
#include <vector>

#ifdef __linux__
#include "memory_cgroup.h"
#endif
#include "pass.h"
#include "platform.h"
#include "ravelmark.h"
#include "test_util.h"

namespace {

// A rate is bytes / 1048576 divided by ticks / ticks_per_second: 104857600 bytes in 250 ticks of a
// 1000-tick second are 100 MiB in 0.25 s, so 400. The last row takes the largest 32-bit tick
// count, which must be neither cut nor wrapped.
TEST(TransferRate, IsMibPerSecondOfTheBytesMoved) {
  struct {
    uint64_t bytes, ticks, ticks_per_second;
    double rate;
  } cases[] = {
      {104857600, 1000, 1000, 100.0},              // the span in one second
      {104857600, 250, 1000, 400.0},               // 100000 / elapsed ms
      {104857600, 10000000, 1000000000, 10000.0},  // 10 ms in nanoseconds
      {1048576, 1, 1, 1.0},
      {3 * 1048576 + 524288, 1000000000, 1000000000, 3.5},  // a short device
      {0, 12345, 1000000000, 0.0},                          // an empty one
      {104857600, 0xFFFFFFFFu, 1000, 100000.0 / 4294967295.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(transfer_rate(c.bytes, c.ticks, c.ticks_per_second),
                     c.rate)
        << c.bytes << ' ' << c.ticks;
}

// A span can end within the tick it began in, and dividing by zero would give infinity. Counted as
// one tick of 10000000 a second, 100 MiB gives 100 * 10000000 = 1000000000 MiB/s, which is huge
// but finite.
TEST(TransferRate, ZeroElapsedCountsAsOneTick) {
  const double rate = transfer_rate(104857600, 0, 10000000);
  EXPECT_TRUE(isfinite(rate));
  EXPECT_DOUBLE_EQ(rate, transfer_rate(104857600, 1, 10000000));
}

// Equal neighbours are allowed, since the clock may be read twice within one tick. A step back is
// not: elapsed times are unsigned differences, so it would wrap to a huge count.
TEST(Clock, IsMonotonic) {
  uint64_t last = clock_ticks();
  for (int i = 0; i < 100000; ++i) {
    const uint64_t now = clock_ticks();
    ASSERT_GE(now, last);
    last = now;
  }
}

// A clock that counts whole seconds, or runs at another rate than it
// claims, reads a known sleep wrong; the bounds leave room for a loaded
// machine and an emulator's start.
TEST(Clock, MeasuresAKnownSleep) {
  const uint64_t start = clock_ticks();
#ifdef _WIN32
  Sleep(50);
#else
  const timespec pause = {0, 50000000};
  nanosleep(&pause, nullptr);
#endif
  const uint64_t elapsed = clock_ticks() - start;
  const double ms = 1000.0 * static_cast<double>(elapsed) /
                    static_cast<double>(clock_ticks_per_second());
  // The range is half to ten times the 50 ms slept. A clock of whole seconds reads 0 or 1000 ms
  // here, and both fall outside.
  EXPECT_GE(ms, 25.0);
  EXPECT_LE(ms, 500.0);
  // Two readings a few microseconds apart must differ by less than a
  // millisecond's worth of ticks, or the clock is coarser than the pass
  // needs at 1 KiB blocks.
  // Bounded, so that a clock that never moves fails rather than hangs.
  const uint64_t a = clock_ticks();
  uint64_t b = clock_ticks();
  for (int i = 0; b == a && i < 100000000; ++i)
    b = clock_ticks();
  EXPECT_LT(static_cast<double>(b - a) /
                static_cast<double>(clock_ticks_per_second()),
            0.001);
}

TEST(Buffer, IsPageAligned) {
  for (size_t size : {size_t(1024), size_t(1048576), size_t(104857600)}) {
    void* buffer = buffer_alloc(size);
    // Null must be ruled out first, because address 0 is a multiple of 4096 too and would pass the
    // next check.
    ASSERT_NE(buffer, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u) << size;
    buffer_free(buffer);
  }
}

// A scratch file in the working directory, removed at the end of the test.
struct ScratchFile {
  std::string name;
  // Writes `data` over whatever an earlier run left under the name. A constructor cannot hold an
  // ASSERT, which returns from its function, so a failed open is recorded by EXPECT and the
  // writing is skipped.
  explicit ScratchFile(const std::string& file_name, const std::string& data)
      : name(file_name) {
    FILE* f = fopen(name.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
    }
  }
  // Also runs when an ASSERT leaves the test early. Windows may refuse to remove a file that is
  // still open, so the tests close their handles first.
  ~ScratchFile() { remove(name.c_str()); }
  std::string contents() const {
    std::string data;
    FILE* f = fopen(name.c_str(), "rb");
    if (f == nullptr)
      return "<missing>";
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
      data.append(chunk, got);
    fclose(f);
    return data;
  }
};

// Makes blocks differ by their place. i * 131 alone repeats every 256 bytes, so all 4096-byte
// blocks would look the same; i / 251 adds a shift that grows along the file. Byte 0 is 0, byte
// 4096 is (536576 + 16) & 0xFF = 16 and byte 8192 is 32, so a block read from the wrong offset
// shows.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return data;
}

// The 13288 bytes are three whole blocks and a tail of 1000, so read_block returns 4096 three
// times, then 1000. At offset 16384, past the end, it returns 0 and not an error.
TEST(Device, ReadsWholeBlocksThenTheShortTailThenTheEnd) {
  const std::string data = pattern(3 * 4096 + 1000);
  ScratchFile file("platform_short.bin", data);
  DeviceHandle device;
  ASSERT_TRUE(device_open(widen(file.name).c_str(), true, &device));
  std::vector<char> buffer(4096);
  std::string seen;
  uint32_t offset = 0;
  int64_t got;
  while ((got = read_block(device, buffer.data(), 4096, offset)) == 4096) {
    seen.append(buffer.data(), 4096);
    offset += 4096;
  }
  EXPECT_EQ(got, 1000);
  seen.append(buffer.data(), static_cast<size_t>(got));
  EXPECT_EQ(seen, data);
  EXPECT_EQ(read_block(device, buffer.data(), 4096, offset + 4096), 0);
  device_close(device);
}

// The file must stay 10000 bytes long: an open that truncated would leave 5100 bytes, with zeros
// before the patch.
TEST(Device, WritesInPlaceWithoutTruncating) {
  const std::string data = pattern(10000);
  ScratchFile file("platform_write.bin", data);
  DeviceHandle device;
  ASSERT_TRUE(device_open(widen(file.name).c_str(), false, &device));
  const std::string patch(100, 'Z');
  ASSERT_TRUE(write_block(device, patch.data(), 100, 5000));
  EXPECT_TRUE(device_flush(device));
  device_close(device);
  std::string expected = data;
  expected.replace(5000, 100, patch);
  EXPECT_EQ(file.contents(), expected);
}

TEST(Device, OpenNeverCreates) {
  const std::string name = "platform_absent.bin";
  // A file left by an earlier run would let the open succeed. The result is ignored because the
  // file is usually absent.
  remove(name.c_str());
  DeviceHandle device;
  EXPECT_FALSE(device_open(widen(name).c_str(), false, &device));
  EXPECT_EQ(fopen(name.c_str(), "rb"), nullptr);
}

// Each control character becomes a backslash and exactly three octal digits: 0x1b is \033 and 0x7f
// is \177. The fixed length keeps a following digit apart, as in \0339 for ESC and 9. A backslash
// already in the name is left as it is.
TEST(Output, EscapesControlCharactersInANameAsOctal) {
  const struct {
    // Some literals are split because a hex escape takes in every hex digit after it: \x1b
    // followed directly by 9 would be read as \x1b9. Off Windows, a byte from 0x80 to 0x9F is
    // escaped unless it belongs to a well-formed character outside the C1 range. So \xc3\x85
    // stays, \x85 alone becomes \205, and of the surrogate ED A0 80 only the 80 changes.
    String text, shown;
  } cases[] = {
      {widen("C:\\disk.img"), widen("C:\\disk.img")},
      {widen("a\x1b]0;x\x07\rb"), widen("a\\033]0;x\\007\\015b")},
      {widen("\x01\x1f \x7f~"), widen("\\001\\037 \\177~")},
      {widen("9\x1b"
             "9"),
       widen("9\\0339")},
      {widen(""), widen("")},
#ifdef _WIN32
      {L"\x0085\x009b\x0080\x009f", L"\\205\\233\\200\\237"},
      {L"caf\x00e9\x00a0\x4e2d\xd83d\xde00",
       L"caf\x00e9\x00a0\x4e2d\xd83d\xde00"},
#else
      // UTF-8 is characters: é, a no-break space, a quotation mark whose
      // bytes are 0x80 and 0x9C after its lead, an emoji.
      {widen("caf\xc3\xa9\xc2\xa0\xe2\x80\x9c\xf0\x9f\x98\x80"),
       widen("caf\xc3\xa9\xc2\xa0\xe2\x80\x9c\xf0\x9f\x98\x80")},
      // U+0080 to U+009F in UTF-8: CSI among them.
      {widen("\xc2\x9b"
             "2J\xc2\x80"),
       widen("\\302\\233"
             "2J\\302\\200")},
      // A byte of the C1 range that no sequence holds; any other stray
      // byte as today.
      {widen("\x85\xff\xc2"), widen("\\205\xff\xc2")},
      {widen("\xc3\x85"), widen("\xc3\x85")},
      // Ill-formed: a surrogate and an overlong form are no characters.
      {widen("\xed\xa0\x80"), widen("\xed\xa0\\200")},
      {widen("\xe0\x80\x80"), widen("\xe0\\200\\200")},
      {widen("\xf4\x90\x80\x80"), widen("\xf4\\220\\200\\200")},
#endif
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    Char out[ESCAPED_PATH_CHARS];
    escape_controls(cases[i].text.c_str(), out, ESCAPED_PATH_CHARS);
    EXPECT_TRUE(String(out) == cases[i].shown) << "row " << i;
  }
}

// ESCAPED_PATH_CHARS has to hold the worst case: each of DEVICE_PATH_CHARS - 1 characters grows to
// four, and a terminator follows. With less room the text stops before the escape that does not
// fit, since a cut one would read as something else.
TEST(Output, EscapesTheLongestPathWholeAndOnlyWholeEscapesIntoLess) {
  const String longest(DEVICE_PATH_CHARS - 1, TXT('\x1b'));
  Char out[ESCAPED_PATH_CHARS];
  escape_controls(longest.c_str(), out, ESCAPED_PATH_CHARS);
  String expected;
  for (size_t i = 0; i < longest.size(); ++i)
    expected += widen("\\033");
  EXPECT_TRUE(String(out) == expected);
  const String text = widen("ab\x1b");
  // The text, its four-character escape and the terminator need 7. With 6 the escape is dropped
  // whole, although three of its characters would fit.
  escape_controls(text.c_str(), out, 6);
  EXPECT_TRUE(String(out) == widen("ab")) << "no room for the escape";
  escape_controls(text.c_str(), out, 7);
  EXPECT_TRUE(String(out) == widen("ab\\033"));
  escape_controls(text.c_str(), out, 1);
  EXPECT_TRUE(String(out).empty());
}

#ifdef _WIN32
// A character the code page lacks gives one replacement, whatever its length in UTF-16 units: the
// pair D83D DE00 becomes a single ?, and so does a lone surrogate. In UTF-8 (65001) a lone
// surrogate becomes EF BF BD, the bytes of U+FFFD.
TEST(Output, EncodesEachCharacterForTheCodePageOrAsOneReplacement) {
  struct {
    const wchar_t* text;
    unsigned code_page;
    const char* bytes;
  } cases[] = {
      {L"test completed\r\n", 437, "test completed\r\n"},
      {L"caf\x00E9", 437, "caf\x82"},
      {L"caf\x00E9", 1252, "caf\xE9"},
      {L"\x0444\x0430\x0439\x043B", 866, "\xE4\xA0\xA9\xAB"},
      {L"\x0444\x0430\x0439\x043B", 437, "????"},
      {L"\x65E5\x672C", 932, "\x93\xFA\x96\x7B"},
      {L"\x65E5\x672C", 437, "??"},
      // No best fit: a look-alike letter would name another path.
      {L"\x0100", 437, "?"},
      // A surrogate pair is one character; a lone surrogate one too.
      {L"\xD83D\xDE00.", 437, "?."},
      {L"\xD83D.\xDE00", 437, "?.?"},
      {L"\xD83D\xDE00", 65001, "\xF0\x9F\x98\x80"},
      {L"\x0444\x65E5", 65001, "\xD1\x84\xE6\x97\xA5"},
      {L"\xDE00x\xD83D", 65001, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const size_t length = wcslen(c.text);
    // Four bytes a unit is enough for every row, and the string is then cut to the count returned.
    // The last row has 3 units, so 12 bytes are reserved and 3 + 1 + 3 = 7 used.
    std::string out(4 * length, '\0');
    out.resize(encode_for_code_page(c.text, length, c.code_page, &out[0]));
    EXPECT_EQ(out, c.bytes) << c.code_page << ' ' << c.bytes;
  }
}
#endif

#ifdef __linux__
// A cgroup tree of the test's own: the mount table names directories under
// a scratch directory, "@" in each text standing for it.
struct CgroupCase {
  const char* what;
  const char* cgroup_list;
  const char* mount_table;
  std::vector<std::pair<std::string, std::string>> files;
  // The room expected, which is a limit less what is held under it, or UINT64_MAX where no limit
  // applies.
  uint64_t limit;
};

std::string with_root(const std::string& text, const std::string& root) {
  std::string out;
  for (char c : text)
    out += c == '@' ? root : std::string(1, c);
  return out;
}

void write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// For the cgroup and those above it the room is the limit less the memory held, and the least is
// the answer. Held is the usage less the file lists and reclaimable slab, or the anonymous and
// unevictable lists if they come to more. Without a usage file those lists count, with v1's kernel
// memory added where it is given. More held than the limit gives 0, not a wrapped difference.
TEST(MemoryRoom, IsTheLeastLeftUnderTheCgroupsLimitsAndThoseAbove) {
  const uint64_t none = UINT64_MAX;
  const uint64_t MB = 1048576;
  // The unified row has an optional field, shared:9, before the dash and the other two have none,
  // so the filesystem type has to be found after the dash and not at a fixed column.
  const char* hybrid_table =
      "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu\n"
      "36 32 0:33 / @/memory rw,relatime - cgroup cgroup rw,memory\n"
      "42 32 0:39 / @/unified rw shared:9 - cgroup2 cgroup2 rw\n";
  // For the row of /s/t/u this one mount shows three levels: u leaves 80000000 - 1000 and t has no
  // limit, but s leaves 50000000 - (20000000 + 8000000 + 2000000) = 20000000, which is the least.
  const char* unified_table = "30 23 0:26 / @/v2 rw - cgroup2 cgroup2 rw\n";
  // This is 2^63 - 4096, which v1 shows when no limit is set. It has to give UINT64_MAX, not a
  // very large finite room.
  const std::string v1_unlimited = "9223372036854771712\n";
  // Two rows worked through, in MiB. With a v1 limit of 200, a usage of 130 and 5 + 3 on the file
  // lists, 122 is held and 78 left. With a limit of 100, a usage of 10 and 9 on a file list, the
  // usage alone would say 1 is held, but the anonymous list has 20, so 80 is left.
  const CgroupCase cases[] = {
      {"v1: the hierarchical limit, less the anonymous and unevictable lists",
       "4:memory:/a/b\n0::/\n",
       hybrid_table,
       {{"memory/a/b/memory.limit_in_bytes", v1_unlimited},
        {"memory/a/b/memory.stat",
         "cache 30000000\nrss 1\nactive_anon 7\n"
         "hierarchical_memory_limit 41943040\n"
         "total_cache 30000000\ntotal_rss 1048576\ntotal_shmem 1048576\n"
         "total_inactive_anon 1048576\ntotal_active_anon 524288\n"
         "total_inactive_file 30000000\ntotal_unevictable 524288\n"}},
       38 * MB},
      {"v1: memory freed lazily is in total_rss, on the file lists, not held",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "67108864\n"},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 67108864\ntotal_rss 48758784\n"
         "total_inactive_anon 4194304\ntotal_active_anon 0\n"
         "total_inactive_file 41943040\ntotal_unevictable 0\n"}},
       60 * MB},
      {"v1: shared memory is on the anonymous lists, not counted twice",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "41943040\n"},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 41943040\ntotal_cache 10485760\n"
         "total_rss 0\ntotal_shmem 10485760\n"
         "total_inactive_anon 10485760\ntotal_active_anon 0\n"}},
       30 * MB},
      {"v1: the cgroup's own limit",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "41943040\n"},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 9223372036854771712\n"
         "total_inactive_anon 0\n"}},
       40 * MB},
      {"v1: kernel memory in the usage counts, pipe buffers among it",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "209715200\n"},
        {"memory/a/memory.usage_in_bytes", "136314880\n"},
        {"memory/a/memory.kmem.usage_in_bytes", "127926272\n"},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 209715200\ntotal_cache 8388608\n"
         "total_inactive_anon 2097152\ntotal_active_anon 0\n"
         "total_inactive_file 5242880\ntotal_active_file 3145728\n"
         "total_unevictable 0\n"}},
       78 * MB},
      {"v1: the page cache in the usage is room",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "209715200\n"},
        {"memory/a/memory.usage_in_bytes", "199229440\n"},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 209715200\ntotal_inactive_anon 5242880\n"
         "total_inactive_file 188743680\ntotal_active_file 5242880\n"}},
       195 * MB},
      {"v1 without the usage: the kernel's memory beside the lists",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "209715200\n"},
        {"memory/a/memory.kmem.usage_in_bytes", "125829120\n"},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 209715200\ntotal_inactive_anon 2097152\n"
         "total_inactive_file 41943040\n"}},
       78 * MB},
      {"v1: a usage below the anonymous lists, which count then",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "104857600\n"},
        {"memory/a/memory.usage_in_bytes", "10485760\n"},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 104857600\ntotal_inactive_anon 20971520\n"
         "total_inactive_file 9437184\n"}},
       80 * MB},
      {"v1: an ancestor's usage counts under its own limit",
       "4:memory:/a/b\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", "209715200\n"},
        {"memory/a/memory.usage_in_bytes", "157286400\n"},
        {"memory/a/memory.stat", "total_inactive_file 10485760\n"},
        {"memory/a/b/memory.limit_in_bytes", v1_unlimited},
        {"memory/a/b/memory.usage_in_bytes", "1048576\n"},
        {"memory/a/b/memory.stat",
         "hierarchical_memory_limit 209715200\ntotal_inactive_anon 1048576\n"}},
       60 * MB},
      {"v1 unlimited, a number near 2^63",
       "4:memory:/a\n",
       hybrid_table,
       {{"memory/a/memory.limit_in_bytes", v1_unlimited},
        {"memory/a/memory.stat",
         "hierarchical_memory_limit 9223372036854771712\n"}},
       none},
      {"v1 among other controllers",
       "5:cpu,memory:/x\n",
       "36 32 0:33 / @/cm rw - cgroup cgroup rw,cpu,memory\n",
       {{"cm/x/memory.stat", "hierarchical_memory_limit 1048576\n"}},
       MB},
      {"hybrid: memory on v1 alone, v2's memory.max not read",
       "4:memory:/a\n0::/a\n",
       hybrid_table,
       {{"memory/a/memory.stat", "hierarchical_memory_limit 9000000000\n"},
        {"unified/a/memory.max", "1024\n"},
        {"unified/a/memory.stat", "anon 0\n"}},
       9000000000},
      {"v2: what another cgroup below an ancestor holds counts there",
       "0::/s/t/u\n",
       unified_table,
       {{"v2/s/memory.max", "50000000\n"},
        {"v2/s/memory.stat",
         "anon 25000000\nfile 1\nshmem 5000000\ninactive_anon 20000000\n"
         "active_anon 8000000\ninactive_file 1\nunevictable 2000000\n"},
        {"v2/s/t/memory.max", "max\n"},
        {"v2/s/t/memory.stat", "inactive_anon 1000\n"},
        {"v2/s/t/u/memory.max", "80000000\n"},
        {"v2/s/t/u/memory.stat", "active_anon 1000\n"}},
       20000000},
      {"v2: the cgroup's own limit, page cache not counted",
       "0::/s/t\n",
       unified_table,
       {{"v2/s/memory.max", "max\n"},
        {"v2/s/memory.stat", "active_anon 1\n"},
        {"v2/s/t/memory.max", "41943040\n"},
        {"v2/s/t/memory.stat",
         "anon 1048576\nfile 40000000\nshmem 0\nactive_anon 524288\n"
         "inactive_anon 524288\ninactive_file 40000000\n"}},
       39 * MB},
      {"v2: more held than the limit leaves no room",
       "0::/s\n",
       unified_table,
       {{"v2/s/memory.max", "1048576\n"},
        {"v2/s/memory.stat", "inactive_anon 2097152\n"}},
       0},
      {"v2: memory freed lazily is in anon, on the file lists, not held",
       "0::/s\n",
       unified_table,
       {{"v2/s/memory.max", "67108864\n"},
        {"v2/s/memory.stat",
         "anon 48758784\nfile 41943040\nanon_thp 0\ninactive_anon 4194304\n"
         "active_anon 0\ninactive_file 41943040\nactive_file 0\n"
         "unevictable 0\n"}},
       60 * MB},
      {"v2: kernel memory in memory.current counts, pipe buffers among it",
       "0::/s\n",
       unified_table,
       {{"v2/s/memory.max", "209715200\n"},
        {"v2/s/memory.current", "136314880\n"},
        {"v2/s/memory.stat",
         "anon 2097152\nfile 8388608\nkernel 125829120\n"
         "inactive_anon 2097152\nactive_anon 0\ninactive_file 4194304\n"
         "active_file 4194304\nunevictable 0\nslab_reclaimable 2097152\n"}},
       80 * MB},
      {"v2: reclaimable slab is room",
       "0::/s\n",
       unified_table,
       {{"v2/s/memory.max", "209715200\n"},
        {"v2/s/memory.current", "104857600\n"},
        {"v2/s/memory.stat",
         "anon 10485760\nfile 0\ninactive_anon 10485760\n"
         "slab_reclaimable 62914560\nslab_unreclaimable 31457280\n"}},
       160 * MB},
      {"v2: shared memory, in `file` but on the anonymous lists, is held",
       "0::/s\n",
       unified_table,
       {{"v2/s/memory.max", "209715200\n"},
        {"v2/s/memory.current", "104857600\n"},
        {"v2/s/memory.stat",
         "anon 0\nfile 94371840\nshmem 83886080\ninactive_anon 83886080\n"
         "inactive_file 10485760\nactive_file 0\nslab_reclaimable 0\n"}},
       110 * MB},
      {"v2: what an ancestor holds in kernel memory counts there",
       "0::/s/t\n",
       unified_table,
       {{"v2/s/memory.max", "209715200\n"},
        {"v2/s/memory.current", "146800640\n"},
        {"v2/s/memory.stat", "inactive_file 20971520\n"},
        {"v2/s/t/memory.max", "max\n"},
        {"v2/s/t/memory.current", "1048576\n"},
        {"v2/s/t/memory.stat", "inactive_anon 1048576\n"}},
       80 * MB},
      {"v2: max throughout",
       "0::/s\n",
       unified_table,
       {{"v2/s/memory.max", "max\n"}, {"v2/s/memory.stat", "anon 5\n"}},
       none},
      {"v2 mounted from inside the hierarchy (a container's view)",
       "0::/outer/inner\n",
       "30 23 0:26 /outer @/v2 rw - cgroup2 cgroup2 rw\n",
       {{"v2/inner/memory.max", "41943040\n"},
        {"v2/inner/memory.stat", "anon 0\n"}},
       40 * MB},
      {"a mount point with an escaped space",
       "0::/s\n",
       "30 23 0:26 / @/with\\040space rw - cgroup2 cgroup2 rw\n",
       {{"with space/s/memory.max", "41943040\n"},
        {"with space/s/memory.stat", "anon 0\n"}},
       40 * MB},
      {"a mount covered by another: the next one that shows the cgroup",
       "0::/s\n",
       "30 23 0:26 / @/covered rw - cgroup2 cgroup2 rw\n"
       "31 23 0:26 / @/v2 rw - cgroup2 cgroup2 rw\n",
       {{"v2/s/memory.max", "41943040\n"}, {"v2/s/memory.stat", "anon 0\n"}},
       40 * MB},
      {"a cgroup outside the mount's root",
       "0::/elsewhere\n",
       "30 23 0:26 /outer @/v2 rw - cgroup2 cgroup2 rw\n",
       {{"v2/memory.max", "1\n"}, {"v2/memory.stat", "anon 0\n"}},
       none},
      {"no memory hierarchy mounted",
       "4:memory:/a\n",
       "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu\n",
       {},
       none},
      {"a limit that is not a number",
       "0::/s\n",
       unified_table,
       {{"v2/s/memory.max", "41943040x\n"}, {"v2/s/memory.stat", "anon 0\n"}},
       none},
  };
  for (const CgroupCase& c : cases) {
    char scratch[] = "/tmp/ravelmark-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string root = scratch;
    // In the order made, parents before children, so that the reverse order below removes each
    // directory after those inside it.
    std::vector<std::string> made;
    for (const auto& file : c.files) {
      const std::string path = root + "/" + file.first;
      // The search starts after the slash that follows the root, and the file name has no slash
      // after it, so neither is made as a directory here. memory/a/memory.stat makes memory, then
      // memory/a.
      for (size_t slash = root.size() + 1;
           (slash = path.find('/', slash)) != std::string::npos; ++slash) {
        const std::string directory = path.substr(0, slash);
        // Files of one case share directories, and mkdir fails for one that exists, so each is
        // recorded once.
        if (mkdir(directory.c_str(), 0700) == 0)
          made.push_back(directory);
      }
      write_text(path, file.second);
    }
    write_text(root + "/cgroup", c.cgroup_list);
    write_text(root + "/mountinfo", with_root(c.mount_table, root));
    EXPECT_EQ(cgroup_memory_room((root + "/cgroup").c_str(),
                                 (root + "/mountinfo").c_str()),
              c.limit)
        << c.what;
    for (const auto& file : c.files)
      remove((root + "/" + file.first).c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      rmdir(it->c_str());
    remove((root + "/cgroup").c_str());
    remove((root + "/mountinfo").c_str());
    EXPECT_EQ(rmdir(scratch), 0) << c.what;
  }
}

// The second argument is the buffer's size. A room of 26 MiB is refused for 25 MiB and one of 40
// MiB accepted for 12.5 MiB, so the headroom is more than 1 MiB and at most 27.5 MiB.
TEST(MemoryRoom, HoldsTheBufferAndTheHeadroomBesideIt) {
  const uint64_t MB = 1048576;
  EXPECT_TRUE(cgroup_room_holds(UINT64_MAX, 100 * MB)) << "no limit";
  EXPECT_TRUE(cgroup_room_holds(40 * MB, 12800 * 1024));
  // What the process and the kernel charge beside the buffer and what
  // memory.stat has not counted yet: a few MiB, never nothing.
  EXPECT_FALSE(cgroup_room_holds(25 * MB, 25 * MB));
  EXPECT_FALSE(cgroup_room_holds(26 * MB, 25 * MB));
  // With the room the smaller number, an unsigned room - size would wrap to a huge value and pass,
  // so this order needs its own check.
  EXPECT_FALSE(cgroup_room_holds(MB, 25 * MB)) << "less than the buffer";
  EXPECT_FALSE(cgroup_room_holds(0, 1024));
}

// In each call one path is under /proc and the other absent, so either one missing is enough to
// mean no limit.
TEST(MemoryRoom, MissingFilesMeanNoLimit) {
  EXPECT_EQ(cgroup_memory_room("/nonexistent/cgroup", "/proc/self/mountinfo"),
            UINT64_MAX);
  EXPECT_EQ(cgroup_memory_room("/proc/self/cgroup", "/nonexistent/mountinfo"),
            UINT64_MAX);
}
#endif

#ifdef _WIN32
// Whether a client opened the pipe server's instance since it was made.
bool client_came(HANDLE server) {
  OVERLAPPED wait = {};
  wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL connected = ConnectNamedPipe(server, &wait);
  // Read at once, since CancelIo and CloseHandle may set another error.
  const DWORD error = GetLastError();
  if (!connected && error == ERROR_IO_PENDING)
    CancelIo(server);
  CloseHandle(wait.hEvent);
  // ERROR_PIPE_CONNECTED means that a client came before this call and is still there,
  // ERROR_NO_DATA that it came and has closed its end. A pending wait means that none came.
  return !connected &&
         (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA);
}

// Opening a named pipe connects to its server, and a serial port's name
// opens the port: a path is opened to be identified only where a standard
// stream is a disk file and could be the target.
TEST(Streams, APathIsOpenedOnlyWhenAStreamIsADiskFile) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  const HANDLE nul =
      CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  // Made before the handle is opened, as OPEN_EXISTING needs the file. The handle is closed at the
  // end of the test, before the destructor removes the file.
  ScratchFile log("streams_disk.txt", "");
  const HANDLE disk = CreateFileW(L"streams_disk.txt", GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  struct {
    HANDLE output, error;
    bool opened;
  } cases[] = {{nul, nul, false}, {disk, nul, true}, {nul, disk, true}};
  // Keeps the pipe names of the cases apart. It is raised as the name is made, so the messages
  // count cases from 1.
  int n = 0;
  for (const auto& c : cases) {
    wchar_t name[64];
    _snwprintf(name, 64, L"\\\\.\\pipe\\ravelmark-test-%lu-%d",
               GetCurrentProcessId(), n++);
    const HANDLE server =
        CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    SetStdHandle(STD_OUTPUT_HANDLE, c.output);
    SetStdHandle(STD_ERROR_HANDLE, c.error);
    // The handles are swapped only around this call, so the checks below run with the process's
    // own back in place.
    const StreamsOnTarget streams = streams_on_path(name);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
    // Even where the pipe was opened, it is neither the disk file nor NUL, so no stream may be
    // reported as being on it.
    EXPECT_FALSE(streams.output || streams.error) << n;
    EXPECT_EQ(client_came(server), c.opened) << n;
    CloseHandle(server);
  }
  CloseHandle(disk);
  CloseHandle(nul);
}
#endif

}  // namespace
