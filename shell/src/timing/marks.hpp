#pragma once

namespace tavro {

// With TAVRO_TIMING_MARKS=1 in the environment, writes one line
// "timing-mark <name> <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns>" to standard
// error, so that the benchmarks can split a start-up or an unlock into
// phases: on the monotonic clock beside their own stamps, on the real-time
// clock beside the page's. Does nothing otherwise. Any thread.
void timingMark(const char* name);
bool timingMarksOn();

} // namespace tavro
