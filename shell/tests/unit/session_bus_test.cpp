#include "app/session_bus.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "scratch_directory.hpp"

namespace tavro {
namespace {

using SessionBusTest = testing::ScratchDirectoryTest;

TEST_F(SessionBusTest, ANamedBusOrAnExistingSocketIsLeftAlone)
{
    EXPECT_EQ(absentSessionBusAddress("unix:path=/run/user/1000/bus", m_dir.c_str(), 1000, "/fallback"), std::nullopt);
    std::ofstream(m_dir / "bus").put('\0');
    EXPECT_EQ(absentSessionBusAddress(nullptr, m_dir.c_str(), 1000, "/fallback"), std::nullopt);
    EXPECT_EQ(absentSessionBusAddress("", m_dir.c_str(), 1000, "/fallback"), std::nullopt);
}

TEST_F(SessionBusTest, WithoutABusTheStandardSocketIsNamed)
{
    struct Case {
        std::string runtimeDir;
        bool unset;
        std::string expected;
    };
    const std::string dir = m_dir.string();
    const std::string fallback = (m_dir / "cache").string();
    const Case cases[] = {
        {dir, false, "unix:path=" + dir + "/bus"},
        // A runtime directory that is unset or not absolute is not used; the
        // standard one of a user without a login session does not exist,
        // so the socket is named where its directory does.
        {"", true, "unix:path=" + fallback + "/bus"},
        {"relative/dir", false, "unix:path=" + fallback + "/bus"},
        {dir + "/missing", false, "unix:path=" + fallback + "/bus"},
    };
    for (const auto& testCase : cases) {
        auto address =
            absentSessionBusAddress(nullptr, testCase.unset ? nullptr : testCase.runtimeDir.c_str(), 4242, fallback);
        EXPECT_EQ(address, testCase.expected) << testCase.runtimeDir;
    }
}

TEST_F(SessionBusTest, BytesOutsideTheAddressAlphabetAreEscaped)
{
    auto odd = m_dir / "a b;c=d,é";
    std::filesystem::create_directory(odd);
    auto address = absentSessionBusAddress(nullptr, odd.c_str(), 1000, "/fallback");
    EXPECT_EQ(address, "unix:path=" + m_dir.string() + "/a%20b%3Bc%3Dd%2C%C3%A9/bus");
}

TEST(ApplicationBusNameTest, TheIdentifierOrForOneLabelTheIdentifierAndTheProgram)
{
    EXPECT_EQ(applicationBusName("example.tavro.finance"), "example.tavro.finance");
    EXPECT_EQ(applicationBusName("com.example.finance-eu"), "com.example.finance-eu");
    // A demo build's server, http://localhost:8787.
    EXPECT_EQ(applicationBusName("localhost"), "localhost.tavro_finance");
    EXPECT_EQ(applicationBusName(""), std::nullopt);
}

} // namespace
} // namespace tavro
