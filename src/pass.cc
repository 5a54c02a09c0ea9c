#include "pass.h"

#include <string.h>

#include "platform.h"
#include "ravelmark.h"
#include "target_output.h"

double transfer_rate(uint64_t bytes, uint64_t ticks,
                     uint64_t ticks_per_second) {
  // A pass shorter than the clock's resolution reads as zero; one tick is
  // the closest true bound and keeps the rate finite.
  if (ticks == 0)
    ticks = 1;
  const double seconds =
      static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
  return static_cast<double>(bytes) / BYTES_PER_MIB / seconds;
}

int64_t read_block(DeviceHandle device, void* buffer, uint32_t size,
                   uint32_t offset) {
  char* bytes = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    const int64_t got =
        device_read_at(device, bytes + done, size - done, offset + done);
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

bool write_block(DeviceHandle device, const void* buffer, uint32_t size,
                 uint32_t offset) {
  const char* bytes = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    const int64_t put =
        device_write_at(device, bytes + done, size - done, offset + done);
    // A device that takes nothing would otherwise be asked forever.
    if (put <= 0)
      return false;
    done += static_cast<uint32_t>(put);
  }
  return true;
}

static unsigned unit_at(const Char* text, size_t at) {
#ifdef _WIN32
  return static_cast<unsigned>(text[at]);
#else
  return static_cast<unsigned char>(text[at]);
#endif
}

static bool control_unit(unsigned unit) {
  return unit < 0x20 || unit == 0x7f || (unit >= 0x80 && unit <= 0x9f);
}

#ifndef _WIN32
// The length of the well-formed UTF-8 sequence at `text`, 0 where none
// starts there (Unicode's table of well-formed byte sequences). It reads no
// further than the first byte out of range, the terminator included.
static size_t utf8_sequence_length(const char* text) {
  const unsigned lead = unit_at(text, 0);
  size_t length;
  unsigned low = 0x80;
  unsigned high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      low = 0xa0;  // no overlong form
    else if (lead == 0xed)
      high = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      low = 0x90;  // no overlong form
    else if (lead == 0xf4)
      high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (unit_at(text, 1) < low || unit_at(text, 1) > high)
    return 0;
  for (size_t i = 2; i < length; ++i) {
    if (unit_at(text, i) < 0x80 || unit_at(text, i) > 0xbf)
      return 0;
  }
  return length;
}
#endif

void escape_controls(const Char* text, Char* out, size_t capacity) {
  if (capacity == 0)
    return;
  size_t used = 0;
  for (size_t i = 0; text[i] != 0;) {
    const unsigned unit = unit_at(text, i);
    size_t units = 1;
    bool escaped = control_unit(unit);
#ifndef _WIN32
    // A byte from 0x80 on is a control of its own only where no well-formed
    // UTF-8 sequence holds it; a sequence is one character, escaped whole
    // where it is U+0080 to U+009F.
    const size_t sequence = unit >= 0x80 ? utf8_sequence_length(text + i) : 0;
    if (sequence != 0) {
      units = sequence;
      escaped = unit == 0xc2 && unit_at(text, i + 1) <= 0x9f;
    }
#endif
    if ((escaped ? 4 * units : units) >= capacity - used)
      break;
    for (size_t k = i; k < i + units; ++k) {
      if (!escaped) {
        out[used++] = text[k];
        continue;
      }
      // Three octal digits always: a digit after the escape stays itself.
      const unsigned value = unit_at(text, k);
      out[used++] = TXT('\\');
      out[used++] = static_cast<Char>(TXT('0') + (value >> 6));
      out[used++] = static_cast<Char>(TXT('0') + ((value >> 3) & 7));
      out[used++] = static_cast<Char>(TXT('0') + (value & 7));
    }
    i += units;
  }
  out[used] = 0;
}

void run_timed_pass(const TestRequest* request) {
  const uint32_t block_size = static_cast<uint32_t>(request->block_size);
  void* buffer = buffer_alloc(block_size);
  if (buffer == nullptr) {
    if (!refuse_if_output_goes_into(request->device_path))
      print_message(TXT("not enough memory for testing\n"));
    return;
  }
  // The system maps a fresh buffer's pages on first touch. Touch them now,
  // so that the timed span holds the device's transfers and not our own page
  // faults: at 100 MiB blocks those would halve a cached figure.
  memset(buffer, 0, block_size);
  DeviceHandle device;
  if (!device_open(request->device_path, request->write_back, &device)) {
    if (!refuse_if_output_goes_into(request->device_path)) {
      Char shown[ESCAPED_PATH_CHARS];
      escape_controls(request->device_path, shown, ESCAPED_PATH_CHARS);
      print_message(DEVICE_MESSAGE, shown);
    }
    explain_drive_letter(request);
    buffer_free(buffer);
    return;
  }
  // The target itself, whatever name it was opened by. Only a target that
  // failed to open is identified by its path: on Windows, opening a named
  // pipe to identify it would take the instance the pass opens.
  if (refuse_if_output_is_target(streams_on_device(device))) {
    device_close(device);
    buffer_free(buffer);
    return;
  }
  print_message(TXT("test started, please wait...\n"));
  // Let a pipe or a log see the line now; this is outside the timed span.
  flush_messages();

  uint64_t bytes_read = 0;
  bool failed = false;
  const uint64_t start = clock_ticks();
  for (uint32_t offset = 0; offset < static_cast<uint32_t>(TEST_SPAN);
       offset += block_size) {
    const int64_t got = read_block(device, buffer, block_size, offset);
    // A target with nothing to read at its start measured nothing; a rate
    // of 0 would pass for the speed of a device.
    if (got < 0 || (got == 0 && offset == 0)) {
      print_message(TXT("disk read error\n"));
      failed = true;
      break;
    }
    // Only the bytes the read delivered go back, so a short device is
    // never extended and nothing unread is written.
    if (request->write_back && got > 0 &&
        !write_block(device, buffer, static_cast<uint32_t>(got), offset)) {
      print_message(TXT("disk write error\n"));
      failed = true;
      break;
    }
    bytes_read += static_cast<uint64_t>(got);
    if (got < block_size)
      break;  // the device ends here
  }
  const uint64_t end = clock_ticks();
  // The pass ends when its last write is in the system's cache. A block
  // device writes that cache back later, and a block it refuses then would
  // go unreported; so, outside the timed span, the writes are made to reach
  // the device before the pass is called complete.
  if (request->write_back && !failed && !device_flush(device)) {
    print_message(TXT("disk write error\n"));
    failed = true;
  }
  device_close(device);

  if (!failed)
    print_message(
        TXT("test completed, speed: %f mb/s\n"),
        transfer_rate(bytes_read, end - start, clock_ticks_per_second()));
  buffer_free(buffer);
}
