// A ceremony that ends while its PIN is being checked, in the real shell
// against the stand-in server: re-enrolling replaces the passkey the server
// knows, so a cancel, a time-out or a page left during "Checking the PIN…"
// must leave that passkey in place, and the earlier passkey must still
// unlock. The store is held at its lock meanwhile, as a slow disk or another
// shell process would hold it. Last, replies stay readable when the home
// directory's name is not UTF-8.

#include "shell_support.hpp"

#include "passkey/core/file_io.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

constexpr const char* pairingCode = "pair-550122";
constexpr const char* pin = "864213";

// The shell on the setup screen with the client's ceremony code loaded.
std::unique_ptr<harness::ShellProcess> launchAtSetup(const harness::VirtualDisplay& display, const std::filesystem::path& home)
{
    harness::ShellOptions options;
    options.home = home;
    auto shell = harness::ShellProcess::launch(&display, options);
    shell->waitForWindow();
    shell->waitForPage();
    waitForPage(*shell, "document.querySelector('.gate-card')");
    loadCeremonies(*shell);
    return shell;
}

TEST(CeremonyEnd, EndingAReEnrolmentDuringThePinCheckKeepsThePasskeyTheServerKnows)
{
    harness::TempDir home("tavro-passkey-end");
    FinanceServer server(financePort(), pairingCode);
    auto display = harness::VirtualDisplay::start();
    auto shell = launchAtSetup(*display, home.path());
    auto store = home.path() / ".local/share/localhost/passkeys.store";
    auto typePin = [&](const char* title) {
        waitForDialog(*display, shell->pid(), title);
        typeText(*display, pin);
        pressKey(*display, "Return");
    };

    begin(*shell, "__enrol(" + jsonQuote(pairingCode) + ", 'First laptop')");
    waitForDialog(*display, shell->pid(), "Create a passkey");
    chooseNewPin(*display, pin);
    std::string enrolled = settle(*shell);
    ASSERT_EQ(enrolled.rfind("[\"done\",", 0), 0u) << enrolled;
    ASSERT_NE(enrolled.find(",200]"), std::string::npos) << enrolled;
    std::string firstId = shell->evaluate("return (await window.__pending)[1];");

    struct Row {
        const char* name;
        const char* change; // applied to the server's options
        const char* expected; // the page's answer; empty when the page is gone
    };
    const Row rows[] = {
        { "cancel", "null", "The passkey request was cancelled." },
        { "time-out", "(o) => { o.timeout = 1; }", "The passkey request timed out." },
        { "page left", "null", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The store's lock is held, so the PIN check waits at it.
        std::optional<std::variant<FileLock, std::string>> held;
        held.emplace(FileLock::acquire(store.string() + ".lock"));
        ASSERT_TRUE(std::holds_alternative<FileLock>(*held));
        // Nothing may change the store until the unlock below: byte for byte.
        std::string before = harness::readFile(store);

        auto started = std::chrono::steady_clock::now();
        begin(*shell, "__enrol(" + jsonQuote(pairingCode) + ", 'Second laptop', " + row.change + ")");
        // Keys reach the dialog in order: the PIN is confirmed, and its check
        // waits at the lock, before anything below ends the ceremony.
        typePin("Create a passkey");
        std::string shot = std::string("30-checking-the-pin-") + row.name;
        for (auto& character : shot)
            character = character == ' ' ? '-' : character;
        screenshot(*display, *shell, shot);

        if (std::string_view(row.name) == "cancel") {
            pressKey(*display, "Escape");
        } else if (std::string_view(row.name) == "page left") {
            // The page goes away and comes again, as on a reload.
            shell->evaluate("location.reload(); return null;");
        }
        if (*row.expected) {
            EXPECT_EQ(settle(*shell), failure("NotAllowedError", "ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY", row.expected));
            if (std::string_view(row.name) == "time-out") {
                EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
            }
        }
        waitForDialogGone(*display, shell->pid(), "Create a passkey");

        // Let the PIN check go on: it finds its ceremony ended and writes nothing.
        held.reset();
        auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(harness::readFile(store), before);
            std::this_thread::sleep_for(100ms);
        }

        if (!*row.expected) {
            waitForPage(*shell, "document.querySelector('.gate-card')");
            loadCeremonies(*shell);
        }
        // The earlier passkey still unlocks against the server.
        begin(*shell, "__unlock()");
        typePin("Use a passkey");
        EXPECT_EQ(settle(*shell), "[\"done\"," + firstId + ",200]");
    }
    shell->closeWindow();
    EXPECT_EQ(shell->waitForExit(), 0);
}

// Replies carry the store's path; under a home directory whose name is not
// UTF-8 they must still reach the page, and both ceremonies must settle.
TEST(ReplyText, ANonUtf8HomeGivesReadableErrorsAndEveryCeremonySettles)
{
    harness::TempDir parent("tavro-passkey-latin1");
    auto home = parent.path() / "caf\xe9";
    auto store = home / ".local/share/localhost/passkeys.store";
    std::filesystem::create_directories(store.parent_path());
    std::ofstream(store, std::ios::binary) << "TAVROPK damaged";

    FinanceServer server(financePort(), pairingCode);
    auto display = harness::VirtualDisplay::start();
    auto shell = launchAtSetup(*display, home);
    for (const char* call : { "__register()", "__authenticate()" }) {
        SCOPED_TRACE(call);
        std::string answer = shell->evaluate("return await " + std::string(call) + ";", 30s);
        EXPECT_EQ(answer.rfind("[\"failed\",\"NotAllowedError\",\"ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY\",\"The passkey store ", 0), 0u) << answer;
        EXPECT_NE(answer.find("caf\xef\xbf\xbd/.local/share/localhost/passkeys.store is damaged"), std::string::npos) << answer;
    }
    shell->closeWindow();
    EXPECT_EQ(shell->waitForExit(), 0);
}

}
}
