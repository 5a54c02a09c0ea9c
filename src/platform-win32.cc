#include <malloc.h>
#include <windows.h>

#include "platform.h"

// A HANDLE from CreateFileW is never one of the C runtime's descriptors,
// and Windows has no file-size signal: nothing to prepare.
void prepare_process() {}

void* buffer_alloc(size_t size) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return _aligned_malloc(size, system.dwPageSize);
}

void buffer_free(void* buffer) { _aligned_free(buffer); }

bool device_open(const Char* path, bool exclusive, DeviceHandle* device) {
  // Windows itself refuses writes into a mounted volume's filesystem, so
  // sharing stays as it is for both test types.
  (void)exclusive;
  *device = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
  return *device != INVALID_HANDLE_VALUE;
}

// Every transfer is preceded by an absolute seek, also where the position
// already follows from the transfer before. Offsets stay below 2^31, so no
// high part is needed.
static void seek_to(HANDLE handle, uint32_t offset) {
  SetFilePointer(handle, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
}

int64_t device_read_at(DeviceHandle device, void* buffer, uint32_t size,
                       uint32_t offset) {
  char* bytes = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    seek_to(device, offset + done);
    DWORD got = 0;
    if (!ReadFile(device, bytes + done, size - done, &got, nullptr))
      return -1;
    if (got == 0)
      break;
    done += got;
  }
  return done;
}

bool device_write_at(DeviceHandle device, const void* buffer, uint32_t size,
                     uint32_t offset) {
  const char* bytes = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    seek_to(device, offset + done);
    DWORD put = 0;
    if (!WriteFile(device, bytes + done, size - done, &put, nullptr))
      return false;
    if (put == 0)
      return false;
    done += put;
  }
  return true;
}

void device_close(DeviceHandle device) { CloseHandle(device); }

uint64_t clock_ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

uint64_t clock_ticks_per_second() {
  LARGE_INTEGER rate;
  QueryPerformanceFrequency(&rate);
  return static_cast<uint64_t>(rate.QuadPart);
}
