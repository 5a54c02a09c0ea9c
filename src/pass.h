// The timed pass's own operations, beside run_timed_pass in ravelmark.h.
#ifndef RAVELMARK_PASS_H_
#define RAVELMARK_PASS_H_

#include <stddef.h>
#include <stdint.h>

#include "platform.h"
#include "ravelmark.h"

// Rate in MiB per second of `bytes` moved in `ticks` of a clock that runs
// at `ticks_per_second`; a zero reading counts as one tick.
double transfer_rate(uint64_t bytes, uint64_t ticks, uint64_t ticks_per_second);

// Whole-block transfers over the platform's single ones. read_block
// continues a short read until the block is full or the device ends: the
// bytes delivered, or -1 when a read fails. write_block writes all `size`
// bytes; false when a write fails or the device takes nothing.
int64_t read_block(DeviceHandle device, void* buffer, uint32_t size,
                   uint32_t offset);
bool write_block(DeviceHandle device, const void* buffer, uint32_t size,
                 uint32_t offset);

// Capacity of escape_controls's output for a device path, terminator
// included: every unit of it escaped, four for one.
const size_t ESCAPED_PATH_CHARS = 4 * static_cast<size_t>(DEVICE_PATH_CHARS);

// `text` for a line on a terminal, where a control character would act (ESC
// and BEL retitle or rewrite it, CR returns over the line): each of the C0
// controls, DEL and the C1 controls as a backslash and three octal digits,
// every other character as it is. On Windows, UTF-16 units U+0000 to
// U+001F, U+007F and U+0080 to U+009F. On POSIX, whose names are bytes:
// 0x00 to 0x1F and 0x7F, U+0080 to U+009F in UTF-8 (C2 80 to C2 9F, each
// byte escaped), and a byte 0x80 to 0x9F that no well-formed UTF-8
// sequence holds; within one it is part of a character and stays. Writes
// at most `capacity` units, terminator included, and only whole escapes.
void escape_controls(const Char* text, Char* out, size_t capacity);

#endif  // RAVELMARK_PASS_H_
