// tavro-finance --reset-device: what the command line asks for, and what
// the reset removes, keeps and says.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "reset/device_reset.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

TEST(DeviceResetTest, TheCommandLineHasOneOption)
{
    struct Row {
        std::vector<const char*> arguments;
        int kind; // 0 window, 1 reset, 2 error
        bool confirmed;
    };
    const Row rows[] = {
        {{"tavro-finance"}, 0, false},
        {{"tavro-finance", "--reset-device"}, 1, false},
        {{"tavro-finance", "--reset-device", "--yes"}, 1, true},
        {{"tavro-finance", "--yes", "--reset-device"}, 1, true},
        {{"tavro-finance", "--yes"}, 2, false},
        {{"tavro-finance", "--reset"}, 2, false},
        {{"tavro-finance", "https://evil.example"}, 2, false},
        {{"tavro-finance", "--reset-device", "caf\xe9"}, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.size() > 1 ? row.arguments.back() : "no arguments");
        auto line = readCommandLine(static_cast<int>(row.arguments.size()), row.arguments.data());
        ASSERT_EQ(static_cast<int>(line.index()), row.kind);
        if (row.kind == 1) {
            EXPECT_EQ(std::get<ResetDevice>(line).confirmed, row.confirmed);
        }
        if (row.kind == 2) {
            const auto& message = std::get<CommandLineError>(line).message;
            EXPECT_NE(message.find("usage: tavro-finance [--reset-device [--yes]]"), std::string::npos) << message;
            EXPECT_EQ(message.find('\xe9'), std::string::npos) << "the message must be UTF-8";
        }
    }
}

class DeviceResetFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tavro-reset-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        data.webData = {m_root / "data/tavro-finance", m_root / "cache/tavro-finance"};
        data.passkeyStore = m_root / "data/example.tavro.finance/passkeys.store";
    }
    void TearDown() override { fs::remove_all(m_root); }

    void fill()
    {
        for (const auto& directory : data.webData) {
            fs::create_directories(directory / "localstorage");
            std::ofstream(directory / "localstorage/app_localhost_0.localstorage") << "enrolled";
        }
        fs::create_directories(data.passkeyStore.parent_path());
        std::ofstream(data.passkeyStore) << "store";
        std::ofstream(data.passkeyStore.string() + ".lock");
        std::ofstream(data.passkeyStore.string() + ".tmp-a1B2c3") << "half";
        std::ofstream(keptFile()) << "not ours to remove";
    }
    fs::path keptFile() const { return data.passkeyStore.parent_path() / "notes.txt"; }
    bool anyLeft() const
    {
        return fs::exists(data.webData[0]) || fs::exists(data.webData[1]) || fs::exists(data.passkeyStore) ||
               fs::exists(data.passkeyStore.string() + ".lock") || fs::exists(data.passkeyStore.string() + ".tmp-a1B2c3");
    }

    DeviceData data;
    fs::path m_root;
};

TEST_F(DeviceResetFiles, AnythingButYesRemovesNothing)
{
    for (const char* answer : {"no\n", "", "YES\n", "yes please\n"}) {
        SCOPED_TRACE(answer);
        fill();
        std::istringstream in(answer);
        std::ostringstream out, err;
        EXPECT_EQ(resetDevice(data, false, in, out, err), 1);
        EXPECT_NE(out.str().find(data.passkeyStore.string()), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("Nothing was removed."), std::string::npos) << out.str();
        EXPECT_TRUE(fs::exists(data.webData[0]) && fs::exists(data.webData[1]) && fs::exists(data.passkeyStore));
    }
}

TEST_F(DeviceResetFiles, YesOrTheOptionRemovesTheWebDataAndThePasskeyStoreAndSaysSo)
{
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        fill();
        std::istringstream in(confirmed ? "" : "yes\n");
        std::ostringstream out, err;
        EXPECT_EQ(resetDevice(data, confirmed, in, out, err), 0);
        EXPECT_FALSE(anyLeft());
        EXPECT_TRUE(fs::exists(keptFile()));
        EXPECT_EQ(err.str(), "");
        for (const auto& removed : {data.webData[0], data.webData[1], data.passkeyStore})
            EXPECT_NE(out.str().find("Removed " + removed.string() + "\n"), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find("Type \"yes\"") != std::string::npos, !confirmed) << "asks only without --yes";
        EXPECT_NE(out.str().find("The next start of Tavro Finance shows the setup screen."), std::string::npos);
    }
}

TEST_F(DeviceResetFiles, AFreshDeviceHasNothingToRemove)
{
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(resetDevice(data, false, in, out, err), 0);
    EXPECT_EQ(out.str(), "Nothing to remove: this device holds no Tavro Finance data.\n");
}

TEST(DeviceResetTest, TheWebDataIsNamedAfterTheProgramAndTheStoreAfterTheApplication)
{
    auto data = deviceDataFor("tavro-finance", "example.tavro.finance");
    ASSERT_EQ(data.webData.size(), 2u);
    EXPECT_EQ(data.webData[0].filename(), "tavro-finance");
    EXPECT_EQ(data.webData[1].filename(), "tavro-finance");
    EXPECT_EQ(data.passkeyStore.parent_path().filename(), "example.tavro.finance");
    EXPECT_EQ(data.passkeyStore.filename(), "passkeys.store");
    EXPECT_TRUE(deviceDataFor("..", "example.tavro.finance").webData.empty());
}

} // namespace
} // namespace tavro
