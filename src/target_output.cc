#include "target_output.h"

#include "platform.h"
#include "ravelmark.h"

// Nothing is printed into the target and nothing is measured. The reason
// goes to standard error, unless that is the target too.
bool refuse_if_output_is_target(StreamsOnTarget streams) {
  if (!streams.output)
    return false;
  if (!streams.error)
    print_error(
        TXT("standard output is the test target, nothing was measured\n"));
  return true;
}

bool refuse_if_output_goes_into(const Char* path) {
  return refuse_if_output_is_target(streams_on_path(path));
}
