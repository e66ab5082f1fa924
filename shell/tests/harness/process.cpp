/*
 * Starts, watches and ends child processes, and prepares what they are launched with:
 * environments, a change of user, file ownership and temporary directories. A caller builds an
 * argument list and an environment, and the ChildProcess constructor then forks, redirects the
 * output to files and reports a failed start as an exception. The other ChildProcess methods go
 * through waitForExit, which reaps the child and stores its status. Output is read back afterwards
 * with readFile.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness.hpp"

extern char** environ;

namespace tavro::harness {

namespace fs = std::filesystem;

// Copies the inherited entries whose name is in neither list, then appends the overrides. Removal
// filters inherited entries only, so a name that is in both lists is still set to its override.
// With DISPLAY=:0 inherited and {"DISPLAY", ":93"} given, the result holds just DISPLAY=:93.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides,
                                         const std::vector<std::string>& removed)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& key : removed)
            replaced = replaced || key == name;
        for (const auto& [key, value] : overrides)
            replaced = replaced || key == name;
        if (!replaced)
            env.emplace_back(text);
    }
    for (const auto& [key, value] : overrides)
        env.push_back(key + "=" + value);
    return env;
}


std::vector<std::string> runAs(const std::optional<uid_t>& user)
{
    if (!user)
        return {};
    // The same number serves as user and group id: user 1000 gives --reuid=1000 --regid=1000. The
    // closing "--" ends setpriv's own options, so a program and its arguments can be appended
    // directly.
    const std::string id = std::to_string(*user);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

void giveTo(const fs::path& directory, uid_t user)
{
    if (chown(directory.c_str(), user, user) != 0)
        throw HarnessError("cannot give " + directory.string() + " away: " + std::strerror(errno));
    if (!fs::is_directory(directory))
        return;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // lchown changes a symbolic link itself, so a link inside the directory does not hand over
        // a file outside it.
        if (lchown(entry.path().c_str(), user, user) != 0)
            throw HarnessError("cannot give " + entry.path().string() + " away: " + std::strerror(errno));
    }
}

TempDir::TempDir(std::string_view prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so the string holds the real
    // path afterwards.
    if (!mkdtemp(pattern.data()))
        throw HarnessError("cannot create a temporary directory: " + std::string(std::strerror(errno)));
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const fs::path& stdoutFile, const fs::path& stderrFile, int extraFd)
{
    // Everything the child needs is prepared before fork; after it the child
    // only makes system calls.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    const std::string outPath = stdoutFile.string();
    const std::string errPath = stderrFile.string();
    const pid_t parent = getpid();

    // Tells a failed exec from a successful one: exec closes the write end, so the parent reads
    // end of file, while a failure sends errno through it first.
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        throw HarnessError("pipe failed");
    m_pid = fork();
    if (m_pid < 0)
        throw HarnessError("fork failed: " + std::string(std::strerror(errno)));
    if (m_pid == 0) {
        // Its own process group, so terminate() reaches its helpers too, and
        // it ends when the test process does, however that ends.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no death signal would come any more, so
        // the child leaves by itself.
        if (getppid() != parent)
            _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            (extraFd >= 0 && dup2(extraFd, 9) < 0))
            _exit(127);
        execvpe(args[0], args.data(), env.data());
        int code = errno;
        [[maybe_unused]] auto ignored = write(errorPipe[1], &code, sizeof code);
        _exit(127);
    }
    // The parent's copy must be closed first, or the read below would never see end of file after
    // a successful exec.
    close(errorPipe[1]);
    int code = 0;
    auto got = read(errorPipe[0], &code, sizeof code);
    close(errorPipe[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        // Reaps the child here, because the destructor does not run for a constructor that throws.
        waitForExit(5s);
        throw HarnessError("cannot start " + argv[0] + ": " + std::strerror(code));
    }
}

ChildProcess::~ChildProcess()
{
    if (running())
        terminate();
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    // A reaped pid cannot be waited for again and may be reused, so the stored status answers
    // later calls.
    if (m_status)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t done = waitpid(m_pid, &raw, WNOHANG);
        if (done == m_pid) {
            m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return m_status;
        }
        if (done < 0 && errno != EINTR)
            throw HarnessError("waitpid failed: " + std::string(std::strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

bool ChildProcess::running()
{
    return !waitForExit(0ms).has_value();
}

void ChildProcess::terminate(std::chrono::milliseconds grace)
{
    if (!running())
        return;
    // The negative pid addresses the process group. It exists by now, since the constructor
    // returns only after the child has passed setpgid and reached exec or exited.
    kill(-m_pid, SIGTERM);
    if (waitForExit(grace))
        return;
    kill(-m_pid, SIGKILL);
    waitForExit(10s);
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return std::move(buffer).str();
}

std::string jsonQuote(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace tavro::harness
