/*
 * Turns the facts gathered at start-up into one reason why the sandbox cannot run, and that reason
 * into a line for standard error. BubblewrapTrial asks for the reason in start(), before bwrap is
 * spawned, and again in unavailable(), once the run has ended. The functions work on their
 * arguments alone and keep no state.
 */
#include "app/sandbox_verdict.hpp"

namespace tavro {

namespace {

// bwrap writes "bwrap: <what failed>" and maybe more lines; the first,
// without its prefix, is the reason.
std::string firstLineOf(const std::string& text)
{
    // Without a newline, find gives npos and substr takes the whole text.
    std::string line = text.substr(0, text.find('\n'));
    constexpr std::string_view prefix = "bwrap: ";
    if (line.starts_with(prefix))
        line.erase(0, prefix.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '.'))
        line.pop_back();
    return line;
}

} // namespace

std::optional<std::string> sandboxUnavailable(const SandboxFacts& facts)
{
    // The order decides which reason is told when several hold. The trial comes last, since
    // start() runs bwrap only when none of the others applies.
    if (facts.disabledByEnvironment)
        return "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set";
    if (facts.insideContainer)
        return "this is a container (/run/.containerenv), where the web engine runs no sandbox";
    if (facts.bubblewrapMissing)
        return "bubblewrap (bwrap) is not installed";
    if (facts.dbusProxyMissing)
        return "xdg-dbus-proxy is not installed";
    if (facts.pathNotUtf8)
        return *facts.pathNotUtf8 + " is not plain UTF-8, which the sandbox cannot bind";
    if (facts.displaySocketMissing)
        return "the X display's socket " + *facts.displaySocketMissing + " is not there for the sandbox to reach";
    if (facts.trialFailure) {
        std::string said = firstLineOf(*facts.trialFailure);
        return "bubblewrap cannot create the namespaces it needs (" + (said.empty() ? "no reason given" : said) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> x11SocketOf(const char* display)
{
    if (!display || display[0] != ':')
        return std::nullopt;
    std::string number;
    // Stops at the first character that is no digit: ":1.0" gives "1" and so /tmp/.X11-unix/X1,
    // while ":" alone gives nothing.
    for (const char* c = display + 1; *c >= '0' && *c <= '9'; ++c)
        number += *c;
    if (number.empty())
        return std::nullopt;
    return "/tmp/.X11-unix/X" + number;
}

std::string sandboxNotice(const std::string& reason, SandboxPolicy policy)
{
    if (policy == SandboxPolicy::Refuse)
        return "tavro-finance: not starting: the web page cannot run in its sandbox: " + reason + "\n";
    return "tavro-finance: the web page runs without its sandbox: " + reason + "\n";
}

} // namespace tavro
