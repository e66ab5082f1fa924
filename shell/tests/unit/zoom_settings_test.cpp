/*
 * Writes zoom levels to a settings file and reads them back, inside a temporary directory for each
 * test. Reading reports no error: a missing, damaged or out of range value comes back as 1.0.
 * Writing returns an optional error text, so a false result means that the level was stored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "harness.hpp"
#include "window/zoom_settings.hpp"

namespace tavro {
namespace {

void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(ZoomSettings, AWrittenLevelIsReadBack)
{
    harness::TempDir dir("tavro-zoom");
    // The subdirectory does not exist yet, so the first write has to create it.
    auto file = dir.path() / "example.tavro.finance" / "settings.ini";
    EXPECT_DOUBLE_EQ(readZoomLevel(file), 1.0) << "no file yet";
    ASSERT_FALSE(writeZoomLevel(file, 1.5));
    EXPECT_DOUBLE_EQ(readZoomLevel(file), 1.5);
    ASSERT_FALSE(writeZoomLevel(file, 0.67));
    EXPECT_DOUBLE_EQ(readZoomLevel(file), 0.67);
    // Nothing is left beside the file from the replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(ZoomSettings, ADamagedFileGivesTheDefaultLevel)
{
    harness::TempDir dir("tavro-zoom");
    auto file = dir.path() / "settings.ini";
    const std::pair<const char*, std::string> rows[] = {
        {"empty", ""},
        {"not a key file", "\x89PNG\r\n\x1a\n\0\0\0"},
        {"cut off", "[window]\nzoom-le"},
        {"no group", "zoom-level=1.5\n"},
        {"not a number", "[window]\nzoom-level=large\n"},
        {"out of range", "[window]\nzoom-level=40\n"},
        {"negative", "[window]\nzoom-level=-2\n"},
        {"not finite", "[window]\nzoom-level=nan\n"},
    };
    for (const auto& [name, text] : rows) {
        writeText(file, text);
        EXPECT_DOUBLE_EQ(readZoomLevel(file), 1.0) << name;
    }
    // A directory where the file should be is no file either.
    std::filesystem::remove(file);
    // The last row's file had to be removed first, since a directory cannot be made where a
    // regular file stands.
    std::filesystem::create_directories(file);
    EXPECT_DOUBLE_EQ(readZoomLevel(file), 1.0);
    EXPECT_TRUE(writeZoomLevel(file, 1.5).has_value()) << "cannot replace a directory";
}

TEST(ZoomSettings, ADirectoryThatCannotBeMadeIsAnError)
{
    harness::TempDir dir("tavro-zoom");
    // A regular file in the place of the parent directory makes creating that directory fail,
    // whatever rights the test runs with.
    writeText(dir.path() / "blocker", "a file, not a directory");
    auto error = writeZoomLevel(dir.path() / "blocker" / "settings.ini", 1.5);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("blocker"), std::string::npos) << *error;
}

} // namespace
} // namespace tavro
