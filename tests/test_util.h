// Helpers shared by the unit tests: platform strings from narrow text.
#ifndef RAVELMARK_TEST_UTIL_H_
#define RAVELMARK_TEST_UTIL_H_

#include <string>
#include <vector>

#include "ravelmark.h"

typedef std::basic_string<Char> String;

// Byte by byte, which is exact for the ASCII and raw bytes the tests use.
inline String widen(const std::string& text) {
  return String(text.begin(), text.end());
}

// An argument vector that owns its strings; element 0 is the program name.
struct ArgumentVector {
  std::vector<String> strings;
  std::vector<Char*> pointers;

  explicit ArgumentVector(const std::vector<std::string>& arguments) {
    strings.push_back(widen("ravelmark"));
    for (const std::string& argument : arguments)
      strings.push_back(widen(argument));
    for (String& s : strings)
      pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  Char** argv() { return pointers.data(); }
};

#endif  // RAVELMARK_TEST_UTIL_H_
