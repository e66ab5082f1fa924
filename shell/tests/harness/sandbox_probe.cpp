// What /proc says of the web engine's processes: whether the page's process
// runs in its sandbox, seen from outside rather than asked of the engine.

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace tavro::harness {

namespace fs = std::filesystem;

namespace {

std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The parent and short name of every process, from /proc.
struct ProcessEntry {
    pid_t parent = 0;
    std::string name;
};
std::map<pid_t, ProcessEntry> processTable()
{
    std::map<pid_t, ProcessEntry> table;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = firstLine(entry.path() / "stat");
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        table[std::stoi(name)] = ProcessEntry{parent, stat.substr(open + 1, close - open - 1)};
    }
    return table;
}

// The web process below `root`, once the engine has started it.
} // namespace

pid_t webProcessBelow(pid_t root)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto table = processTable();
        for (const auto& [pid, entry] : table) {
            if (entry.name != "WebKitWebProces")
                continue;
            for (pid_t up = entry.parent; up > 1; up = table.count(up) ? table[up].parent : 0) {
                if (up == root)
                    return pid;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

std::string parentNameOf(pid_t pid)
{
    auto table = processTable();
    auto found = table.find(pid);
    return found == table.end() ? "" : firstLine("/proc/" + std::to_string(found->second.parent) + "/comm");
}

std::string mountNamespaceOf(pid_t pid)
{
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error).string();
}

bool visibleUnderRootOf(pid_t pid, const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::path("/proc/" + std::to_string(pid) + "/root") / path.relative_path(), error);
}

} // namespace tavro::harness
