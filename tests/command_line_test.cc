#include <gtest/gtest.h>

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
        CommandLineCase{{}, USAGE, "", false, 0},
        CommandLineCase{{"c:"}, USAGE, "", false, 0},
        // The type, letter case ignored, and nothing else.
        CommandLineCase{{"c:", "-R"}, OK, DRIVE_C, false, MIB},
        CommandLineCase{{"c:", "-rw"}, OK, DRIVE_C, true, MIB},
        CommandLineCase{{"c:", "-RW", "-B", "512"}, OK, DRIVE_C, true, 524288},
        CommandLineCase{{"c:", "-x"}, USAGE, "", false, 0},
        CommandLineCase{{"c:", "r"}, USAGE, "", false, 0},
        CommandLineCase{{"c:", "-r "}, USAGE, "", false, 0},
        CommandLineCase{{"c:", "-rww"}, USAGE, "", false, 0},
        CommandLineCase{{"c:", ""}, USAGE, "", false, 0},
        // The type is judged before the size.
        CommandLineCase{{"c:", "-x", "-b", "3"}, USAGE, "", false, 0},
        // The switch counts only as the third of exactly four arguments.
        CommandLineCase{{"c:", "-r", "-b"}, OK, DRIVE_C, false, MIB},
        CommandLineCase{{"c:", "-r", "-b", "512", "x"}, OK, DRIVE_C, false, MIB},
        CommandLineCase{{"c:", "-r", "-b", "3", "x"}, OK, DRIVE_C, false, MIB},
        CommandLineCase{{"c:", "-r", "-x", "512"}, OK, DRIVE_C, false, MIB},
        CommandLineCase{{"c:", "-r", "512", "-b"}, OK, DRIVE_C, false, MIB},
        // Sizes that do not divide the span, or lie outside it.
        CommandLineCase{{"c:", "-r", "-b", "1000"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "3"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "204800"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "0"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "abc"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", ""}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "-1024"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "-0"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "k512"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "+-512"}, BAD_SIZE, "", false, 0},
        // The edges of the span.
        CommandLineCase{{"c:", "-r", "-b", "102400"}, OK, DRIVE_C, false,
                        104857600},
        CommandLineCase{{"c:", "-r", "-b", "1"}, OK, DRIVE_C, false, 1024},
        // Counts whose byte size would wrap 32 bits into an accepted one.
        CommandLineCase{{"c:", "-r", "-b", "2097152"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "4194304"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "4194305"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "4194368"}, BAD_SIZE, "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "4294967297"}, BAD_SIZE, "", false,
                        0},
        CommandLineCase{{"c:", "-r", "-b", "4294967396"}, BAD_SIZE, "", false,
                        0},
        CommandLineCase{{"c:", "-r", "-b", "-4294967295"}, BAD_SIZE, "", false,
                        0},
        CommandLineCase{{"c:", "-r", "-b", "18446744073709551617"}, BAD_SIZE,
                        "", false, 0},
        CommandLineCase{{"c:", "-r", "-b", "99999999999999999999999999999"},
                        BAD_SIZE, "", false, 0},
        // The forms a C runtime's decimal reading accepts.
        CommandLineCase{{"c:", "-r", "-b", " 512"}, OK, DRIVE_C, false, 524288},
        CommandLineCase{{"c:", "-r", "-b", "\t\n 64"}, OK, DRIVE_C, false,
                        65536},
        CommandLineCase{{"c:", "-r", "-b", "+512"}, OK, DRIVE_C, false, 524288},
        CommandLineCase{{"c:", "-r", "-b", "512k"}, OK, DRIVE_C, false, 524288},
        CommandLineCase{{"c:", "-r", "-b", "0512"}, OK, DRIVE_C, false, 524288},
        CommandLineCase{{"c:", "-r", "-b", "64 128"}, OK, DRIVE_C, false, 65536},
        // Only the first character of a drive names it, as typed.
        CommandLineCase{{"cdrive", "-r"}, OK, DRIVE_C, false, MIB},
        CommandLineCase{{"c", "-r"}, OK, DRIVE_C, false, MIB},
        CommandLineCase{{"D:", "-r"}, OK, "\\\\.\\D:", false, MIB},
        CommandLineCase{{"1", "-r"}, OK, "\\\\.\\1:", false, MIB},
        CommandLineCase{{"", "-r"}, OK, "\\\\.\\", false, MIB},
        // A leading backslash takes the argument whole.
        CommandLineCase{{"\\\\.\\PhysicalDrive0", "-rw"}, OK,
                        "\\\\.\\PhysicalDrive0", true, MIB},
        CommandLineCase{{"\\tmp\\x.img", "-r"}, OK, "\\tmp\\x.img", false, MIB},
        CommandLineCase{{"\\", "-r"}, OK, "\\", false, MIB},
        CommandLineCase{{"./x.img", "-r"}, OK, "\\\\.\\.:", false, MIB}));

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    SlashPaths, CommandLineTest,
    testing::Values(
        // A forward slash is a drive character like any other.
        CommandLineCase{{"/dev/sda", "-r"}, OK, "\\\\.\\/:", false, MIB}));
#else
INSTANTIATE_TEST_SUITE_P(
    SlashPaths, CommandLineTest,
    testing::Values(
        // A POSIX device path is taken whole, as a backslash path is, byte
        // for byte whatever its encoding.
        CommandLineCase{{"/dev/sda", "-r"}, OK, "/dev/sda", false, MIB},
        CommandLineCase{{"/tmp/\xff\xfe caf\xc3\xa9", "-r"}, OK,
                        "/tmp/\xff\xfe caf\xc3\xa9", false, MIB},
        CommandLineCase{{"/" + std::string(DEVICE_PATH_CHARS - 2, 'p'), "-r"},
                        OK, "/" + std::string(DEVICE_PATH_CHARS - 2, 'p'),
                        false, MIB},
        CommandLineCase{{"/" + std::string(DEVICE_PATH_CHARS - 1, 'p'), "-r"},
                        COMMAND_LINE_PATH_TOO_LONG, "", false, 0}));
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

  for (size_t length : {size_t(DEVICE_PATH_CHARS), size_t(DEVICE_PATH_CHARS + 1),
                        size_t(5000)}) {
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
      {"512", 512},   {"  -12x", -12}, {"+7", 7}, {"", 0},    {"-", 0},
      {" ", 0},       {"x1", 0},       {"1 2", 1}, {"00", 0}, {"\v\f\r9", 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_kib_count(widen(c.text).c_str()), c.count) << c.text;
  // Saturated rather than wrapped, and never inside the accepted range.
  EXPECT_GT(read_kib_count(TXT("4294967297")), 102400);
  EXPECT_GT(read_kib_count(TXT("184467440737095516170000")), 102400);
  EXPECT_LT(read_kib_count(TXT("-184467440737095516170000")), 0);
}

}  // namespace
