// The request that the command line builds and the pass carries out, and
// the constants both sides share.
#ifndef RAVELMARK_H_
#define RAVELMARK_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// Windows hands the entry wide-character arguments; POSIX hands it byte
// strings, which must reach open() unchanged whatever their encoding.
#ifdef _WIN32
typedef wchar_t Char;
#define TXT(s) L##s
#define DEVICE_MESSAGE L"device \"%ls\" can not be opened\n"
#else
typedef char Char;
#define TXT(s) s
#define DEVICE_MESSAGE "device \"%s\" can not be opened\n"
#endif

// Bytes covered by one pass, from offset 0.
const int32_t TEST_SPAN = 104857600;
// Bytes per transfer when no -b switch is recognised.
const int32_t DEFAULT_BLOCK_SIZE = 1048576;
// Capacity of TestRequest::device_path, terminator included.
const int DEVICE_PATH_CHARS = 260;
// MiB, the unit of the printed rate.
const double BYTES_PER_MIB = 1048576.0;

struct TestRequest {
  // Path handed to the platform's open, always terminated within capacity.
  Char device_path[DEVICE_PATH_CHARS];
  // Read every block of the span.
  bool read_blocks;
  // Write every block back where it was read; only with read_blocks.
  bool write_back;
  // Bytes per transfer; divides TEST_SPAN.
  int32_t block_size;
  // The disk argument itself when only its first character counted, as a
  // drive letter; null when it was taken whole. A failed open says where
  // the name went.
  const Char* drive_argument;
};

// How a command line ends: a request to run, or the one message it gets.
enum CommandLineOutcome {
  COMMAND_LINE_ACCEPTED,
  COMMAND_LINE_USAGE,
  COMMAND_LINE_BAD_BLOCK_SIZE,
  COMMAND_LINE_PATH_TOO_LONG,
};

// Judges argc/argv and fills *request; prints nothing. The request is
// complete only when the outcome is COMMAND_LINE_ACCEPTED.
CommandLineOutcome classify_command_line(int argc, Char** argv,
                                         TestRequest* request);

// Reads a KiB count the way _wtoi reads a number (leading white space, an
// optional sign, digits up to the first other character), but saturates
// instead of wrapping so that no out-of-range count can alias a valid one.
// On Windows the runtime reads it, with every digit and space it knows; on
// POSIX, ASCII's alone.
int64_t read_kib_count(const Char* text);

// classify_command_line, then the message for any outcome but acceptance.
// Returns true when the pass should run.
bool parse_command_line(int argc, Char** argv, TestRequest* request);

void print_usage();

// After a drive letter's device could not be opened: on Linux, where a
// relative file name reaches the tool that way, one line on standard error
// that says what the name was read as, and gives the file of that name in
// the current directory, if there is one, by its absolute path. Nothing
// when standard output or error is the target. Nothing on Windows, where a
// drive letter is what the user meant.
void explain_drive_letter(const TestRequest* request);

#ifndef _WIN32
// `text` as bash, ksh and zsh read it back (and POSIX.1-2024's sh), for a
// line on a terminal: in single quotes when every byte is printable ASCII,
// else in $'...' with every other byte escaped, so that no control
// character and no stray byte reaches the terminal raw. Writes at most
// shell_quoted_size(text) bytes, terminator included; that size is 0 for a
// text too long to quote in memory.
size_t shell_quoted_size(const char* text);
void shell_quote(const char* text, char* out);
#endif

// The one timed pass of an accepted request, with its messages (pass.cc).
void run_timed_pass(const TestRequest* request);

#endif  // RAVELMARK_H_
