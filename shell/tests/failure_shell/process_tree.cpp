/*
 * Scans /proc for the live members of a process group, and builds memory totals and crash counts
 * on that scan. To count crashes, the test process first becomes a subreaper, watch() notes the
 * group's pids while the shell runs, and collect() reaps them once the shell is gone. Core files
 * are counted separately, by name, in the directory that prepare() made current.
 */
#include "process_tree.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness.hpp"

namespace tavro::failure {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fields of /proc/<pid>/stat after the name, which may hold spaces.
bool readStat(pid_t pid, std::string& name, pid_t& group, char& state)
{
    std::string stat = harness::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold parentheses, so it runs from the first "(" to the last ")". "42 (a)
    // b) S 1 42" gives the name "a) b", and parsing resumes two characters on, at the state. A
    // process that ended meanwhile reads as empty text and gives false.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    pid_t parent = 0;
    rest >> state >> parent >> group;
    return static_cast<bool>(rest);
}

} // namespace

std::vector<TreeProcess> processesInGroup(pid_t group)
{
    std::vector<TreeProcess> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto text = entry.path().filename().string();
        if (text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(text);
        std::string name;
        pid_t itsGroup = 0;
        char state = '?';
        // A zombie keeps its group until it is reaped, so it is left out by state.
        if (readStat(pid, name, itsGroup, state) && itsGroup == group && state != 'Z')
            found.push_back({pid, name});
    }
    return found;
}

pid_t findInGroup(pid_t group, std::string_view prefix)
{
    for (const auto& process : processesInGroup(group)) {
        if (process.name.rfind(prefix, 0) == 0)
            return process.pid;
    }
    return 0;
}

std::uint64_t privateBytesOfGroup(pid_t group)
{
    std::uint64_t total = 0;
    for (const auto& process : processesInGroup(group)) {
        std::istringstream rollup(harness::readFile("/proc/" + std::to_string(process.pid) + "/smaps_rollup"));
        for (std::string line; std::getline(rollup, line);) {
            // The kernel gives these figures in kB: "Private_Dirty:  12 kB" adds 12 * 1024 =
            // 12288, as stoull skips the blanks and stops at the unit. A process that has gone
            // adds nothing.
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1)) * 1024;
        }
    }
    return total;
}

void becomeSubreaper()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw harness::HarnessError("cannot become a subreaper: " + std::string(std::strerror(errno)));
}

void CrashCount::watch(pid_t shellGroup)
{
    for (const auto& process : processesInGroup(shellGroup)) {
        // The group's id is the shell's own pid. The shell is left out because its ChildProcess
        // waits for it, and reaping it here would take that status away.
        if (process.pid != shellGroup)
            m_watched.emplace(process.pid, process.name);
    }
}

// Call this after the shell has ended: until then its children are not ours, waitpid fails for
// them, and they would be dropped uncounted. One sweep runs even with a zero wait, and pids still
// running at the deadline stay for the next call.
void CrashCount::collect(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (auto it = m_watched.begin(); it != m_watched.end();) {
            int raw = 0;
            pid_t done = waitpid(it->first, &raw, WNOHANG);
            if (done == 0) {
                ++it;
                continue;
            }
            // ECHILD: reaped by the shell itself while it ran, which then
            // reported any crash in its own way.
            if (done == it->first && WIFSIGNALED(raw)) {
                ++m_crashes;
                m_details.push_back(it->second + " (" + std::to_string(it->first) + ") ended by signal " +
                                    std::to_string(WTERMSIG(raw)) + (WCOREDUMP(raw) ? ", core dumped" : ""));
            }
            it = m_watched.erase(it);
        }
        if (m_watched.empty() || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(20ms);
    }
}

void CrashCount::shellEnded(int status)
{
    // Matches the encoding of ChildProcess::waitForExit: 139 is reported as signal 11.
    if (status >= 128) {
        ++m_crashes;
        m_details.push_back("the shell ended by signal " + std::to_string(status - 128));
    }
}

CoreFiles CoreFiles::prepare(const fs::path& directory)
{
    rlimit limit{};
    getrlimit(RLIMIT_CORE, &limit);
    // Raising the soft limit up to the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);

    CoreFiles cores;
    cores.directory = directory;
    cores.pattern = harness::readFile("/proc/sys/kernel/core_pattern");
    // The kernel's text ends in a newline, which would otherwise become part of the file name
    // prefix in count().
    while (!cores.pattern.empty() && cores.pattern.back() == '\n')
        cores.pattern.pop_back();
    // A pipe hands cores to a collector, and an absolute pattern writes
    // them elsewhere: both would be missed here.
    cores.inspectable = !cores.pattern.empty() && cores.pattern[0] != '|' && cores.pattern[0] != '/' &&
                        cores.pattern.find('/') == std::string::npos;
    // This moves the whole test process, so relative paths used later start from here too.
    if (cores.inspectable)
        fs::current_path(directory);
    return cores;
}

int CoreFiles::count() const
{
    // The file name starts with the pattern's text before its first field.
    const auto prefix = pattern.substr(0, pattern.find('%'));
    // Each comparison adds 0 or 1. With "core.%p" the prefix is "core.", so "core.4711" counts; a
    // pattern without a field is used whole.
    int total = 0;
    for (const auto& entry : fs::directory_iterator(directory))
        total += entry.path().filename().string().rfind(prefix, 0) == 0;
    return total;
}

} // namespace tavro::failure
