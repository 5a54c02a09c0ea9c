// The timed pass's own operations, beside run_timed_pass in ravelmark.h.
#ifndef RAVELMARK_PASS_H_
#define RAVELMARK_PASS_H_

#include <stdint.h>

#include "platform.h"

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

#endif  // RAVELMARK_PASS_H_
