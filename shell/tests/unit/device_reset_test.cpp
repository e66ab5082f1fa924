// tavro-finance --reset-device: what the command line asks for, and what
// the reset removes, keeps, forgets and says.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <glib.h>
#include <sstream>

#include "config/program_name.hpp"
#include "main/command_line.hpp"
#include "main/runnable_command.hpp"
#include "passkey/core/store_format.hpp"
#include "reset/client_lock.hpp"
#include "reset/device_reset.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// Exercises the reset from the command line to the files it removes. The DeviceResetFiles fixture
// lays out a device's data in a temporary tree; a test fills it, calls resetDevice with string
// streams in place of the terminal, and then checks that either everything or nothing is gone. The
// keyring is a callback that records the ids it is given, while the locks are the real ones. A
// running client is therefore a lock object held in the test, and it keeps a reset off until it is
// destroyed. Further tables cover path containment and the command name shown to the person.
TEST(DeviceResetTest, TheCommandLineHasOneOption)
{
    struct Row {
        std::vector<const char*> arguments;
        // Compared with the index of the variant that readCommandLine returns, so these numbers
        // must follow the order of its alternatives.
        int kind; // 0 window, 1 reset, 2 error, 3 help, 4 version
        // Read only in the rows of kind 1.
        bool confirmed;
    };
    // Help wins over everything else, even an unknown option before it, and --version wins over a
    // reset. --yes is an error without --reset-device, and options are matched with their case, so
    // --Help and -v are refused.
    const Row rows[] = {
        {{"tavro-finance"}, 0, false},
        {{"tavro-finance", "--reset-device"}, 1, false},
        {{"tavro-finance", "--reset-device", "--yes"}, 1, true},
        {{"tavro-finance", "--yes", "--reset-device"}, 1, true},
        {{"tavro-finance", "--yes"}, 2, false},
        {{"tavro-finance", "--reset"}, 2, false},
        {{"tavro-finance", "https://evil.example"}, 2, false},
        {{"tavro-finance", "--reset-device", "caf\xe9"}, 2, false},
        {{"tavro-finance", "--help"}, 3, false},
        {{"tavro-finance", "-h"}, 3, false},
        {{"tavro-finance", "--reset-device", "--yes", "--help"}, 3, false},
        {{"tavro-finance", "--bogus", "-h"}, 3, false},
        {{"tavro-finance", "--version"}, 4, false},
        {{"tavro-finance", "--version", "--help"}, 3, false},
        {{"tavro-finance", "--reset-device", "--version"}, 4, false},
        {{"tavro-finance", "-v"}, 2, false},
        {{"tavro-finance", "--Help"}, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.size() > 1 ? row.arguments.back() : "no arguments");
        // Unlike the argv of main, the vector has no null pointer after its last element, so the
        // reader has to go by the count.
        auto line = readCommandLine(static_cast<int>(row.arguments.size()), row.arguments.data());
        ASSERT_EQ(static_cast<int>(line.index()), row.kind);
        if (row.kind == 1) {
            EXPECT_EQ(std::get<ResetDevice>(line).confirmed, row.confirmed);
        }
        if (row.kind == 2) {
            const auto& message = std::get<CommandLineError>(line).message;
            EXPECT_NE(message.find("usage: tavro-finance [--reset-device [--yes]]"), std::string::npos) << message;
            // The byte comes from the "caf\xe9" row. Alone it is not valid UTF-8, so the message
            // cannot repeat that argument as it was given.
            EXPECT_EQ(message.find('\xe9'), std::string::npos) << "the message must be UTF-8";
        }
    }
}

class DeviceResetFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern must be a modifiable
        // string.
        std::string pattern = (fs::temp_directory_path() / "tavro-reset-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        data.webData = {m_root / "data/tavro-finance", m_root / "cache/tavro-finance"};
        data.passkeyStore = m_root / "data/example.tavro.finance/passkeys.store";
        data.zoomSettings = m_root / "config/example.tavro.finance/settings.ini";
        // Each thing to remove must lie strictly below one of these three. The tests for refused
        // targets rely on that.
        data.baseDirectories = {m_root / "data", m_root / "cache", m_root / "config"};
        // The same directory as the passkey store's and not one of the web data directories, so
        // the lock file outlives a reset that removes everything else.
        data.lockDirectory = m_root / "data/example.tavro.finance";
        // Reads forgetAnswer at the time of the call, so a test can change the answer after SetUp
        // has run.
        services.forgetSecret = [this](const passkey::Bytes& id) {
            forgotten.push_back(id);
            return forgetAnswer;
        };
        // The real locks: clients in these tests are lock holders in this process.
        services.holdAgainstClients = [this]() { return holdDataForReset(data); };
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Can be called again in the same test: existing directories are accepted and the files are
    // overwritten. That also turns a store written by writeBoundStore back into plain text that
    // names no secret.
    void fill()
    {
        for (const auto& directory : data.webData) {
            fs::create_directories(directory / "localstorage");
            std::ofstream(directory / "localstorage/app_localhost_0.localstorage") << "enrolled";
        }
        fs::create_directories(data.passkeyStore.parent_path());
        std::ofstream(data.passkeyStore) << "store";
        // Opening the stream is enough to create an empty file. This one and the half-written copy
        // below are not named in DeviceData, yet the reset has to remove them along with the
        // store.
        std::ofstream(data.passkeyStore.string() + ".lock");
        std::ofstream(data.passkeyStore.string() + ".tmp-a1B2c3") << "half";
        std::ofstream(keptFile()) << "not ours to remove";
        fs::create_directories(data.zoomSettings.parent_path());
        std::ofstream(data.zoomSettings) << "[window]\nzoom-level=1.5\n";
    }
    // The head of a store bound to a device secret, which names the secret.
    passkey::Bytes writeBoundStore()
    {
        passkey::StoreFile file;
        // A fixed fill of the right length, so that a test can compare the id passed to
        // forgetSecret with the one returned here.
        file.deviceSecretId = passkey::Bytes(passkey::deviceSecretIdSize, 0x5a);
        // The header alone is enough, since the reset reads only the secret's id from the store.
        passkey::Bytes head = passkey::encodeStoreHeader(file);
        std::ofstream(data.passkeyStore, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        return *file.deviceSecretId;
    }
    // Shares the store's directory but belongs to nobody the reset knows, so it shows that the
    // directory is not removed as a whole.
    fs::path keptFile() const { return data.passkeyStore.parent_path() / "notes.txt"; }
    // Not the opposite of allLeft: after a partial removal this is true and allLeft is false.
    // Tests expecting a full removal need this one, and tests expecting a refusal need the other.
    bool anyLeft() const
    {
        return fs::exists(data.webData[0]) || fs::exists(data.webData[1]) || fs::exists(data.passkeyStore) ||
               fs::exists(data.passkeyStore.string() + ".lock") || fs::exists(data.passkeyStore.string() + ".tmp-a1B2c3") ||
               fs::exists(data.zoomSettings);
    }
    // Leaves out the store's .lock and temporary files, so it says nothing about those two.
    bool allLeft() const
    {
        return fs::exists(data.webData[0]) && fs::exists(data.webData[1]) && fs::exists(data.passkeyStore) &&
               fs::exists(data.zoomSettings);
    }

    DeviceData data;
    ResetServices services;
    std::vector<passkey::Bytes> forgotten;
    // True means that the secret was removed, false that none was kept, and VaultUnavailable that
    // the keyring could not be asked.
    std::variant<bool, passkey::VaultUnavailable> forgetAnswer = true;
    // Starts a client on the data: the lock it holds for its life, or who
    // kept it from starting.
    ClientLock::Outcome startClient() const { return ClientLock::holdForClient(data.lockDirectory); }
    fs::path m_root;
};

TEST_F(DeviceResetFiles, AnythingButYesRemovesNothing)
{
    // The empty string stands for input that ends without an answer. The last two show that the
    // word counts only in lower case and as the whole line.
    for (const char* answer : {"no\n", "", "YES\n", "yes please\n"}) {
        SCOPED_TRACE(answer);
        fill();
        std::istringstream in(answer);
        std::ostringstream out, err;
        EXPECT_EQ(resetDevice(data, services, false, in, out, err), 1);
        // The person must see what would go before answering, so the store's path is printed even
        // when the answer is no.
        EXPECT_NE(out.str().find(data.passkeyStore.string()), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("Nothing was removed."), std::string::npos) << out.str();
        EXPECT_TRUE(allLeft());
    }
}

TEST_F(DeviceResetFiles, YesOrTheOptionRemovesTheWebDataAndThePasskeyStoreAndSaysSo)
{
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        fill();
        // With --yes the input is empty. Had the reset asked anyway, it would have read no answer
        // and returned 1, so the 0 below also proves that it did not ask.
        std::istringstream in(confirmed ? "" : "yes\n");
        std::ostringstream out, err;
        EXPECT_EQ(resetDevice(data, services, confirmed, in, out, err), 0);
        EXPECT_FALSE(anyLeft());
        EXPECT_TRUE(fs::exists(keptFile()));
        EXPECT_EQ(err.str(), "");
        for (const auto& removed : {data.webData[0], data.webData[1], data.passkeyStore, data.zoomSettings})
            EXPECT_NE(out.str().find("Removed " + removed.string() + "\n"), std::string::npos) << out.str();
        // Compares two truth values: the question must appear when confirmed is false and must not
        // appear when it is true.
        EXPECT_EQ(out.str().find("Type \"yes\"") != std::string::npos, !confirmed) << "asks only without --yes";
        EXPECT_NE(out.str().find("The next start of Tavro Finance shows the setup screen."), std::string::npos);
        EXPECT_EQ(out.str().find("pairing code"), std::string::npos) << "a reset brings no pairing code";
    }
}

// The fixture is not filled, so none of the targets exist. The input is empty and --yes is not
// given, so the status 0 shows that no question is put when there is nothing to remove.
TEST_F(DeviceResetFiles, AFreshDeviceHasNothingToRemove)
{
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(resetDevice(data, services, false, in, out, err), 0);
    EXPECT_EQ(out.str(), "Nothing to remove: this device holds no Tavro Finance data.\n");
}

// Two different names are in play: the web data directories carry kProgramName, while the store
// and the zoom settings lie under the application id passed in. Mixing them up would make a reset
// miss real data.
TEST(DeviceResetTest, TheDataIsNamedAfterTheProgramsOwnNameAndTheStoreAfterTheApplication)
{
    auto data = deviceDataFor("example.tavro.finance");
    ASSERT_EQ(data.webData.size(), 2u);
    EXPECT_EQ(data.webData[0], fs::path(g_get_user_data_dir()) / kProgramName);
    EXPECT_EQ(data.webData[1], fs::path(g_get_user_cache_dir()) / kProgramName);
    EXPECT_EQ(data.passkeyStore, fs::path(g_get_user_data_dir()) / "example.tavro.finance/passkeys.store");
    EXPECT_EQ(data.zoomSettings, fs::path(g_get_user_config_dir()) / "example.tavro.finance/settings.ini");
}

TEST(DeviceResetTest, OnlyATargetStrictlyBelowItsBaseDirectoryIsInside)
{
    struct Row {
        const char* path;
        const char* base;
        bool inside;
    };
    // Whole path components count, so "share-x" is not inside "share" although the text begins
    // alike. Any "." or ".." refuses the target, even in "share/./tavro-finance", which would
    // resolve to a place inside. A relative or empty base contains nothing, and a trailing slash
    // makes no difference.
    const Row rows[] = {
        {"/home/a/.local/share/tavro-finance", "/home/a/.local/share", true},
        {"/home/a/.local/share/x/passkeys.store", "/home/a/.local/share/", true},
        {"/tavro-finance", "/", true},
        {"/home/a/.local/share", "/home/a/.local/share", false},
        {"/home/a/.local/share/", "/home/a/.local/share", false},
        {"/", "/", false},
        {"/", "/home/a/.local/share", false},
        {"/home/a/.local/share-x/tavro-finance", "/home/a/.local/share", false},
        {"/home/a/.local/share/..", "/home/a/.local/share", false},
        {"/home/a/.local/share/../tavro-finance", "/home/a/.local/share", false},
        {"/home/a/.local/share/./tavro-finance", "/home/a/.local/share", false},
        {"share/tavro-finance", "share", false},
        {"/home/a/tavro-finance", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " in " + row.base);
        EXPECT_EQ(strictlyInside(row.path, row.base), row.inside);
    }
}

TEST_F(DeviceResetFiles, ATargetOutsideTheBaseDirectoriesRefusesTheWholeReset)
{
    fill();
    auto outside = m_root / "elsewhere";
    fs::create_directories(outside);
    // In turn: a base directory itself, the parent of all of them, a directory beside them, and a
    // path that begins with a base directory but climbs out of it through "..".
    const std::vector<fs::path> strays = {m_root / "data", m_root, outside, m_root / "data/../elsewhere"};
    for (const auto& stray : strays) {
        SCOPED_TRACE(stray.string());
        DeviceData odd = data;
        // The stray comes last, after the proper targets. They must survive too, so every target
        // has to be checked before the first is removed.
        odd.webData.push_back(stray);
        std::istringstream in("yes\n");
        std::ostringstream out, err;
        EXPECT_EQ(resetDevice(odd, services, true, in, out, err), 1);
        EXPECT_NE(err.str().find("Refusing to remove " + stray.string()), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("Nothing was removed."), std::string::npos) << err.str();
        EXPECT_TRUE(allLeft());
        EXPECT_TRUE(fs::exists(outside));
    }
    EXPECT_TRUE(forgotten.empty());
}

TEST_F(DeviceResetFiles, ARunningClientRefusesTheResetAndNothingIsRemoved)
{
    fill();
    writeBoundStore();
    // The lock lasts as long as this variable, so it has to stay in scope through both resets.
    auto client = startClient();
    ASSERT_TRUE(std::holds_alternative<ClientLock>(client));
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        std::istringstream in("yes\n");
        std::ostringstream out, err;
        EXPECT_EQ(resetDevice(data, services, confirmed, in, out, err), 1);
        EXPECT_NE(err.str().find("Tavro Finance is running with this data"), std::string::npos) << err.str();
        EXPECT_EQ(out.str().find("Type \"yes\""), std::string::npos) << "refused before asking";
        EXPECT_TRUE(allLeft());
    }
    // The store is bound here, so a reset that had gone on to the keyring would have recorded the
    // id.
    EXPECT_TRUE(forgotten.empty());
}

TEST_F(DeviceResetFiles, TheBoundStoresSecretIsForgottenOrTheResetStopsWhileTheKeyringIsLocked)
{
    struct Row {
        const char* name;
        std::variant<bool, passkey::VaultUnavailable> answer;
        int status;
        bool removed;
        const char* says;
    };
    // The second value of VaultUnavailable separates the two failures. With true the reset stops
    // with status 1 and keeps everything, so that it can be repeated after unlocking; where it is
    // left out, the reset goes on, returns 0 and says that the secret stays behind.
    const Row rows[] = {
        {"forgotten", true, 0, true, "Removed the passkeys' secret from the keyring of your login"},
        {"none was kept", false, 0, true, "Removed " },
        {"keyring locked", passkey::VaultUnavailable{"the keyring is locked", true}, 1, false,
         "unlock the keyring and try again. Nothing was removed."},
        {"no keyring on this desktop", passkey::VaultUnavailable{"no bus"}, 0, true, "(no bus), so the passkeys' secret stays in it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fill();
        passkey::Bytes id = writeBoundStore();
        forgotten.clear();
        forgetAnswer = row.answer;
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(resetDevice(data, services, true, in, out, err), row.status);
        // An ASSERT, because the next line reads the first element.
        ASSERT_EQ(forgotten.size(), 1u);
        EXPECT_EQ(forgotten[0], id);
        // The streams are joined because the row does not say on which of them its message
        // appears.
        EXPECT_NE((out.str() + err.str()).find(row.says), std::string::npos) << out.str() << err.str();
        // This and the next check are both needed, because a partial removal would satisfy
        // neither.
        EXPECT_EQ(!anyLeft(), row.removed);
        EXPECT_EQ(allLeft(), !row.removed);
    }
    // A store bound to nothing, or damaged, names no secret to forget.
    fill();
    // fill has just replaced the bound store with plain text. forgetAnswer still holds the last
    // row's failure, which does not matter because the callback must not be called.
    forgotten.clear();
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(resetDevice(data, services, true, in, out, err), 0);
    EXPECT_TRUE(forgotten.empty());
}

TEST(DeviceResetTest, TheResetCommandIsNamedAsThePersonCanRunIt)
{
    std::string pattern = (fs::temp_directory_path() / "tavro-runnable-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "build dir");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "other");
    fs::create_directories(root / "mount/usr/bin");
    // The space in the directory name is deliberate: it forces the quoted form, while the copy
    // under "other" shows the unquoted one.
    const fs::path built = root / "build dir/tavro-finance";
    std::ofstream(built) << "program";
    std::ofstream(root / "other/tavro-finance") << "another copy";
    // The link has another path than the program, so it is recognised only when the two are
    // compared by the file they lead to.
    fs::create_symlink(built, root / "bin/tavro-finance");
    std::ofstream(root / "mount/usr/bin/tavro-finance") << "in the image";
    const std::string bin = (root / "bin").string();
    const std::string other = (root / "other").string();
    // This file is never created, so the expected command comes from the given path alone.
    const std::string image = (root / "Tavro Finance.AppImage").string();
    const std::string mount = (root / "mount").string();
    // Single quotes keep a path with spaces one word when it is pasted into a shell.
    const std::string quotedBuilt = "'" + built.string() + "'";

    struct Row {
        const char* name;
        fs::path executable;
        std::string path;
        // Null here and in appDirectory means that no AppImage is involved.
        const char* appImage;
        const char* appDirectory;
        std::string expected;
    };
    // The AppImage's path is used only when the executable lies below its mount directory and the
    // path is absolute; otherwise the executable's own path is given. A relative PATH entry does
    // not count, since what it finds depends on the current directory.
    const Row rows[] = {
        {"on the PATH through a link", built, other + ":" + bin, nullptr, nullptr, "tavro-finance"},
        {"another program of that name on the PATH", built, other, nullptr, nullptr, quotedBuilt},
        {"no PATH", built, "", nullptr, nullptr, quotedBuilt},
        {"a relative PATH entry", built, "bin", nullptr, nullptr, quotedBuilt},
        {"a path without spaces", root / "other/tavro-finance", "", nullptr, nullptr, (root / "other/tavro-finance").string()},
        {"inside its AppImage", root / "mount/usr/bin/tavro-finance", bin, image.c_str(), mount.c_str(), "'" + image + "'"},
        {"an AppImage of another program around it", built, "", image.c_str(), mount.c_str(), quotedBuilt},
        {"a relative AppImage", root / "mount/usr/bin/tavro-finance", "", "x.AppImage", mount.c_str(),
         (root / "mount/usr/bin/tavro-finance").string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(runnableProgram(row.executable, row.path.c_str(), row.appImage, row.appDirectory), row.expected);
    }
    fs::remove_all(root);
}

} // namespace
} // namespace tavro

namespace tavro {
namespace {

TEST_F(DeviceResetFiles, OneClientAtATimeAndAResetOnlyWhenNoneRuns)
{
    // Who holds the data already, and what a starting client and a reset are told.
    struct Row {
        const char* name;
        int holder; // 0 nobody, 1 a client, 2 a reset
        int client; // variant index: 0 runs, 1 refused
        // Left empty in the row without a holder, where it is not compared; the same goes for
        // resetTold.
        ClientLock::Holder clientTold;
        int reset; // 0 held, 1 refused
        ResetBlocker resetTold;
    };
    const Row rows[] = {
        {"nobody", 0, 0, {}, 0, {}},
        {"a client", 1, 1, ClientLock::Holder::Client, 1, ResetBlocker::ClientRuns},
        {"a reset", 2, 1, ClientLock::Holder::Reset, 1, ResetBlocker::AnotherReset},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both holds live inside the loop body, so each row's locks are released before the next
        // row starts.
        std::optional<ClientLock::Outcome> clientHold;
        // Begins as the failed alternative, which holds nothing, because the variant needs some
        // value in the rows where no reset is the holder.
        ResetHold resetHold = ResetHoldFailed{};
        if (row.holder == 1)
            clientHold.emplace(startClient());
        if (row.holder == 2)
            resetHold = holdDataForReset(data);
        {
            // This client lives only in the inner block. If it lasted longer, its own lock would
            // refuse the reset tried below in the row where nobody holds the data.
            auto client = startClient();
            ASSERT_EQ(static_cast<int>(client.index()), row.client);
            if (row.client == 1) {
                EXPECT_EQ(std::get<ClientLock::Holder>(client), row.clientTold);
            }
        }
        auto reset = holdDataForReset(data);
        ASSERT_EQ(static_cast<int>(reset.index()), row.reset);
        if (row.reset == 1) {
            EXPECT_EQ(std::get<ResetBlocker>(reset), row.resetTold);
        }
    }
}

TEST_F(DeviceResetFiles, AClientStartedBetweenTwoResetsKeepsEverythingAndTheSecondResetRefuses)
{
    fill();
    const auto lockFile = data.lockDirectory / "client.lock";
    // One empty stream serves both resets, since a confirmed reset has no question to read an
    // answer for.
    std::istringstream none;
    std::ostringstream out, err;
    ASSERT_EQ(resetDevice(data, services, true, none, out, err), 0) << err.str();
    ASSERT_FALSE(anyLeft());
    // The lock is on a file the reset leaves where it is, so the client's
    // lock names what the next reset opens.
    auto client = startClient();
    ASSERT_TRUE(std::holds_alternative<ClientLock>(client));
    // Stands for the data that the running client writes after the first reset. Without it the
    // second reset would have nothing to lose.
    fill();
    std::ostringstream out2, err2;
    EXPECT_EQ(resetDevice(data, services, true, none, out2, err2), 1);
    EXPECT_NE(err2.str().find("Tavro Finance is running with this data"), std::string::npos) << err2.str();
    EXPECT_TRUE(allLeft()) << "the running client's data is kept";
    EXPECT_TRUE(fs::exists(lockFile));
}

TEST_F(DeviceResetFiles, NothingStartsWhileAResetRemovesAndNothingMadeAfterItsStartIsRemoved)
{
    // While the reset holds the data (here: as it forgets the secret, just
    // before the removal), a client and a second reset try to start.
    fill();
    // The store must name a secret, or forgetSecret would not be called and nothing would be tried
    // during the reset.
    writeBoundStore();
    std::optional<ClientLock::Outcome> clientDuring;
    std::string secondResetSaid;
    int secondResetStatus = -1;
    // Runs inside the outer resetDevice, while that call holds the data, which makes the overlap
    // certain without threads or timing.
    services.forgetSecret = [&](const passkey::Bytes& id) -> std::variant<bool, passkey::VaultUnavailable> {
        forgotten.push_back(id);
        clientDuring.emplace(startClient());
        std::istringstream none;
        std::ostringstream out, err;
        // The inner reset gets services of its own. With the fixture's it could enter this same
        // callback again. Its lock function is still the real one.
        ResetServices plain{[](const passkey::Bytes&) -> std::variant<bool, passkey::VaultUnavailable> { return false; },
                            [this]() { return holdDataForReset(data); }};
        secondResetStatus = resetDevice(data, plain, true, none, out, err);
        secondResetSaid = err.str();
        return true;
    };
    std::istringstream none;
    std::ostringstream out, err;
    EXPECT_EQ(resetDevice(data, services, true, none, out, err), 0) << err.str();
    // Guards the reads below: the optional stays empty if the callback was never reached.
    ASSERT_TRUE(clientDuring.has_value());
    ASSERT_TRUE(std::holds_alternative<ClientLock::Holder>(*clientDuring)) << "a client never starts during a reset";
    EXPECT_EQ(std::get<ClientLock::Holder>(*clientDuring), ClientLock::Holder::Reset);
    EXPECT_EQ(secondResetStatus, 1);
    EXPECT_NE(secondResetSaid.find("Another reset"), std::string::npos) << secondResetSaid;
    EXPECT_EQ(forgotten.size(), 1u) << "only the first reset got as far as the keyring";
    EXPECT_FALSE(anyLeft());

    // Once it has ended, a client starts, and what it makes stays.
    auto after = startClient();
    // The first reset gave up its hold when it returned, so the client gets the lock now, and
    // keeping it in "after" is what makes the next reset return 1.
    ASSERT_TRUE(std::holds_alternative<ClientLock>(after));
    fill();
    std::ostringstream out2, err2;
    EXPECT_EQ(resetDevice(data, services, true, none, out2, err2), 1);
    EXPECT_TRUE(allLeft());
}

TEST_F(DeviceResetFiles, AClientOfTheOldLockStillKeepsTheResetOff)
{
    // Clients before the lock files held the web data directory itself.
    fill();
    int old = ::open(data.webData[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    // A flock lock belongs to the open file description, so it also stands against another open of
    // the same directory within this process. A shared lock is enough to refuse an exclusive one.
    ASSERT_EQ(::flock(old, LOCK_SH), 0);
    std::istringstream none;
    std::ostringstream out, err;
    EXPECT_EQ(resetDevice(data, services, true, none, out, err), 1);
    EXPECT_NE(err.str().find("Tavro Finance is running with this data"), std::string::npos) << err.str();
    EXPECT_TRUE(allLeft());
    ::close(old);
}

} // namespace
} // namespace tavro
