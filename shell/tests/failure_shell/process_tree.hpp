#pragma once

// The processes of one shell: the shell itself and the engine's web and
// network processes it starts, which share its process group. Counts the
// ones that end by a crash signal and the core files they leave.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavro::failure {

struct TreeProcess {
    pid_t pid = 0;
    std::string name; // the kernel's short name, e.g. "WebKitWebProces"
};

// Every live process in the process group `group`.
std::vector<TreeProcess> processesInGroup(pid_t group);
// The pid of the first live process in the group whose short name starts
// with `prefix`, or 0.
pid_t findInGroup(pid_t group, std::string_view prefix);
// Private memory (clean and dirty) of every process in the group, in bytes.
std::uint64_t privateBytesOfGroup(pid_t group);

// Makes this test process the reaper of orphaned descendants, so that the
// engine's processes, which outlive the shell for a moment, end as our
// children and their exit status can be read. Call once, before any launch.
void becomeSubreaper();

// Crash accounting for a series of shells.
class CrashCount {
public:
    // Remembers the engine's processes of a running shell, to be collected
    // once the shell has ended.
    void watch(pid_t shellGroup);
    // Reaps every remembered process that has ended (waiting up to the
    // given time for them to end) and counts those ended by a signal.
    void collect(std::chrono::milliseconds wait);
    // A shell's own exit status (128 + signal for a signal).
    void shellEnded(int status);
    int crashes() const { return m_crashes; }
    const std::vector<std::string>& details() const { return m_details; }

private:
    std::map<pid_t, std::string> m_watched;
    int m_crashes = 0;
    std::vector<std::string> m_details;
};

// Where core files of the tree would land: processes write "core" files
// into their working directory when the kernel's pattern is a plain name.
struct CoreFiles {
    // Raises this process's core size limit (children inherit it) and, when
    // the kernel writes cores as plain files, moves into `directory` so that
    // every process of the tree writes them there.
    static CoreFiles prepare(const std::filesystem::path& directory);
    bool inspectable = false;
    std::string pattern;
    std::filesystem::path directory;
    int count() const;
};

} // namespace tavro::failure
