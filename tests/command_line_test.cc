#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ravelmark.h"
#include "test_util.h"

namespace {

struct CommandLineCase {
  std::vector<std::string> arguments;  // after the program name
  CommandLineOutcome outcome;
  std::string device_path;  // the rest only for accepted requests
  bool write_back;
  int32_t block_size;
};

const CommandLineOutcome OK = COMMAND_LINE_ACCEPTED;
const CommandLineOutcome USAGE = COMMAND_LINE_USAGE;
const CommandLineOutcome BAD_SIZE = COMMAND_LINE_BAD_BLOCK_SIZE;
const char* const DRIVE_C = "\\\\.\\c:";
const int32_t MIB = 1048576;

typedef std::vector<std::string> Arguments;

CommandLineCase reads(const Arguments& arguments, const std::string& path,
                      int32_t block_size) {
  return {arguments, OK, path, false, block_size};
}

CommandLineCase rewrites(const Arguments& arguments, const std::string& path,
                         int32_t block_size) {
  return {arguments, OK, path, true, block_size};
}

CommandLineCase refused(const Arguments& arguments,
                        CommandLineOutcome outcome) {
  return {arguments, outcome, "", false, 0};
}

CommandLineCase bad_size(const std::string& count) {
  return refused({"c:", "-r", "-b", count}, BAD_SIZE);
}

void PrintTo(const CommandLineCase& c, std::ostream* out) {
  for (const std::string& a : c.arguments)
    *out << '[' << a << "] ";
}

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, Classifies) {
  const CommandLineCase& c = GetParam();
  ArgumentVector args(c.arguments);
  TestRequest request;
  ASSERT_EQ(classify_command_line(args.argc(), args.argv(), &request),
            c.outcome);
  if (c.outcome != OK)
    return;
  EXPECT_EQ(String(request.device_path), widen(c.device_path));
  EXPECT_TRUE(request.read_blocks);
  EXPECT_EQ(request.write_back, c.write_back);
  EXPECT_EQ(request.block_size, c.block_size);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    testing::Values(
        // Too few arguments name no test.
        refused({}, USAGE), refused({"c:"}, USAGE),
        // The type, letter case ignored, and nothing else.
        reads({"c:", "-R"}, DRIVE_C, MIB),
        rewrites({"c:", "-rw"}, DRIVE_C, MIB),
        rewrites({"c:", "-RW", "-B", "512"}, DRIVE_C, 524288),
        refused({"c:", "-x"}, USAGE), refused({"c:", "r"}, USAGE),
        refused({"c:", "-r "}, USAGE), refused({"c:", "-rww"}, USAGE),
        refused({"c:", ""}, USAGE),
        // The type is judged before the size.
        refused({"c:", "-x", "-b", "3"}, USAGE),
        // The switch counts only as the third of exactly four arguments.
        reads({"c:", "-r", "-b"}, DRIVE_C, MIB),
        reads({"c:", "-r", "-b", "512", "x"}, DRIVE_C, MIB),
        reads({"c:", "-r", "-b", "3", "x"}, DRIVE_C, MIB),
        reads({"c:", "-r", "-x", "512"}, DRIVE_C, MIB),
        reads({"c:", "-r", "512", "-b"}, DRIVE_C, MIB),
        // Sizes that do not divide the span, or lie outside it.
        bad_size("1000"), bad_size("3"), bad_size("204800"), bad_size("0"),
        bad_size("abc"), bad_size(""), bad_size("-1024"), bad_size("-0"),
        bad_size("k512"), bad_size("+-512"),
        // The edges of the span.
        reads({"c:", "-r", "-b", "102400"}, DRIVE_C, 104857600),
        reads({"c:", "-r", "-b", "1"}, DRIVE_C, 1024),
        // Counts whose byte size would wrap 32 bits into an accepted one.
        bad_size("2097152"), bad_size("4194304"), bad_size("4194305"),
        bad_size("4194368"), bad_size("4294967297"), bad_size("4294967396"),
        bad_size("-4294967295"), bad_size("18446744073709551617"),
        bad_size("99999999999999999999999999999"),
        // The forms a C runtime's decimal reading accepts.
        reads({"c:", "-r", "-b", " 512"}, DRIVE_C, 524288),
        reads({"c:", "-r", "-b", "\t\n 64"}, DRIVE_C, 65536),
        reads({"c:", "-r", "-b", "+512"}, DRIVE_C, 524288),
        reads({"c:", "-r", "-b", "512k"}, DRIVE_C, 524288),
        reads({"c:", "-r", "-b", "0512"}, DRIVE_C, 524288),
        reads({"c:", "-r", "-b", "64 128"}, DRIVE_C, 65536),
        // Only the first character of a drive names it, as typed.
        reads({"cdrive", "-r"}, DRIVE_C, MIB), reads({"c", "-r"}, DRIVE_C, MIB),
        reads({"D:", "-r"}, "\\\\.\\D:", MIB),
        reads({"1", "-r"}, "\\\\.\\1:", MIB), reads({"", "-r"}, "\\\\.\\", MIB),
        // A leading backslash takes the argument whole.
        rewrites({"\\\\.\\PhysicalDrive0", "-rw"}, "\\\\.\\PhysicalDrive0",
                 MIB),
        reads({"\\tmp\\x.img", "-r"}, "\\tmp\\x.img", MIB),
        reads({"\\", "-r"}, "\\", MIB),
        reads({"./x.img", "-r"}, "\\\\.\\.:", MIB)));

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    SlashPaths, CommandLineTest,
    testing::Values(
        // A forward slash is a drive character like any other.
        reads({"/dev/sda", "-r"}, "\\\\.\\/:", MIB)));
#else
INSTANTIATE_TEST_SUITE_P(
    SlashPaths, CommandLineTest,
    testing::Values(
        // A POSIX device path is taken whole, as a backslash path is, byte
        // for byte whatever its encoding.
        reads({"/dev/sda", "-r"}, "/dev/sda", MIB),
        reads({"/tmp/\xff\xfe caf\xc3\xa9", "-r"}, "/tmp/\xff\xfe caf\xc3\xa9",
              MIB),
        reads({"/" + std::string(DEVICE_PATH_CHARS - 2, 'p'), "-r"},
              "/" + std::string(DEVICE_PATH_CHARS - 2, 'p'), MIB),
        refused({"/" + std::string(DEVICE_PATH_CHARS - 1, 'p'), "-r"},
                COMMAND_LINE_PATH_TOO_LONG)));
#endif

TEST(CommandLine, AcceptsExactlyTheDivisorsOfTheSpan) {
  int accepted = 0;
  for (int count = -2; count <= 2 * 102400 + 1; ++count) {
    ArgumentVector args({"c:", "-r", "-b", std::to_string(count)});
    TestRequest request;
    const CommandLineOutcome outcome =
        classify_command_line(args.argc(), args.argv(), &request);
    const bool divides = count >= 1 && 102400 % count == 0;
    ASSERT_EQ(outcome, divides ? OK : BAD_SIZE) << count;
    if (divides) {
      ++accepted;
      ASSERT_EQ(request.block_size, count * 1024);
    }
  }
  EXPECT_EQ(accepted, 39);
}

TEST(CommandLine, WholePathMustFitWithItsTerminator) {
  // DEVICE_PATH_CHARS - 1 characters fit; one more would have to be cut.
  const std::string fits = "\\" + std::string(DEVICE_PATH_CHARS - 2, 'a');
  ArgumentVector ok({fits, "-rw"});
  TestRequest request;
  ASSERT_EQ(classify_command_line(ok.argc(), ok.argv(), &request), OK);
  EXPECT_EQ(String(request.device_path), widen(fits));

  for (size_t length : {size_t(DEVICE_PATH_CHARS),
                        size_t(DEVICE_PATH_CHARS + 1), size_t(5000)}) {
    const std::string too_long = "\\" + std::string(length - 1, 'b');
    for (const char* type : {"-r", "-rw", "-x"}) {
      ArgumentVector args({too_long, type});
      EXPECT_EQ(classify_command_line(args.argc(), args.argv(), &request),
                COMMAND_LINE_PATH_TOO_LONG)
          << length << ' ' << type;
    }
  }
}

TEST(CommandLine, KibCountReadsLikeTheRuntime) {
  struct {
    const char* text;
    int64_t count;
  } cases[] = {
      {"512", 512}, {"  -12x", -12}, {"+7", 7},  {"", 0},   {"-", 0},
      {" ", 0},     {"x1", 0},       {"1 2", 1}, {"00", 0}, {"\v\f\r9", 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_kib_count(widen(c.text).c_str()), c.count) << c.text;
  // Saturated rather than wrapped, and never inside the accepted range.
  EXPECT_GT(read_kib_count(TXT("4294967297")), 102400);
  EXPECT_GT(read_kib_count(TXT("184467440737095516170000")), 102400);
  EXPECT_LT(read_kib_count(TXT("-184467440737095516170000")), 0);
}

#ifdef _WIN32
TEST(CommandLine, KibCountTakesTheDigitsAndSpacesOfTheWideRuntime) {
  struct {
    const wchar_t* text;
    int64_t count;
  } cases[] = {
      {L"\xFF15\xFF11\xFF12", 512},  // full-width, as an IME types it
      {L"\x0665\x0661\x0662", 512},  // Arabic-Indic
      {L"\x06F5\x06F1\x06F2", 512},  // Extended Arabic-Indic
      {L"\x0E55\x0E51\x0E52", 512},  // Thai
      {L"\x00A0"
       L"512",
       512},                         // no-break space
      {L"\x3000\x2003-\x0968", -2},  // ideographic and em space
      {L"\x0665"
       L"1\xFF12k",
       512},  // scripts mixed, then a letter
      {L"\xFF13", 3},
      {L"+\x3000"
       L"5",
       0},  // no space after the sign
      {L"\xFF0B"
       L"5",
       0},  // a full-width sign is no sign
      {L"\x0085"
       L"5",
       0},                   // NEL is not skipped
      {L"\xFF1A", 0},        // the unit after full-width nine
      {L"\x065F", 0},        // and the one before zero
      {L"\xD835\xDFD3", 0},  // mathematical digits are not
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_kib_count(c.text), c.count) << static_cast<int>(c.text[0]);
}
#else
TEST(CommandLine, KibCountTakesAsciiDigitsAloneFromBytes) {
  // Full-width 512 and a no-break space before 512, in UTF-8.
  EXPECT_EQ(read_kib_count("\xEF\xBC\x95\xEF\xBC\x91\xEF\xBC\x92"), 0);
  EXPECT_EQ(read_kib_count("\xC2\xA0"
                           "512"),
            0);
}

// What a shell reads back from each quoted text is the text itself, and no
// byte outside printable ASCII is written raw.
TEST(CommandLine, ShellQuoteIsReadBackAsTheText) {
  struct {
    const char* text;
    const char* quoted;
  } const cases[] = {
      {"", "''"},
      {"s.img", "'s.img'"},
      {"a \\ b", "'a \\ b'"},  // single quotes keep a backslash
      {"it's", "'it'\\''s'"},
      {"a\nb\tc", "$'a\\nb\\tc'"},
      {"\x1b[2J", "$'\\033[2J'"},
      // Three digits always, so that a digit after the escape is itself.
      {"\x01"
       "7",
       "$'\\0017'"},
      {"\x7f\xff", "$'\\177\\377'"},
      {"'\\\n", "$'\\'\\\\\\n'"},
  };
  for (const auto& c : cases) {
    std::string out(shell_quoted_size(c.text), '#');
    shell_quote(c.text, &out[0]);
    EXPECT_EQ(std::string(out.c_str()), c.quoted) << c.quoted;
  }
  // The bound holds where every byte takes the most room.
  const std::string worst(100, '\x01');
  std::string out(shell_quoted_size(worst.c_str()), '#');
  shell_quote(worst.c_str(), &out[0]);
  EXPECT_EQ(strlen(out.c_str()) + 1, out.size());
}
#endif

}  // namespace
