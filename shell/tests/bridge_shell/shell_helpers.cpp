/*
 * Serves test pages from a child Python process and drives the shell's page by polling. LocalSite
 * learns its port and the requested paths from the server's output files. navigate builds on
 * evaluateUntil, and xdotool on runCommand, both turning a failure into a test failure.
 */
#include "shell_helpers.hpp"

#include "bridge/call_reader.hpp"
#include "glib/gobject_ptr.hpp"

#include <cstdlib>
#include <jsc/jsc.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

namespace tavro::harness::bridge {

using Clock = std::chrono::steady_clock;

LocalSite::LocalSite(const std::filesystem::path& pages)
{
    // Port 0 lets the system pick a free port, and -u stops Python buffering the line that
    // announces it. The loop reads that line from the file: "port 43817" sets m_port to 43817.
    m_server =
        std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0",
                                                                "--bind", "127.0.0.1", "--directory", pages.string()},
                                       environmentWith({}), m_dir.path() / "stdout", m_dir.path() / "stderr");
    static const std::regex serving(R"(Serving HTTP on \S+ port (\d+))");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::smatch match;
        auto text = readFile(m_dir.path() / "stdout");
        if (std::regex_search(text, match, serving)) {
            m_port = std::stoi(match[1]);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw HarnessError("the test web site did not start: " + readFile(m_dir.path() / "stderr"));
}

std::vector<std::string> LocalSite::requestedPaths() const
{
    // Python's server logs requests to stderr. A line with "GET /history.html?page=one HTTP/1.1"
    // yields /history.html?page=one; repeats are kept, in log order.
    static const std::regex request(R"re("GET (\S+) HTTP)re");
    std::vector<std::string> paths;
    std::istringstream log(readFile(m_dir.path() / "stderr"));
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (std::regex_search(line, match, request))
            paths.push_back(match[1]);
    }
    return paths;
}

std::string evaluateUntil(ShellProcess& shell, const std::string& body,
                          const std::function<bool(const std::string&)>& accept, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string answer;
    for (;;) {
        try {
            answer = shell.evaluate(body, std::chrono::seconds(5));
            if (accept(answer))
                return answer;
        } catch (const HarnessError& error) {
            // A page in the middle of loading cannot answer yet.
            answer = std::string("error: ") + error.what();
        }
        // Checked only after an attempt, so the script runs at least once and the last attempt may
        // overrun the timeout. After an error the answer is its text, which shows up in the
        // caller's failed comparison.
        if (Clock::now() >= deadline)
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void navigate(ShellProcess& shell, const std::string& url)
{
    try {
        shell.evaluate("location.href = " + jsonQuote(url) + "; return null;");
    } catch (const HarnessError&) {
        // The page may go away before it answers.
    }
    // The old page may still be complete, so the address must match too. It is compared as text,
    // so url must be spelled the way location.href reports it.
    auto answer =
        evaluateUntil(shell, "return location.href === " + jsonQuote(url) + " && document.readyState === 'complete';",
                      [](const std::string& json) { return json == "true"; });
    // ASSERT_EQ leaves only this function; the calling test runs on after a failed load.
    ASSERT_EQ(answer, "true") << "the page did not load: " << url;
}

std::string unquote(const std::string& json)
{
    const auto context = GRef<JSCContext>::adopt(jsc_context_new());
    auto read = tavro::bridge::readJson(context.get(), json);
    const auto* value = std::get_if<tavro::json::JsonValue>(&read);
    if (!value || !value->isString()) {
        ADD_FAILURE() << "expected a string from the page, got " << json;
        return json;
    }
    return value->asString();
}

int runCommand(const std::string& command)
{
    int status = std::system(command.c_str());
    // system() returns a wait status, not the exit code: exit 3 arrives as 768 and is unpacked to
    // 3. Anything but a normal exit gives 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void xdotool(const VirtualDisplay& display, const std::string& arguments)
{
    // The string is parsed by a command shell, so arguments with special characters must come
    // already quoted.
    EXPECT_EQ(runCommand("DISPLAY=" + display.name() + " xdotool " + arguments), 0) << "xdotool " << arguments;
}

} // namespace tavro::harness::bridge
