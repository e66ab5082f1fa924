#include "window/render_device.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavro {
namespace {

class RenderDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavro-dri-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    void touch(const std::string& name) { std::ofstream(m_dir / name).put('\0'); }

    std::filesystem::path m_dir;
};

TEST_F(RenderDeviceTest, OnlyAnOpenableRenderNodeCounts)
{
    struct Case {
        std::vector<std::string> entries;
        bool expected;
    };
    const Case cases[] = {
        {{}, false},
        {{"card0"}, false},
        {{"card0", "by-path"}, false},
        {{"card0", "renderD128"}, true},
        {{"renderD129"}, true},
    };
    for (const auto& testCase : cases) {
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directory(m_dir);
        for (const auto& entry : testCase.entries)
            touch(entry);
        EXPECT_EQ(hasRenderNode(m_dir.string()), testCase.expected) << testing::PrintToString(testCase.entries);
    }
}

TEST_F(RenderDeviceTest, AMissingDirectoryMeansNoGpu)
{
    EXPECT_FALSE(hasRenderNode((m_dir / "absent").string()));
}

} // namespace
} // namespace tavro
