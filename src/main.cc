#include "platform.h"
#include "ravelmark.h"

// Every path exits with 0: the result is the text on standard output.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  prepare_process();
  TestRequest request;
  if (parse_command_line(argc, argv, &request))
    run_timed_pass(&request);
  return 0;
}
