#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "platform.h"

// A HANDLE from CreateFileW is never one of the C runtime's descriptors,
// and Windows has no file-size signal: nothing to prepare.
void prepare_process() {}

// The longest message is the device line with a path of 259 units, each
// a control written as four (1036 and the line's own 26); the usage text is
// about 300.
const int MESSAGE_UNITS = 2048;
const unsigned CODE_PAGE_UTF8 = 65001;

size_t encode_for_code_page(const wchar_t* text, size_t length,
                            unsigned code_page, char* out) {
  const bool utf8 = code_page == CODE_PAGE_UTF8;
  size_t bytes = 0;
  for (size_t i = 0; i < length;) {
    const wchar_t c = text[i];
    if (c < 0x80) {
      out[bytes++] = static_cast<char>(c);
      ++i;
      continue;
    }
    int units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
      units = 2;
    const bool lone_surrogate = units == 1 && c >= 0xD800 && c <= 0xDFFF;
    int got = 0;
    if (!lone_surrogate) {
      // No best fit: a path shown with a look-alike letter would name
      // another file. UTF-8 holds every character and takes no flags.
      BOOL used_default = FALSE;
      got = WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS,
                                text + i, units, out + bytes, 4, nullptr,
                                utf8 ? nullptr : &used_default);
      if (used_default)
        got = 0;
    }
    if (got > 0) {
      bytes += static_cast<size_t>(got);
    } else if (utf8) {
      out[bytes++] = '\xEF';
      out[bytes++] = '\xBF';
      out[bytes++] = '\xBD';
    } else {
      out[bytes++] = '?';
    }
    i += static_cast<size_t>(units);
  }
  return bytes;
}

// msvcrt's wide output in the "C" locale turns each character into one
// byte and stops at the first above U+00FF, cutting the line; so messages
// are formatted here and written by the kernel's calls.
static void write_message(DWORD stream, const wchar_t* format, va_list args) {
  wchar_t text[MESSAGE_UNITS];
  int length = _vsnwprintf(text, MESSAGE_UNITS - 1, format, args);
  if (length < 0)
    length = MESSAGE_UNITS - 1;
  // Text mode's line ends, as the C runtime's output had them.
  wchar_t lines[2 * MESSAGE_UNITS];
  size_t units = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] == '\n')
      lines[units++] = '\r';
    lines[units++] = text[i];
  }

  HANDLE out = GetStdHandle(stream);
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return;
  DWORD mode;
  DWORD written;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, lines, static_cast<DWORD>(units), &written, nullptr);
    return;
  }
  // What cmd and PowerShell decode a program's redirected output with.
  unsigned code_page = GetConsoleOutputCP();
  if (code_page == 0)
    code_page = GetOEMCP();
  char bytes[4 * 2 * MESSAGE_UNITS];
  const size_t size = encode_for_code_page(lines, units, code_page, bytes);
  for (size_t done = 0; done < size; done += written) {
    if (!WriteFile(out, bytes + done, static_cast<DWORD>(size - done), &written,
                   nullptr) ||
        written == 0)
      return;
  }
}

void print_message(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(STD_OUTPUT_HANDLE, format, args);
  va_end(args);
}

void print_error(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(STD_ERROR_HANDLE, format, args);
  va_end(args);
}

// Every message is written as it is printed.
void flush_messages() {}

void* buffer_alloc(size_t size) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return _aligned_malloc(size, system.dwPageSize);
}

void buffer_free(void* buffer) { _aligned_free(buffer); }

// Which file a handle is, where the system can say.
struct FileIdentity {
  // The 128-bit identity that stays unique on ReFS, or else the volume
  // serial number and the 64-bit file index; they are never compared.
  bool full;
  ULONGLONG volume;
  BYTE id[16];
};

// Only a file or a volume holds data; a console, NUL and a pipe do not. A
// volume (\\.\c:) has no file identity and is never matched.
static bool identify(HANDLE handle, FileIdentity* identity) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      GetFileType(handle) != FILE_TYPE_DISK)
    return false;
  memset(identity, 0, sizeof *identity);
  FILE_ID_INFO full;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &full, sizeof full)) {
    identity->full = true;
    identity->volume = full.VolumeSerialNumber;
    memcpy(identity->id, full.FileId.Identifier, sizeof identity->id);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION basic;
  if (!GetFileInformationByHandle(handle, &basic))
    return false;
  identity->volume = basic.dwVolumeSerialNumber;
  const ULONGLONG index = (static_cast<ULONGLONG>(basic.nFileIndexHigh) << 32) |
                          basic.nFileIndexLow;
  memcpy(identity->id, &index, sizeof index);
  return true;
}

static bool same_identity(const FileIdentity& one, const FileIdentity& other) {
  return one.full == other.full && one.volume == other.volume &&
         memcmp(one.id, other.id, sizeof one.id) == 0;
}

static bool same_file(const FileIdentity& target, DWORD stream) {
  FileIdentity other;
  return identify(GetStdHandle(stream), &other) && same_identity(target, other);
}

static StreamsOnTarget streams_on_handle(HANDLE target) {
  FileIdentity identity;
  if (!identify(target, &identity))
    return {false, false};
  return {same_file(identity, STD_OUTPUT_HANDLE),
          same_file(identity, STD_ERROR_HANDLE)};
}

static bool is_disk_file(DWORD stream) {
  const HANDLE handle = GetStdHandle(stream);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_DISK;
}

StreamsOnTarget streams_on_path(const Char* path) {
  if (!is_disk_file(STD_OUTPUT_HANDLE) && !is_disk_file(STD_ERROR_HANDLE))
    return {false, false};
  // No access at all, and every kind of sharing: enough to ask which file
  // this is, whoever else holds it.
  HANDLE target = CreateFileW(
      path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, 0, nullptr);
  if (target == INVALID_HANDLE_VALUE)
    return {false, false};
  const StreamsOnTarget streams = streams_on_handle(target);
  CloseHandle(target);
  return streams;
}

StreamsOnTarget streams_on_device(DeviceHandle device) {
  return streams_on_handle(device.handle);
}

// For a write-back pass, the file that `shared` has open, opened again
// sharing reading only: a file that another handle has open for writing
// then fails with a sharing violation, and no other handle can open it for
// writing during the pass, which would put back blocks that were changed
// after it read them. Only a file is told apart, by its handle: a volume or
// a drive has no file identity and keeps `shared`, both sharing flags,
// which Windows needs there (it guards a mounted volume itself). `shared`
// is closed first, as its own write access would conflict with the new
// sharing; a path that names another file by then is refused.
static HANDLE reopen_unshared(const Char* path, HANDLE shared) {
  FileIdentity first;
  if (!identify(shared, &first))
    return shared;
  CloseHandle(shared);
  const HANDLE own =
      CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  FileIdentity second;
  if (own != INVALID_HANDLE_VALUE &&
      !(identify(own, &second) && same_identity(first, second))) {
    CloseHandle(own);
    return INVALID_HANDLE_VALUE;
  }
  return own;
}

bool device_open(const Char* path, bool exclusive, DeviceHandle* device) {
  // Opened first as every target is, with both sharing flags: what it is
  // shows only by its handle. A volume keeps them for both test types, as
  // a file does for a read pass.
  device->handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (device->handle != INVALID_HANDLE_VALUE && exclusive)
    device->handle = reopen_unshared(path, device->handle);
  if (device->handle == INVALID_HANDLE_VALUE)
    return false;
  const DWORD type = GetFileType(device->handle);
  device->is_disk = type == FILE_TYPE_DISK;
  device->waits_for_input = type == FILE_TYPE_PIPE;
  if (type == FILE_TYPE_CHAR) {
    // A console answers GetConsoleMode and a serial port (COM1, AUX, and
    // a file name such as com1.img that Windows reserves for one)
    // GetCommState; NUL and the like answer neither and are read.
    DWORD mode;
    DCB line;
    memset(&line, 0, sizeof line);
    line.DCBlength = sizeof line;
    device->waits_for_input = GetConsoleMode(device->handle, &mode) ||
                              GetCommState(device->handle, &line);
  }
  return true;
}

// Every transfer is preceded by an absolute seek, also where the position
// already follows from the transfer before. Offsets stay below 2^31, so no
// high part is needed.
static void seek_to(HANDLE handle, uint32_t offset) {
  SetFilePointer(handle, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
}

int64_t device_read_at(DeviceHandle device, void* buffer, uint32_t size,
                       uint32_t offset) {
  if (device.waits_for_input)
    return -1;
  seek_to(device.handle, offset);
  DWORD got = 0;
  if (!ReadFile(device.handle, buffer, size, &got, nullptr))
    return -1;
  return got;
}

int64_t device_write_at(DeviceHandle device, const void* buffer, uint32_t size,
                        uint32_t offset) {
  seek_to(device.handle, offset);
  DWORD put = 0;
  if (!WriteFile(device.handle, buffer, size, &put, nullptr))
    return -1;
  return put;
}

bool device_flush(DeviceHandle device) {
  // A file or a volume must take the writes, and any failure counts. A
  // character device has nothing to flush, and a pipe's flush would wait
  // for its reader.
  if (!device.is_disk)
    return true;
  return FlushFileBuffers(device.handle) != 0;
}

void device_close(DeviceHandle device) { CloseHandle(device.handle); }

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
