// A Windows program that holds a file or device open, for the black-box
// suite: Wine applies share modes among its own processes only, so the
// other program that holds the tool's target must be one of them.
//
//   hold_open PATH
//
// opens PATH for writing, sharing reading and writing (so that only the
// share mode the tool asks for can make the tool's own open fail), prints
// "held" or "failed ERROR" on a line, and keeps it open until its standard
// input ends.
#include <windows.h>

static void say(const char* text) {
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &written,
            nullptr);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    say("usage: hold_open PATH\r\n");
    return 2;
  }
  const HANDLE held =
      CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    char line[32];
    wsprintfA(line, "failed %lu\r\n", GetLastError());
    say(line);
    return 1;
  }
  say("held\r\n");
  char buffer[64];
  DWORD got;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got,
                  nullptr) &&
         got > 0) {
  }
  CloseHandle(held);
  return 0;
}
