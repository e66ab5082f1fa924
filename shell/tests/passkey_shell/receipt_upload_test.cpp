// Attaching a receipt in the real shell, with the shell's own file chooser
// driven by the keyboard, against the stand-in server. The chooser is a
// modal dialog of the window, so the books stay open behind it for a bounded
// time and a chosen receipt is sent at once. Past that time, or when the
// person leaves the window and its chooser, the client locks as it does on
// any blur; the chosen file is then held for its transaction and sent once
// the passkey has been proved again. The tests build on each other and run in
// this order, and none may leave a GLib warning or critical on the shell's
// standard error.

#include "shell_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

constexpr const char* pairingCode = "pair-719304";
constexpr const char* pin = "135790";
constexpr const char* chooserTitle = "Select File";
constexpr const char* unlockTitle = "Use a passkey";
constexpr const char* lockedShown = "document.querySelector('.privacy-unlock') && !document.querySelector('.privacy-unlock').disabled";
constexpr const char* reviewShown = "document.querySelector('section.review-list article.transaction')";
constexpr const char* firstCard = "section.review-list article.transaction:first-of-type";
constexpr const char* booksShown = "document.querySelector('main.shell') && !document.querySelector('.security-gate')";
constexpr auto longestHold = std::chrono::milliseconds(std::chrono::minutes(2));
constexpr uid_t ordinaryUser = 65534; // nobody

class ReceiptUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new harness::TempDir("tavro-receipt-home");
        s_files = new harness::TempDir("tavro-receipt-files");
        s_server = new FinanceServer(financePort(), pairingCode);
        // As a person's login, not root's: the whole journey runs with the
        // page in its sandbox as an ordinary user would have it.
        harness::VirtualDisplay::Options display;
        if (geteuid() == 0) {
            display.sessionUser = ordinaryUser;
            harness::giveTo(s_files->path(), ordinaryUser);
        }
        s_display = harness::VirtualDisplay::start(display).release();
    }
    static void TearDownTestSuite()
    {
        try {
            if (s_shell) {
                s_shell->closeWindow();
                s_shell->waitForExit();
            }
        } catch (const harness::HarnessError&) {
        }
        delete s_shell;
        delete s_display;
        delete s_server;
        delete s_files;
        delete s_home;
    }

    // Whatever GTK or GLib complained about during the test fails it.
    void TearDown() override
    {
        if (!s_shell)
            return;
        auto text = s_shell->stderrText();
        auto complaints = glibComplaints(text.substr(std::min(s_stderrSeen, text.size())));
        s_stderrSeen = text.size();
        EXPECT_TRUE(complaints.empty()) << "the shell's standard error:\n" << text;
        s_shell->setChooserHold(longestHold);
    }

    static std::string origin() { return TAVRO_FINANCE_ORIGIN; }

    // The id of the first transaction of the server's review list: the first card's.
    static std::string firstListedId()
    {
        return plain(evaluateText(*s_shell, "(await (await fetch(" + jsonQuote(origin() + "/api/finance/transactions/review")
            + ", { credentials: 'include' })).json()).transactions[0].id"));
    }

    // A JSON string without escapes, as plain text.
    static std::string plain(const std::string& json)
    {
        if (json.size() < 2 || json.front() != '"' || json.back() != '"' || json.find('\\') != std::string::npos)
            throw harness::HarnessError("not a plain JSON string: " + json);
        return json.substr(1, json.size() - 2);
    }

    static std::filesystem::path receipt(std::string_view name, std::string_view content)
    {
        auto path = s_files->path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string uploadLine(const std::string& id) { return "POST /api/finance/documents/bank-transaction/" + id; }

    static int uploads() { return countPrefix("POST /api/finance/documents/"); }

    static int countPrefix(std::string_view prefix)
    {
        int total = 0;
        for (const auto& line : s_server->requestLines())
            total += line.rfind(prefix, 0) == 0;
        return total;
    }

    // Rows of the server's documents table, one "transaction|name|size" line each.
    static std::string storedDocuments()
    {
        harness::TempDir scratch("tavro-receipt-sqlite");
        harness::ChildProcess query({ "/usr/bin/sqlite3", (s_server->dataDir() / "books.sqlite").string(),
                                        "SELECT bank_transaction_id, original_name, size_bytes FROM documents ORDER BY id;" },
            { "PATH=/usr/bin:/bin" }, scratch.path() / "out", scratch.path() / "err");
        auto status = query.waitForExit(20s);
        if (!status || *status != 0)
            throw harness::HarnessError("sqlite3 failed: " + harness::readFile(scratch.path() / "err"));
        return harness::readFile(scratch.path() / "out");
    }

    // Opens the first card's details (still open when no lock took the card
    // down since) and presses "Attach receipt/document", as a user does.
    static void openChooserOnFirstCard()
    {
        waitForPage(*s_shell, reviewShown);
        const std::string detailsOpen = std::string("document.querySelector('") + firstCard + " details').open";
        if (evaluateText(*s_shell, detailsOpen) != "\"true\"")
            clickElement(*s_display, *s_shell, std::string(firstCard) + " summary");
        waitForPage(*s_shell, detailsOpen);
        clickElement(*s_display, *s_shell, std::string(firstCard) + " .file-label");
        waitForDialog(*s_display, s_shell->pid(), chooserTitle);
    }

    // Types the path into the chooser's location field and confirms it. The
    // field completes names while the folder loads, so it is given a moment
    // before Enter, and a second Enter if the first one only took a completion.
    static void chooseInDialog(const std::filesystem::path& path)
    {
        pressKey(*s_display, "ctrl+l");
        std::this_thread::sleep_for(500ms);
        typeText(*s_display, path.string());
        std::this_thread::sleep_for(1s);
        pressKey(*s_display, "Return");
        try {
            waitForDialogGone(*s_display, s_shell->pid(), chooserTitle, 5s);
        } catch (const harness::HarnessError&) {
            screenshot(*s_display, *s_shell, "receipt-chooser-after-enter");
            pressKey(*s_display, "Return");
            waitForDialogGone(*s_display, s_shell->pid(), chooserTitle);
        }
    }

    // Unlocks with the PIN. After the window comes back from being minimised
    // the first click can arrive before the web view takes input again; the
    // button is pressed once more then (a second press while the first one's
    // ceremony runs finds the button disabled).
    static void unlock()
    {
        activateShellWindow();
        clickElement(*s_display, *s_shell, ".privacy-unlock");
        try {
            waitForDialog(*s_display, s_shell->pid(), unlockTitle, 8s);
        } catch (const harness::HarnessError&) {
            screenshot(*s_display, *s_shell, "receipt-unlock-second-press");
            std::cerr << "no passkey dialog after the first press; page: "
                      << s_shell->evaluate("return [document.body.innerText, document.hasFocus(), document.visibilityState];") << std::endl;
            clickElement(*s_display, *s_shell, ".privacy-unlock");
            waitForDialog(*s_display, s_shell->pid(), unlockTitle);
        }
        typeText(*s_display, pin);
        pressKey(*s_display, "Return");
        waitForDialogGone(*s_display, s_shell->pid(), unlockTitle);
        waitForPage(*s_shell, "document.querySelector('main.shell')");
    }

    // Brings the window back (also from minimised) and waits until the page has the focus again.
    static void activateShellWindow()
    {
        xdotool(*s_display, { "windowactivate", "--sync", std::to_string(s_shell->waitForWindow()) });
        waitForPage(*s_shell, "document.visibilityState === 'visible' && document.hasFocus()");
    }

    // Waits for the locked screen's line about a held receipt; says what the page and the server saw when it never comes.
    static void waitForHeldReceipt()
    {
        try {
            waitForPage(*s_shell, "document.querySelector('.held-receipt')", 20s);
        } catch (const harness::HarnessError&) {
            screenshot(*s_display, *s_shell, "receipt-no-held-line");
            // The toolkit records every file a chooser returned among the recent files.
            auto recent = s_home->path() / ".local/share/recently-used.xbel";
            ADD_FAILURE() << "DIAG " << s_shell->evaluate("return window.__diag ?? null;") << " page: " << evaluateText(*s_shell, "document.body.innerText")
                          << "\nlast request: " << s_server->requestLines().back()
                          << "\nrecent files: " << (std::filesystem::exists(recent) ? harness::readFile(recent) : "none");
            throw;
        }
    }

    // With the chooser open and in focus, the books are still shown and no lock was asked for.
    static void expectOpenBehindTheChooser(int locksBefore)
    {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(evaluateText(*s_shell, std::string("Boolean(") + booksShown + ")"), "\"true\"");
        EXPECT_EQ(evaluateText(*s_shell, "document.hasFocus()"), "\"false\"");
        EXPECT_EQ(countPrefix("POST /api/auth/lock"), locksBefore);
    }

    // Unlocks, then expects the held file sent once, as the transaction's evidence.
    static void expectSentAfterTheUnlock(const std::string& id, const std::string& name, const std::string& content,
        const std::string& documentsBefore, int sentBefore)
    {
        unlock();
        waitForPage(*s_shell, "document.querySelector('div.notice')?.textContent === " + jsonQuote("Attached " + name));
        EXPECT_EQ(s_server->count(uploadLine(id) + " 201"), sentBefore + 1);
        EXPECT_EQ(storedDocuments(), documentsBefore + id + "|" + name + "|" + std::to_string(content.size()) + "\n");
        // Nothing is left to send at a later unlock.
        EXPECT_EQ(heldText(), "\"\"");
    }

    static int locks() { return countPrefix("POST /api/auth/lock"); }

    // The page sends its lock request as it locks; the server logs it a moment later.
    static int locksOnceLogged(int expected)
    {
        for (int attempt = 0; attempt < 50 && locks() < expected; ++attempt)
            std::this_thread::sleep_for(100ms);
        return locks();
    }
    static int unlockRequests() { return countPrefix("POST /api/auth/authenticate/options"); }

    static std::string heldText() { return evaluateText(*s_shell, "document.querySelector('.held-receipt')?.textContent ?? ''"); }
    static std::string noticeText() { return evaluateText(*s_shell, "document.querySelector('div.notice')?.textContent ?? ''"); }

    static inline harness::TempDir* s_home = nullptr;
    static inline harness::TempDir* s_files = nullptr;
    static inline FinanceServer* s_server = nullptr;
    static inline harness::VirtualDisplay* s_display = nullptr;
    static inline harness::ShellProcess* s_shell = nullptr;
    static inline std::size_t s_stderrSeen = 0;
};

TEST_F(ReceiptUpload, EnrolAndOpenTheReviewList)
{
    harness::ShellOptions options;
    options.home = s_home->path();
    s_shell = harness::ShellProcess::launch(s_display, options).release();
    const auto marker = s_home->path() / "only-in-the-home.txt";
    std::ofstream(marker) << "the page must not read this";
    s_shell->waitForWindow();
    s_shell->waitForPage();
    // The page's process is in its sandbox, as /proc shows it.
    pid_t web = harness::webProcessBelow(s_shell->pid());
    ASSERT_NE(web, 0);
    EXPECT_EQ(harness::parentNameOf(web), "bwrap");
    EXPECT_NE(harness::mountNamespaceOf(web), harness::mountNamespaceOf(s_shell->pid()));
    EXPECT_TRUE(harness::visibleUnderRootOf(s_shell->pid(), marker));
    EXPECT_FALSE(harness::visibleUnderRootOf(web, marker));
    waitForPage(*s_shell, "document.querySelector('.gate-card input[type=password]')");
    typeInto(*s_display, *s_shell, ".gate-card input:not([type=password])", "Receipts desktop");
    typeInto(*s_display, *s_shell, ".gate-card input[type=password]", pairingCode);
    clickElement(*s_display, *s_shell, ".gate-card button");
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    typeText(*s_display, pin);
    pressKey(*s_display, "Tab");
    typeText(*s_display, pin);
    pressKey(*s_display, "Return");
    waitForDialogGone(*s_display, s_shell->pid(), "Create a passkey");
    waitForPage(*s_shell, "document.querySelector('main.shell nav.nav')");
    clickElement(*s_display, *s_shell, "main.shell nav.nav button:nth-of-type(2)");
    waitForPage(*s_shell, reviewShown);
}

TEST_F(ReceiptUpload, ACancelledChooserKeepsTheBooksOpenAndSendsNothing)
{
    auto documentsBefore = storedDocuments();
    int locksBefore = locks();
    openChooserOnFirstCard();
    expectOpenBehindTheChooser(locksBefore);
    screenshot(*s_display, *s_shell, "receipt-01-chooser-open-books-open");

    pressKey(*s_display, "Escape");
    waitForDialogGone(*s_display, s_shell->pid(), chooserTitle);
    waitForPage(*s_shell, "document.hasFocus()");
    // Give a late answer of the chooser time to arrive.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(evaluateText(*s_shell, std::string("Boolean(") + booksShown + ")"), "\"true\"");
    EXPECT_EQ(locks(), locksBefore);
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(noticeText(), "\"\"");
    EXPECT_EQ(storedDocuments(), documentsBefore);
}

TEST_F(ReceiptUpload, AReceiptChosenWithTheKeyboardIsSentAtOnceWithoutAPin)
{
    auto id = firstListedId();
    const std::string content = "%PDF-1.4\n% fuel receipt from the shell test\n%%EOF\n";
    auto path = receipt("fuel receipt.pdf", content);
    auto documentsBefore = storedDocuments();
    int locksBefore = locks();
    int unlocksBefore = unlockRequests();

    openChooserOnFirstCard();
    expectOpenBehindTheChooser(locksBefore);
    chooseInDialog(path);
    waitForPage(*s_shell, "document.querySelector('div.notice')?.textContent === 'Attached fuel receipt.pdf'");
    screenshot(*s_display, *s_shell, "receipt-02-attached-at-once");
    EXPECT_EQ(s_server->count(uploadLine(id) + " 201"), 1);
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(storedDocuments(), documentsBefore + id + "|fuel receipt.pdf|" + std::to_string(content.size()) + "\n");
    // No lock, so no PIN: the passkey was never asked for.
    EXPECT_EQ(locks(), locksBefore);
    EXPECT_EQ(unlockRequests(), unlocksBefore);
    EXPECT_FALSE(hasDialog(*s_display, s_shell->pid(), unlockTitle));
    EXPECT_EQ(heldText(), "\"\"");
}

TEST_F(ReceiptUpload, AChooserLeftOpenPastItsTimeLocksAndTheFileIsSentAfterTheUnlock)
{
    // Test builds shorten the two minutes; a lock before this time would be a fault.
    constexpr auto hold = 6s;
    s_shell->setChooserHold(hold);
    auto id = firstListedId();
    const std::string content = "taxi receipt, kept across the lock";
    auto path = receipt("taxi.pdf", content);
    auto documentsBefore = storedDocuments();
    int locksBefore = locks();
    int sentBefore = s_server->count(uploadLine(id) + " 201");

    openChooserOnFirstCard();
    auto opened = std::chrono::steady_clock::now();
    EXPECT_EQ(evaluateText(*s_shell, std::string("Boolean(") + booksShown + ")"), "\"true\"");
    waitForPage(*s_shell, lockedShown, 30s);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, hold - 1s);
    EXPECT_EQ(locksOnceLogged(locksBefore + 1), locksBefore + 1);
    EXPECT_TRUE(hasDialog(*s_display, s_shell->pid(), chooserTitle));
    screenshot(*s_display, *s_shell, "receipt-03-locked-past-the-time");

    chooseInDialog(path);
    waitForHeldReceipt();
    // The file's name only: the locked screen shows nothing of the books.
    EXPECT_EQ(heldText(), jsonQuote("taxi.pdf will be attached once you unlock."));
    EXPECT_EQ(s_server->count(uploadLine(id) + " 201"), sentBefore);
    screenshot(*s_display, *s_shell, "receipt-04-held-on-locked-screen");

    expectSentAfterTheUnlock(id, "taxi.pdf", content, documentsBefore, sentBefore);
}

TEST_F(ReceiptUpload, SwitchingAwayWhileChoosingLocksAtOnceAndKeepsTheFile)
{
    auto id = firstListedId();
    const std::string content = "PNG-ish scan for the switching test";
    auto path = receipt("hotel.png", content);
    auto documentsBefore = storedDocuments();
    int locksBefore = locks();
    int sentBefore = s_server->count(uploadLine(id) + " 201");

    openChooserOnFirstCard();
    expectOpenBehindTheChooser(locksBefore);

    // Another application takes the focus while the chooser is open: with
    // two minutes to spare, the lock comes from leaving.
    harness::TempDir scratch("tavro-receipt-other");
    harness::ChildProcess other({ "/usr/bin/xmessage", "-geometry", "+40+40", "Another window" },
        { "DISPLAY=" + s_display->name(), "PATH=/usr/bin:/bin" }, scratch.path() / "out", scratch.path() / "err");
    std::this_thread::sleep_for(1s);
    xdotool(*s_display, { "search", "--sync", "--name", "^xmessage$", "windowactivate", "--sync" });
    waitForPage(*s_shell, lockedShown, 5s);
    screenshot(*s_display, *s_shell, "receipt-05-other-window");
    EXPECT_EQ(evaluateText(*s_shell, "Boolean(document.querySelector('main.shell'))"), "\"false\"");
    EXPECT_EQ(locksOnceLogged(locksBefore + 1), locksBefore + 1);
    other.terminate();

    // Back in the chooser, the person picks the file.
    waitForDialog(*s_display, s_shell->pid(), chooserTitle);
    chooseInDialog(path);
    waitForHeldReceipt();

    // Minimising the window keeps it locked and keeps the file.
    xdotool(*s_display, { "windowminimize", "--sync", std::to_string(s_shell->waitForWindow()) });
    waitForPage(*s_shell, "document.visibilityState === 'hidden' || !document.hasFocus()");
    EXPECT_TRUE(evaluateText(*s_shell, std::string("Boolean(") + lockedShown + ")") == "\"true\"");
    EXPECT_EQ(s_server->count(uploadLine(id) + " 201"), sentBefore);
    // One lock for the whole time away: the later triggers found the client locked.
    EXPECT_EQ(locksOnceLogged(locksBefore + 1), locksBefore + 1);

    expectSentAfterTheUnlock(id, "hotel.png", content, documentsBefore, sentBefore);
    screenshot(*s_display, *s_shell, "receipt-06-attached-after-switching");
}

TEST_F(ReceiptUpload, MinimisingWhileChoosingLocksAtOnce)
{
    waitForPage(*s_shell, booksShown);
    int locksBefore = locks();
    openChooserOnFirstCard();
    expectOpenBehindTheChooser(locksBefore);
    xdotool(*s_display, { "windowminimize", "--sync", std::to_string(s_shell->waitForWindow()) });
    waitForPage(*s_shell, lockedShown, 5s);
    EXPECT_EQ(locksOnceLogged(locksBefore + 1), locksBefore + 1);

    // The chooser comes back with its window, takes the focus again and is
    // closed without a choice.
    xdotool(*s_display, { "windowactivate", "--sync", std::to_string(s_shell->waitForWindow()) });
    waitForDialog(*s_display, s_shell->pid(), chooserTitle);
    pressKey(*s_display, "Escape");
    waitForDialogGone(*s_display, s_shell->pid(), chooserTitle);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(evaluateText(*s_shell, "document.querySelectorAll('.held-receipt').length"), "\"0\"");
    unlock();
}

TEST_F(ReceiptUpload, MinimisingTheOpenWindowLocksAtOnce)
{
    waitForPage(*s_shell, "document.querySelector('main.shell')");
    int locksBefore = countPrefix("POST /api/auth/lock");
    xdotool(*s_display, { "windowminimize", "--sync", std::to_string(s_shell->waitForWindow()) });
    waitForPage(*s_shell, lockedShown);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(countPrefix("POST /api/auth/lock"), locksBefore + 1);
    activateShellWindow();
    screenshot(*s_display, *s_shell, "receipt-08-locked-after-minimising");
}

TEST_F(ReceiptUpload, TheReportsShowAfterTheUnlock)
{
    waitForPage(*s_shell, lockedShown);
    unlock();
    clickElement(*s_display, *s_shell, "main.shell nav.nav button:nth-of-type(3)");
    waitForPage(*s_shell, "[...document.querySelectorAll('.card h3')].some((h) => h.textContent === 'Profit & Loss')");
    waitForPage(*s_shell, "document.querySelector('.report-table')");
    screenshot(*s_display, *s_shell, "receipt-09-reports");
}

}
}
