#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "ravelmark.h"
#include "target_output.h"

// The switches are ASCII, and no other character folds to their letters,
// so folding ASCII alone compares them exactly as a case-blind compare.
static Char fold_ascii(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

static bool same_ignoring_case(const Char* text, const Char* word) {
  for (;; ++text, ++word) {
    if (fold_ascii(*text) != fold_ascii(*word))
      return false;
    if (*text == 0)
      return true;
  }
}

// Far above any count that can be accepted, and far below where the
// caller's byte count could overflow.
const int64_t KIB_COUNT_SATURATION = INT64_C(1) << 40;

#ifdef _WIN32
int64_t read_kib_count(const Char* text) {
  // The runtime's own reader of what _wtoi reads: its white space, its
  // signs and the decimal digits of every script it knows. Unlike _wtoi it
  // saturates rather than wrapping.
  const int64_t count = _wcstoi64(text, nullptr, 10);
  if (count > KIB_COUNT_SATURATION)
    return KIB_COUNT_SATURATION;
  if (count < -KIB_COUNT_SATURATION)
    return -KIB_COUNT_SATURATION;
  return count;
}
#else
// POSIX arguments are bytes in whatever encoding the caller used; only
// ASCII's digits and white space have one meaning in all of them.
int64_t read_kib_count(const Char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  int64_t count = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (count < KIB_COUNT_SATURATION)
      count = count * 10 + (*text - '0');
  }
  return negative ? -count : count;
}
#endif

// Whether only the disk argument's first character counts, as a drive
// letter; else the argument is a whole path.
static bool read_as_drive_letter(const Char* disk) {
#ifdef _WIN32
  return disk[0] != '\\';
#else
  return disk[0] != '\\' && disk[0] != '/';
#endif
}

// Forms the device path from the disk argument. False when a whole path
// does not fit: cutting it would aim the pass at a path nobody named.
static bool form_device_path(const Char* disk, Char* path) {
  if (!read_as_drive_letter(disk)) {
    size_t length = 0;
    while (length < DEVICE_PATH_CHARS && disk[length] != 0)
      ++length;
    if (length >= DEVICE_PATH_CHARS)
      return false;
    memcpy(path, disk, (length + 1) * sizeof(Char));
    return true;
  }
  // \\.\X: with the first character as typed, letter or not.
  const Char drive[] = {'\\', '\\', '.', '\\', disk[0], ':', 0};
  memcpy(path, drive, sizeof drive);
  return true;
}

CommandLineOutcome classify_command_line(int argc, Char** argv,
                                         TestRequest* request) {
  if (argc <= 2)
    return COMMAND_LINE_USAGE;
  if (!form_device_path(argv[1], request->device_path))
    return COMMAND_LINE_PATH_TOO_LONG;
  request->drive_argument = read_as_drive_letter(argv[1]) ? argv[1] : nullptr;

  request->read_blocks = false;
  request->write_back = false;
  if (same_ignoring_case(argv[2], TXT("-r"))) {
    request->read_blocks = true;
  } else if (same_ignoring_case(argv[2], TXT("-rw"))) {
    request->read_blocks = true;
    request->write_back = true;
  }

  int64_t block_size = DEFAULT_BLOCK_SIZE;
  if (argc == 5 && same_ignoring_case(argv[3], TXT("-b")))
    block_size = read_kib_count(argv[4]) * 1024;

  // The type is judged before the size.
  if (!request->read_blocks)
    return COMMAND_LINE_USAGE;
  if (block_size < 1 || block_size > TEST_SPAN || TEST_SPAN % block_size != 0)
    return COMMAND_LINE_BAD_BLOCK_SIZE;
  request->block_size = static_cast<int32_t>(block_size);
  return COMMAND_LINE_ACCEPTED;
}

void print_usage() {
  print_message(
      TXT("Usage:\n\n"
          "ravelmark [disk] [type] [-b] [block size]\n\n"
          "  disk - determine disk for test speed\n"
          "  type - test type\n"
          "    -r  - linear read test\n"
          "    -rw - chunked read/write test\n"
          "  -b - test block size in KBytes (optional)\n"
          "  Examples of use:\n"
          "   ravelmark c: -r\n"
          "   ravelmark c: -rw -b 1024\n"));
}

bool parse_command_line(int argc, Char** argv, TestRequest* request) {
  const CommandLineOutcome outcome = classify_command_line(argc, argv, request);
  // A message for a command line that named a target must not land in it.
  // A whole path too long to form is still the path the user named.
  if (outcome != COMMAND_LINE_ACCEPTED && argc >= 2) {
    Char path[DEVICE_PATH_CHARS];
    const Char* target = form_device_path(argv[1], path) ? path : argv[1];
    if (refuse_if_output_goes_into(target))
      return false;
  }
  switch (outcome) {
    case COMMAND_LINE_ACCEPTED:
      return true;
    case COMMAND_LINE_USAGE:
      print_usage();
      break;
    case COMMAND_LINE_BAD_BLOCK_SIZE:
      print_message(TXT("invalid block size\n"));
      break;
    case COMMAND_LINE_PATH_TOO_LONG:
      print_message(TXT("device path is too long\n"));
      break;
  }
  return false;
}

#ifdef _WIN32
void explain_drive_letter(const TestRequest* request) { (void)request; }
#else
static bool printable_ascii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7f;
}

static bool needs_escapes(const char* text) {
  for (; *text != 0; ++text) {
    if (!printable_ascii(static_cast<unsigned char>(*text)))
      return true;
  }
  return false;
}

size_t shell_quoted_size(const char* text) {
  // '\'' for each quote, or \ooo for each byte: four bytes at most, and the
  // $, the quotes and the terminator. 0 where that would not fit a size.
  const size_t length = strlen(text);
  if (length > (SIZE_MAX - 4) / 4)
    return 0;
  return length * 4 + 4;
}

void shell_quote(const char* text, char* out) {
  const bool escaped = needs_escapes(text);
  if (escaped)
    *out++ = '$';
  *out++ = '\'';
  for (; *text != 0; ++text) {
    const unsigned char byte = static_cast<unsigned char>(*text);
    if (!escaped) {
      if (byte == '\'') {
        memcpy(out, "'\\''", 4);
        out += 4;
      } else {
        *out++ = static_cast<char>(byte);
      }
    } else if (byte == '\\' || byte == '\'') {
      *out++ = '\\';
      *out++ = static_cast<char>(byte);
    } else if (byte == '\n') {
      memcpy(out, "\\n", 2);
      out += 2;
    } else if (byte == '\t') {
      memcpy(out, "\\t", 2);
      out += 2;
    } else if (printable_ascii(byte)) {
      *out++ = static_cast<char>(byte);
    } else {
      // Three octal digits always: a digit after the escape stays itself.
      *out++ = '\\';
      *out++ = static_cast<char>('0' + (byte >> 6));
      *out++ = static_cast<char>('0' + ((byte >> 3) & 7));
      *out++ = static_cast<char>('0' + (byte & 7));
    }
  }
  *out++ = '\'';
  *out = 0;
}

// `text` quoted in a buffer of its own, or null; release it with free.
static char* quoted(const char* text) {
  const size_t size = shell_quoted_size(text);
  if (size == 0)
    return nullptr;
  char* out = static_cast<char*>(malloc(size));
  if (out != nullptr)
    shell_quote(text, out);
  return out;
}

void explain_drive_letter(const TestRequest* request) {
  if (request->drive_argument == nullptr)
    return;
  // The device path is what the open was given; if it names a file that
  // a standard stream writes into, the rule of the other lines holds.
  const StreamsOnTarget streams = streams_on_path(request->device_path);
  if (streams.output || streams.error)
    return;
  const char letter[] = {request->drive_argument[0], 0};
  char* file = file_in_current_directory(request->drive_argument);
  char* argument = quoted(request->drive_argument);
  char* drive = quoted(letter);
  char* path = file != nullptr ? quoted(file) : nullptr;
  if (argument != nullptr && drive != nullptr &&
      (file == nullptr || path != nullptr)) {
    // After the device line, where both streams reach one place.
    flush_messages();
    if (path != nullptr)
      print_error(
          "%s was read as the drive letter %s; the file of that name "
          "is %s\n",
          argument, drive, path);
    else
      print_error("%s was read as the drive letter %s\n", argument, drive);
  }
  free(path);
  free(drive);
  free(argument);
  free(file);
}
#endif
