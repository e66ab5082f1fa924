/*
 * Checks how a directory's entries decide whether a GPU render node is present, using a scratch
 * directory filled with ordinary files.
 */
#include "window/render_device.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "scratch_directory.hpp"

namespace tavro {
namespace {

class RenderDeviceTest : public testing::ScratchDirectoryTest {
protected:
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // check looks at it.
    void touch(const std::string& name) { std::ofstream(m_dir / name).put('\0'); }
};

TEST_F(RenderDeviceTest, OnlyAnOpenableRenderNodeCounts)
{
    struct Case {
        std::vector<std::string> entries;
        bool expected;
    };
    // Only names like renderD128 count; a card node alone does not.
    const Case cases[] = {
        {{}, false},
        {{"card0"}, false},
        {{"card0", "by-path"}, false},
        {{"card0", "renderD128"}, true},
        {{"renderD129"}, true},
    };
    for (const auto& testCase : cases) {
        // The fixture makes one directory per test, so entries of the previous row must be cleared
        // out here.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directory(m_dir);
        for (const auto& entry : testCase.entries)
            touch(entry);
        EXPECT_EQ(hasRenderNode(m_dir.string()), testCase.expected) << ::testing::PrintToString(testCase.entries);
    }
}

TEST_F(RenderDeviceTest, AMissingDirectoryMeansNoGpu)
{
    // Absence gives false and no exception.
    EXPECT_FALSE(hasRenderNode((m_dir / "absent").string()));
}

} // namespace
} // namespace tavro
