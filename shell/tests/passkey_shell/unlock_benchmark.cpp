// What a person waits for most often: from Enter on the PIN to the books on
// the screen. Runs the real shell (a test build, TAVRO_TIMING_MARKS=1) under
// Xvfb against the stand-in server, enrols once per kind of passkey, then
// unlocks round by round and prints each phase: Enter -> assertion ready
// (the key derivation and the signature, or the security key's own work,
// apart) -> authenticate/verify answered -> the three refresh answers -> the
// dashboard drawn, with medians; beside them libsodium's own time for the
// same Argon2id settings. Prints figures; fails only when an unlock fails.
//
//   passkey_unlock_benchmark [rounds]      (default 7; TAVRO_UNLOCK_ROUNDS too)
//
// A kind of passkey is one row of `kinds()`: how to enrol and how to unlock
// up to Enter on the PIN.

#include "shell_support.hpp"
#include "software_tpm.hpp"
#include "softkeys.hpp"

#include "passkey/core/key_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <cstring>
#include <sodium.h>
#include <sstream>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

constexpr const char* pairingCode = "pair-550117";
constexpr const char* platformPin = "246810";
constexpr const char* keyPin = "1234";
constexpr const char* keyPinDialog = "Security key PIN";

const char* const refreshPaths[] = { "/api/finance/dashboard", "/api/finance/transactions/review", "/api/finance/categories" };
constexpr const char* verifyPath = "/api/auth/authenticate/verify";

struct Bench {
    harness::VirtualDisplay& display;
    harness::ShellProcess& shell;
};

// How one kind of passkey enrols this device and how its unlock reaches
// Enter on the PIN (pressed last).
struct Kind {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::function<void(Bench&)> enrol;
    std::function<void(Bench&)> unlockUpToEnter;
};

void chooseSecurityKey(Bench& bench, const char* dialog)
{
    waitForDialog(bench.display, bench.shell.pid(), dialog);
    pressKey(bench.display, "alt+a");
    pressKey(bench.display, "Return");
    // The software key is touched at once, so the dialog goes on to ask for its PIN.
}

void fillSetup(Bench& bench)
{
    waitForPage(bench.shell, "document.querySelector('.gate-card input[type=password]')");
    typeInto(bench.display, bench.shell, ".gate-card input:not([type=password])", "Bench desk");
    typeInto(bench.display, bench.shell, ".gate-card input[type=password]", pairingCode);
    clickElement(bench.display, bench.shell, ".gate-card button");
}

void enrolThisDevice(Bench& bench)
{
    fillSetup(bench);
    waitForDialog(bench.display, bench.shell.pid(), "Create a passkey");
    chooseNewPin(bench.display, platformPin);
}

void unlockThisDeviceUpToEnter(Bench& bench)
{
    clickElement(bench.display, bench.shell, ".privacy-unlock");
    waitForDialog(bench.display, bench.shell.pid(), "Use a passkey");
    typeText(bench.display, platformPin);
    pressKey(bench.display, "Return");
}

std::vector<Kind> kinds(const testing::SoftKeys& keys, const testing::SoftwareTpm& tpm)
{
    std::vector<Kind> list;
    list.push_back({ "this device's passkey (PIN, Argon2id)", {}, enrolThisDevice, unlockThisDeviceUpToEnter });
    // The same PIN dialog, with the passkey made and used in the chip (a
    // swtpm here: a hardware chip's signature takes far longer).
    list.push_back({ "this device's passkey in the security chip (swtpm; PIN, Argon2id)", { { "TAVRO_TEST_TPM_TCTI", tpm.tcti() } },
        enrolThisDevice, unlockThisDeviceUpToEnter });
    list.push_back({ "security key (the tests' software key, PIN)", { { "TAVRO_TEST_FIDO_DEVICES", keys.devicesVariable() } },
        [](Bench& bench) {
            fillSetup(bench);
            chooseSecurityKey(bench, "Create a passkey");
            waitForDialog(bench.display, bench.shell.pid(), keyPinDialog);
            typeText(bench.display, keyPin);
            pressKey(bench.display, "Return");
        },
        [](Bench& bench) {
            clickElement(bench.display, bench.shell, ".privacy-unlock");
            // With no passkey of this device to choose, the shell goes to the key at once.
            auto end = std::chrono::steady_clock::now() + 20s;
            while (!hasDialog(bench.display, bench.shell.pid(), keyPinDialog) && std::chrono::steady_clock::now() < end) {
                if (hasDialog(bench.display, bench.shell.pid(), "Use a passkey")) {
                    chooseSecurityKey(bench, "Use a passkey");
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            waitForDialog(bench.display, bench.shell.pid(), keyPinDialog);
            typeText(bench.display, keyPin);
            pressKey(bench.display, "Return");
        } });
    return list;
}

// Stamps, on the real-time clock in milliseconds, of the page's requests
// (sent, answered, body read) and of the first frame after the three refresh
// answers have been read with the dashboard in the document. Installed once
// per page; reset before every round.
constexpr const char* pageStamps = R"js(
const now = () => performance.timeOrigin + performance.now();
const refresh = REFRESH;
if (!window.__unlockStamps) {
  window.__unlockStamps = { requests: [], drawn: null };
  const original = window.fetch;
  window.fetch = function (input, init) {
    const stamps = window.__unlockStamps;
    const entry = { path: new URL(typeof input === 'string' ? input : input.url, location.href).pathname, sent: now(), answered: null, read: null };
    stamps.requests.push(entry);
    return original.call(this, input, init).then(
      (response) => {
        entry.answered = now();
        response.clone().text().then(() => {
          entry.read = now();
          const read = refresh.every((path) => stamps.requests.some((r) => r.path === path && r.read !== null));
          if (!read || stamps.drawn !== null) return;
          // The client applies the answers in a task of its own, then draws.
          const drawnOnce = () => {
            if (!(DASHBOARD)) return setTimeout(drawnOnce, 1);
            requestAnimationFrame(() => { if (stamps.drawn === null) stamps.drawn = now(); });
          };
          setTimeout(drawnOnce, 0);
        }, () => {});
        return response;
      },
      (error) => { entry.answered = now(); throw error; });
  };
}
window.__unlockStamps.requests = [];
window.__unlockStamps.drawn = null;
return true;
)js";

struct Mark {
    std::string name;
    double realMs;
};

std::vector<Mark> marksIn(const std::string& text)
{
    std::vector<Mark> marks;
    std::regex line(R"(^timing-mark ([\w-]+) (\d+) (\d+)$)");
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);) {
        std::smatch match;
        if (std::regex_match(each, match, line))
            marks.push_back({ match[1], std::stod(match[3]) / 1e6 });
    }
    return marks;
}

// The server's own time for a request, from its log line ("... 200 3ms").
std::optional<double> serverMs(const std::vector<std::string>& lines, std::size_t from, const std::string& methodAndPath)
{
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(methodAndPath + " ", 0) != 0)
            continue;
        auto space = lines[i].rfind(' ');
        return std::stod(lines[i].substr(space + 1));
    }
    return std::nullopt;
}

struct Round {
    std::map<std::string, double> figures;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The columns, in the order of an unlock. Every time is from Enter on the PIN.
const std::vector<std::pair<std::string, std::string>> columns = {
    { "kdf", "Argon2id" },
    { "sign", "signature" },
    { "device", "sec. key" },
    { "assertion", "assertion" },
    { "verify", "verify" },
    { "verifyServer", "its srv" },
    { "refresh", "refresh" },
    { "refreshServer", "srv max" },
    { "drawn", "drawn" },
    { "rest", "rest" },
};

std::string cell(std::optional<double> value, int width = 10)
{
    char text[32];
    if (value)
        std::snprintf(text, sizeof text, "%*.1f", width, *value);
    else
        std::snprintf(text, sizeof text, "%*s", width, "-");
    return text;
}

Round measureRound(Bench& bench, FinanceServer& server, const Kind& kind, std::size_t marksBefore)
{
    auto linesBefore = server.requestLines().size();
    std::string refresh;
    for (const char* path : refreshPaths)
        refresh += std::string(refresh.empty() ? "" : ", ") + jsonQuote(path);
    std::string stamps = std::regex_replace(std::string(pageStamps), std::regex("REFRESH"), "[" + refresh + "]");
    bench.shell.evaluate(std::regex_replace(stamps, std::regex("DASHBOARD"), dashboardShown));
    kind.unlockUpToEnter(bench);
    waitForPage(bench.shell, "window.__unlockStamps.drawn !== null", 30s);

    auto marks = marksIn(bench.shell.stderrText());
    marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(std::min(marksBefore, marks.size())));
    auto first = [&](const std::string& name) -> std::optional<double> {
        for (const auto& mark : marks)
            if (mark.name == name)
                return mark.realMs;
        return std::nullopt;
    };
    // Every pair of start and end marks adds up (a store may be derived more than once).
    auto spans = [&](const std::string& start, const std::string& end) -> std::optional<double> {
        std::optional<double> total;
        std::optional<double> open;
        for (const auto& mark : marks) {
            if (mark.name == start)
                open = mark.realMs;
            else if (mark.name == end && open) {
                total = total.value_or(0) + (mark.realMs - *open);
                open.reset();
            }
        }
        return total;
    };
    auto enter = first("pin-entered");
    auto delivered = first("answer-delivered");
    if (!enter || !delivered)
        throw harness::HarnessError("the shell wrote no unlock marks; is it a build with timing marks?");

    // The page's stamps as "verify refresh drawn", -1 for one missing.
    std::string paths;
    for (const char* path : refreshPaths)
        paths += std::string(paths.empty() ? "" : ", ") + jsonQuote(path);
    std::string text = evaluateText(bench.shell,
        "(() => { const s = window.__unlockStamps; const at = (p) => s.requests.filter((r) => r.path === p && r.answered !== null);"
        " const verify = at(" + jsonQuote(verifyPath) + ").map((r) => r.answered);"
        " const refresh = [" + paths + "].map((p) => at(p).map((r) => r.answered)).filter((a) => a.length > 0).map((a) => Math.min(...a));"
        " return [verify.length ? Math.min(...verify) : -1, refresh.length === 3 ? Math.max(...refresh) : -1, s.drawn].join(' '); })()");
    std::istringstream figures(text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text);
    double verifiedAt = -1, refreshedAt = -1, drawn = -1;
    figures >> verifiedAt >> refreshedAt >> drawn;
    if (drawn < 0)
        throw harness::HarnessError("the page gave no drawing stamp: " + text);
    std::optional<double> verified = verifiedAt >= 0 ? std::optional<double>(verifiedAt) : std::nullopt;
    std::optional<double> refreshed = refreshedAt >= 0 ? std::optional<double>(refreshedAt) : std::nullopt;

    Round round;
    auto put = [&](const char* key, std::optional<double> value) {
        if (value)
            round.figures[key] = *value;
    };
    put("kdf", spans("kdf-start", "kdf-done"));
    put("sign", spans("sign-start", "sign-done"));
    put("device", spans("key-asked", "key-answered"));
    put("assertion", *delivered - *enter);
    if (verified)
        put("verify", *verified - *enter);
    if (refreshed)
        put("refresh", *refreshed - *enter);
    put("drawn", drawn - *enter);

    auto lines = server.requestLines();
    auto verifyServer = serverMs(lines, linesBefore, std::string("POST ") + verifyPath);
    put("verifyServer", verifyServer);
    std::optional<double> refreshServer;
    for (const char* path : refreshPaths)
        if (auto ms = serverMs(lines, linesBefore, std::string("GET ") + path))
            refreshServer = std::max(refreshServer.value_or(0), *ms);
    put("refreshServer", refreshServer);
    // What is neither the key derivation nor the server's own work: the
    // shell, the engine, the page and the loopback.
    auto kdf = round.figures.find("kdf");
    put("rest", (drawn - *enter) - (kdf == round.figures.end() ? 0 : kdf->second) - verifyServer.value_or(0) - refreshServer.value_or(0));
    return round;
}

// libsodium's own time for the shell's Argon2id settings, in this process.
double sodiumArgon2Ms()
{
    if (sodium_init() < 0)
        return 0;
    auto cost = KdfCost::standard();
    unsigned char out[64];
    unsigned char salt[crypto_pwhash_SALTBYTES] = {};
    auto start = std::chrono::steady_clock::now();
    if (crypto_pwhash(out, sizeof out, platformPin, std::strlen(platformPin), salt, cost.opsLimit, static_cast<std::size_t>(cost.memLimit),
            crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return 0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void printTable(const Kind& kind, const std::vector<Round>& rounds, const std::vector<double>& sodium)
{
    std::printf("\n%s: ms from Enter on the PIN, %zu rounds\n", kind.name.c_str(), rounds.size());
    std::printf("%-8s", "round");
    for (const auto& [key, title] : columns)
        std::printf("%10s", title.c_str());
    std::printf("\n");
    auto row = [&](const std::string& label, const std::function<std::optional<double>(const std::string&)>& value) {
        std::printf("%-8s", label.c_str());
        for (const auto& [key, title] : columns)
            std::printf("%s", cell(value(key)).c_str());
        std::printf("\n");
    };
    for (std::size_t i = 0; i < rounds.size(); ++i)
        row(std::to_string(i + 1), [&](const std::string& key) -> std::optional<double> {
            auto found = rounds[i].figures.find(key);
            return found == rounds[i].figures.end() ? std::nullopt : std::optional<double>(found->second);
        });
    row("median", [&](const std::string& key) -> std::optional<double> {
        std::vector<double> values;
        for (const auto& round : rounds)
            if (auto found = round.figures.find(key); found != round.figures.end())
                values.push_back(found->second);
        return values.empty() ? std::nullopt : std::optional<double>(median(values));
    });
    std::vector<double> rests;
    std::vector<double> kdfs;
    for (const auto& round : rounds) {
        if (auto found = round.figures.find("rest"); found != round.figures.end())
            rests.push_back(found->second);
        if (auto found = round.figures.find("kdf"); found != round.figures.end())
            kdfs.push_back(found->second);
    }
    auto cost = KdfCost::standard();
    if (!kdfs.empty())
        std::printf("Argon2id in the shell: median %.1f ms; libsodium alone, same settings (ops %llu, mem %llu MiB), "
                    "in this process: median %.1f ms over %zu runs\n",
            median(kdfs), static_cast<unsigned long long>(cost.opsLimit), static_cast<unsigned long long>(cost.memLimit >> 20),
            median(sodium), sodium.size());
    std::printf("everything but the key derivation and the server's own time: median %.1f ms (target <= 100 ms)\n", median(rests));
}

int run(int rounds)
{
    testing::SoftKeys keys({ { "a", "pin=1234,touch=auto" } });
    testing::SoftwareTpm tpm;
    std::vector<double> sodium;
    for (int i = 0; i < rounds; ++i)
        sodium.push_back(sodiumArgon2Ms());

    std::printf("Unlock benchmark: the real shell under Xvfb against the stand-in server, %d rounds per kind\n", rounds);
    std::printf("columns: Argon2id, signature and sec. key (its own work) are durations; assertion (answer in the page),\n"
                "verify (authenticate/verify answered), refresh (the last of the three refresh answers) and drawn\n"
                "(the first frame after the three refresh answers, with the dashboard shown) are times since Enter; its srv and srv max\n"
                "are the server's own times for verify and the slowest refresh; rest = drawn - Argon2id - both.\n");
    for (const auto& kind : kinds(keys, tpm)) {
        harness::TempDir home("tavro-unlock-bench-home");
        FinanceServer server(financePort(), pairingCode);
        auto display = harness::VirtualDisplay::start();
        harness::ShellOptions options;
        options.home = home.path();
        options.environment = kind.environment;
        options.environment.emplace_back("TAVRO_TIMING_MARKS", "1");
        auto shell = harness::ShellProcess::launch(display.get(), options);
        shell->waitForWindow();
        shell->waitForPage();
        Bench bench { *display, *shell };
        kind.enrol(bench);
        waitForPage(*shell, dashboardShown);

        std::vector<Round> measured;
        // The first unlock warms what a person's first unlock of the day warms; it is not counted.
        for (int i = 0; i <= rounds; ++i) {
            // Leaving the page locks it, as the client does when its window is left.
            shell->evaluate("window.dispatchEvent(new Event('pagehide')); return true;");
            waitForPage(*shell, lockedShown);
            auto marksBefore = marksIn(shell->stderrText()).size();
            auto round = measureRound(bench, server, kind, marksBefore);
            if (i > 0)
                measured.push_back(std::move(round));
        }
        printTable(kind, measured, sodium);
        shell->closeWindow();
        shell->waitForExit();
    }
    return 0;
}

} // namespace
} // namespace tavro::passkey::shell

int main(int argc, char** argv)
{
    int rounds = 7;
    if (const char* text = std::getenv("TAVRO_UNLOCK_ROUNDS"))
        rounds = std::atoi(text);
    if (argc > 1)
        rounds = std::atoi(argv[1]);
    if (rounds < 1) {
        std::fprintf(stderr, "usage: passkey_unlock_benchmark [rounds >= 1]\n");
        return 2;
    }
    try {
        return tavro::passkey::shell::run(rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "unlock benchmark: %s\n", error.what());
        return 1;
    }
}
