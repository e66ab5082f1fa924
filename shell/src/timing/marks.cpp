#include "timing/marks.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tavro {

namespace {

long long nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace

bool timingMarksOn()
{
    static const bool enabled = [] {
        const char* value = std::getenv("TAVRO_TIMING_MARKS");
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void timingMark(const char* name)
{
    if (!timingMarksOn())
        return;
    long long monotonic = nanoseconds(CLOCK_MONOTONIC);
    // One write per line, so marks of several threads do not mix.
    std::fprintf(stderr, "timing-mark %s %lld %lld\n", name, monotonic, nanoseconds(CLOCK_REALTIME));
}

} // namespace tavro
