/*
 * Writes timing lines to standard error when the environment asks for them.
 */
#include "main/startup_marks.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tavro {

bool startupMarksOn()
{
    // The environment is read on the first call; later changes have no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("TAVRO_STARTUP_MARKS");
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void startupMark(const char* name)
{
    if (!startupMarksOn())
        return;
    // For example, 12 s and 345 ns print as 12000000345.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "startup-mark %s %lld\n", name,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

} // namespace tavro
