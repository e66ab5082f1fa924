#pragma once

namespace tavro {

// With TAVRO_STARTUP_MARKS=1 in the environment, writes one line
// "startup-mark <name> <CLOCK_MONOTONIC nanoseconds>" to standard error, so
// that the start-up benchmark can split the way to the first frame and the
// first request into phases on its own clock. Does nothing otherwise.
// Main thread only.
void startupMark(const char* name);
bool startupMarksOn();

} // namespace tavro
