// What start-up makes of what it found out about bubblewrap, before any web
// view exists, and the one line it writes.

#include "app/sandbox_verdict.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(SandboxVerdictTest, EachObstacleHasItsReasonAndNoneLeavesTheSandboxOn)
{
    struct Row {
        const char* name;
        SandboxFacts facts;
        std::optional<std::string> reason;
    };
    const Row rows[] = {
        {"nothing in the way", {}, std::nullopt},
        {"operator turned it off", {.disabledByEnvironment = true}, "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"},
        {"podman-like container", {.insideContainer = true},
         "this is a container (/run/.containerenv), where the web engine runs no sandbox"},
        {"no bwrap", {.bubblewrapMissing = true}, "bubblewrap (bwrap) is not installed"},
        {"no proxy", {.dbusProxyMissing = true}, "xdg-dbus-proxy is not installed"},
        {"runtime directory not UTF-8", {.pathNotUtf8 = "the runtime directory"},
         "the runtime directory is not plain UTF-8, which the sandbox cannot bind"},
        {"display socket missing", {.displaySocketMissing = "/tmp/.X11-unix/X7"},
         "the X display's socket /tmp/.X11-unix/X7 is not there for the sandbox to reach"},
        {"namespaces refused",
         {.trialFailure = "bwrap: No permissions to create new namespace, likely because the kernel does not allow "
                          "non-privileged user namespaces. On e.g. debian this can be enabled with 'sysctl "
                          "kernel.unprivileged_userns_clone=1'.\nmore\n"},
         "bubblewrap cannot create the namespaces it needs (No permissions to create new namespace, likely because "
         "the kernel does not allow non-privileged user namespaces. On e.g. debian this can be enabled with 'sysctl "
         "kernel.unprivileged_userns_clone=1')"},
        {"silent failure", {.trialFailure = ""}, "bubblewrap cannot create the namespaces it needs (no reason given)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sandboxUnavailable(row.facts), row.reason);
    }
}

TEST(SandboxVerdictTest, TheNoticeIsOneLineThatSaysWhatHappens)
{
    EXPECT_EQ(sandboxNotice("bubblewrap (bwrap) is not installed", SandboxPolicy::OpenWithout),
              "tavro-finance: the web page runs without its sandbox: bubblewrap (bwrap) is not installed\n");
    EXPECT_EQ(sandboxNotice("bubblewrap (bwrap) is not installed", SandboxPolicy::Refuse),
              "tavro-finance: not starting: the web page cannot run in its sandbox: bubblewrap (bwrap) is not installed\n");
}

TEST(SandboxVerdictTest, OnlyALocalXDisplayHasASocketFile)
{
    EXPECT_EQ(x11SocketOf(":0"), "/tmp/.X11-unix/X0");
    EXPECT_EQ(x11SocketOf(":12.0"), "/tmp/.X11-unix/X12");
    EXPECT_EQ(x11SocketOf("localhost:10.0"), std::nullopt);
    EXPECT_EQ(x11SocketOf(":"), std::nullopt);
    EXPECT_EQ(x11SocketOf(""), std::nullopt);
    EXPECT_EQ(x11SocketOf(nullptr), std::nullopt);
}

} // namespace
} // namespace tavro
