// libFuzzer target for the command line. The input is split at NUL bytes
// into an argument vector of 0 to 6 elements, element 0 being the program
// name, and handled exactly as the entry handles it, up to where the pass
// would start. Each outcome is checked against an independent reading of
// the same argument vector.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ravelmark.h"

namespace {

const size_t MAX_ELEMENTS = 6;

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

bool same_ascii_case_blind(const char* text, const char* word) {
  for (;; ++text, ++word) {
    char a = *text, b = *word;
    if (a >= 'A' && a <= 'Z')
      a = static_cast<char>(a - 'A' + 'a');
    if (a != b)
      return false;
    if (a == 0)
      return true;
  }
}

// The KiB count as a digit string with its sign, so that no count, however
// long, is ever held in a machine integer here.
bool names_accepted_kib_count(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-')
    negative = *text++ == '-';
  while (*text == '0')
    ++text;
  std::string digits;
  while (*text >= '0' && *text <= '9')
    digits += *text++;
  if (negative || digits.empty())
    return false;
  static const char* const divisors[] = {
      "1",    "2",     "4",     "5",     "8",     "10",    "16",    "20",
      "25",   "32",    "40",    "50",    "64",    "80",    "100",   "128",
      "160",  "200",   "256",   "320",   "400",   "512",   "640",   "800",
      "1024", "1280",  "1600",  "2048",  "2560",  "3200",  "4096",  "5120",
      "6400", "10240", "12800", "20480", "25600", "51200", "102400"};
  for (const char* divisor : divisors)
    if (digits == divisor)
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The usage text and messages would flood the fuzzer's output.
  if (freopen("/dev/null", "w", stdout) == nullptr)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every element in an allocation of its own, so that a read one past its
  // terminator is caught.
  std::vector<std::vector<char>> elements;
  if (size > 0) {
    elements.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != 0) {
        elements.back().push_back(static_cast<char>(data[i]));
      } else if (elements.size() < MAX_ELEMENTS) {
        elements.emplace_back();
      } else {
        break;
      }
    }
  }
  std::vector<char*> argv;
  for (std::vector<char>& element : elements) {
    element.push_back(0);
    argv.push_back(element.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(elements.size());

  TestRequest request;
  memset(&request, 0xA5, sizeof request);
  const CommandLineOutcome outcome =
      classify_command_line(argc, argv.data(), &request);

  const bool named_type = argc > 2 && (same_ascii_case_blind(argv[2], "-r") ||
                                       same_ascii_case_blind(argv[2], "-rw"));
  const bool whole_path = argc > 1 && (argv[1][0] == '\\' || argv[1][0] == '/');
  const bool path_fits = !whole_path || strlen(argv[1]) < DEVICE_PATH_CHARS;
  const bool size_switch = argc == 5 && same_ascii_case_blind(argv[3], "-b");

  switch (outcome) {
    case COMMAND_LINE_USAGE:
      check(argc <= 2 || (path_fits && !named_type), "usage without cause");
      break;
    case COMMAND_LINE_PATH_TOO_LONG:
      check(argc > 2 && !path_fits, "long-path refusal of a path that fits");
      break;
    case COMMAND_LINE_BAD_BLOCK_SIZE:
      check(argc > 2 && path_fits && named_type && size_switch &&
                !names_accepted_kib_count(argv[4]),
            "block-size refusal of an accepted size");
      break;
    case COMMAND_LINE_ACCEPTED: {
      check(argc > 2 && path_fits && named_type, "accepted a bad command line");
      check(!size_switch || names_accepted_kib_count(argv[4]),
            "accepted a block size that is refused");
      check(request.block_size >= 1 && request.block_size <= TEST_SPAN &&
                TEST_SPAN % request.block_size == 0,
            "block size does not divide the span");
      if (!size_switch)
        check(request.block_size == DEFAULT_BLOCK_SIZE, "not the default size");
      else
        check(request.block_size ==
                  static_cast<int32_t>(strtol(argv[4], nullptr, 10)) * 1024,
              "block size is not the count given");
      check(request.read_blocks, "no read");
      check(request.write_back == same_ascii_case_blind(argv[2], "-rw"),
            "write-back does not follow the type");
      check(memchr(request.device_path, 0, DEVICE_PATH_CHARS) != nullptr,
            "device path not terminated within its capacity");
      if (whole_path) {
        check(strcmp(request.device_path, argv[1]) == 0, "path not whole");
      } else {
        const char drive[] = {'\\', '\\', '.', '\\', argv[1][0], ':', 0};
        check(memcmp(request.device_path, drive, sizeof drive) == 0,
              "drive path not formed from the first character");
      }
      break;
    }
    default:
      check(false, "an outcome the tool does not have");
  }
  check(parse_command_line(argc, argv.data(), &request) ==
            (outcome == COMMAND_LINE_ACCEPTED),
        "the entry would not follow the outcome");
  return 0;
}
