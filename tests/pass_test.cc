#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <string>
#include <vector>

#include "platform.h"
#include "ravelmark.h"
#include "test_util.h"

namespace {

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

TEST(TransferRate, ZeroElapsedCountsAsOneTick) {
  const double rate = transfer_rate(104857600, 0, 10000000);
  EXPECT_TRUE(isfinite(rate));
  EXPECT_DOUBLE_EQ(rate, transfer_rate(104857600, 1, 10000000));
}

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
    ASSERT_NE(buffer, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u) << size;
    buffer_free(buffer);
  }
}

// A scratch file in the working directory, removed at the end of the test.
struct ScratchFile {
  std::string name;
  explicit ScratchFile(const std::string& file_name, const std::string& data)
      : name(file_name) {
    FILE* f = fopen(name.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
    }
  }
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

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return data;
}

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
  remove(name.c_str());
  DeviceHandle device;
  EXPECT_FALSE(device_open(widen(name).c_str(), false, &device));
  EXPECT_EQ(fopen(name.c_str(), "rb"), nullptr);
}

#ifdef _WIN32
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
    std::string out(4 * length, '\0');
    out.resize(encode_for_code_page(c.text, length, c.code_page, &out[0]));
    EXPECT_EQ(out, c.bytes) << c.code_page << ' ' << c.bytes;
  }
}
#endif

}  // namespace
