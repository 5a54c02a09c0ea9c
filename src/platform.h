// The platform operations the timed pass is built on. platform-posix.cc and
// platform-win32.cc define them; CMake compiles the one for the target.
#ifndef RAVELMARK_PLATFORM_H_
#define RAVELMARK_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#include "ravelmark.h"

#ifdef _WIN32
struct DeviceHandle {
  // From CreateFileW.
  void* handle;
  // A file or a volume, as GetFileType says at the open: only a disk is
  // flushed.
  bool is_disk;
  // A pipe, a console or a communications device, found at the open: it is
  // never read. Each delivers what its writer, a person at the keyboard or
  // the peer on the line sends next, not the bytes at an offset, and waits
  // for it, perhaps for ever.
  bool waits_for_input;
};
#else
typedef int DeviceHandle;  // a file descriptor
#endif

// Puts the process in the state the pass relies on, before anything else
// runs. On POSIX: descriptors 0, 1 and 2 are open, so that the device never
// gets one of them and no message can land in it; and a file-size limit
// makes a write fail instead of killing the process mid-pass.
void prepare_process();

// Formats one message and writes it to standard output whole. POSIX: as
// printf, the path's bytes unchanged. Windows: to a console as the UTF-16
// it is; to a file or pipe in the console's output code page (the OEM code
// page when there is no console), each character that the code page cannot
// hold as one replacement character, every line end as CR LF.
void print_message(const Char* format, ...);

// As print_message, to standard error: only for the one line that cannot
// go to standard output.
void print_error(const Char* format, ...);

// Makes the output visible now rather than at exit.
void flush_messages();

// Which standard streams write into the target itself: a regular file or a
// block device that is also stdout or stderr, where a message would
// overwrite or extend the data the pass measures. A character device, FIFO
// or socket holds no data to lose and never counts, nor does anything that
// cannot be identified.
struct StreamsOnTarget {
  // Standard output is the target.
  bool output;
  // Standard error is the target.
  bool error;
};

// By the target's path, before anything about it is printed; a path that
// does not exist is no stream's. On Windows the path is opened only when a
// standard stream is a disk file, the one kind it could be: opening a named
// pipe connects to its server and a serial port's name opens the port.
StreamsOnTarget streams_on_path(const Char* path);

// By the opened target, which is the file that the pass will touch.
StreamsOnTarget streams_on_device(DeviceHandle device);

#ifdef _WIN32
// Encodes `length` UTF-16 units for `code_page`: ASCII as itself, a
// surrogate pair as the one character it is, and anything the code page
// cannot hold (a lone surrogate too) as one '?' (U+FFFD in UTF-8). `out`
// holds at least 4 * `length` bytes. Returns the bytes written.
size_t encode_for_code_page(const wchar_t* text, size_t length,
                            unsigned code_page, char* out);
#endif

// A page-aligned buffer of `size` bytes, or null when there is no memory,
// also where a memory limit the system would enforce by killing the
// process when it touches the buffer leaves no room for it. Release it with
// buffer_free and nothing else.
void* buffer_alloc(size_t size);
void buffer_free(void* buffer);

#ifndef _WIN32
// The absolute path of the file `name` names in the current directory, if
// there is one: the directory's path, a slash and the name, with any "./"
// it begins with dropped. Null when there is none or the directory cannot
// be named. Release it with free.
char* file_in_current_directory(const char* name);
#endif

// Opens an existing device or file for reading and writing with shared
// access and the system cache in effect. It never creates or truncates.
// `exclusive`, for a write-back pass, refuses a target that another program
// writes: so that the pass cannot put back blocks that were changed after it
// read them. On Linux it asks for sole use of a block device, which a
// mounted filesystem holds, and refuses a regular file that another
// descriptor holds open for writing (a read-write loop device's included)
// as far as a read lease or the loop devices' backing files show it, looked
// at once, before the open. On Windows a file (not a volume or a drive) is
// opened sharing reading only, which both refuses a file another handle has
// open for writing and keeps any from opening it so during the pass.
// False when the device cannot be opened, and on Linux for a file of the
// kernel's own interface filesystems (proc, sysfs, cgroups, debugfs, ...),
// which holds the kernel's state and controls, not data, and for a
// character device whose open or write changes the machine (mem, port, a
// watchdog, cpu_dma_latency, ...), which is never opened.
bool device_open(const Char* path, bool exclusive, DeviceHandle* device);

// One read of up to `size` bytes at absolute `offset`, positioned by the
// call itself. Returns the bytes it delivered, 0 at the end of the device,
// or -1 when it fails. A read that would wait for input fails at once: a
// pipe, console or serial port on Windows, a character device with nothing
// to deliver now on POSIX.
int64_t device_read_at(DeviceHandle device, void* buffer, uint32_t size,
                       uint32_t offset);

// One write of up to `size` bytes at absolute `offset`. Returns the bytes
// it took, or -1 when it fails.
int64_t device_write_at(DeviceHandle device, const void* buffer, uint32_t size,
                        uint32_t offset);

// Makes the writes the system still holds for the device reach it. A
// regular file or block device must take them, and any failure is false,
// whatever the system calls it. A character device, FIFO or socket holds
// none and counts as done without being asked.
bool device_flush(DeviceHandle device);

void device_close(DeviceHandle device);

// A monotonic high-resolution clock: the current reading, and its rate.
uint64_t clock_ticks();
uint64_t clock_ticks_per_second();

#endif  // RAVELMARK_PLATFORM_H_
