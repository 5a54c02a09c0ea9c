// Standard output that is the test target itself: the tool's lines would
// land in the data the pass measures, or extend it. The command line and
// the pass both ask before they print.
#ifndef RAVELMARK_TARGET_OUTPUT_H_
#define RAVELMARK_TARGET_OUTPUT_H_

#include "platform.h"
#include "ravelmark.h"

// Whether standard output is the target, by what the streams were found to
// be; if so, prints the refusal on standard error (unless that is the
// target too), and no message may be printed after it.
bool refuse_if_output_is_target(StreamsOnTarget streams);

// The same for the target at `path`, before it is opened.
bool refuse_if_output_goes_into(const Char* path);

#endif  // RAVELMARK_TARGET_OUTPUT_H_
