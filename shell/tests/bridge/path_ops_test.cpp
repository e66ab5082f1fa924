/*
 * Checks the path functions, which work on text alone and take the current directory as an
 * argument where they need one. Normalizing, joining and resolving are compared on inputs where
 * they differ, and splitting a path into directory, name and extension is checked at its edge
 * cases. The last test covers how a directory name maps to a base directory and a subdirectory
 * named after the application.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/path_ops.hpp"

using namespace tavro::bridge;

namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

TEST(PathOps, Normalizes)
{
    // A trailing slash survives normalizing, and an empty result becomes "." or "./". Steps above
    // the root are dropped, while a relative path keeps them: in ../a/../../b the second ..
    // cancels a and the third stays, giving ../../b.
    const TextCase cases[] = {
        {"", "."},          {"/", "/"},         {"//", "/"},     {"/foo/bar//baz/asdf/quux/..", "/foo/bar/baz/asdf"},
        {"./", "./"},       {"a/..", "."},      {"a/../", "./"}, {"../a/../../b", "../../b"},
        {"/../../a", "/a"}, {"a/./b/", "a/b/"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(normalizePath(row.input), row.expected) << row.input;
}

TEST(PathOps, JoinsAndResolves)
{
    EXPECT_EQ(joinPaths(std::vector<std::string>{"/a", "b", "../c"}), "/a/c");
    EXPECT_EQ(joinPaths(std::vector<std::string>{"", ""}), ".");
    // A leading slash in a later part does not start over when joining. When resolving it does, so
    // /b below discards /a.
    EXPECT_EQ(joinPaths(std::vector<std::string>{"a", "/b"}), "a/b");

    EXPECT_EQ(resolvePaths(std::vector<std::string>{"/a", "/b", "c"}, "/cwd"), "/b/c");
    // Unlike joining, resolving drops the trailing slash.
    EXPECT_EQ(resolvePaths(std::vector<std::string>{"a", "b/"}, "/cwd"), "/cwd/a/b");
    EXPECT_EQ(resolvePaths(std::vector<std::string>{}, "/cwd"), "/cwd");
    // Going up three levels from /cwd stops at the root.
    EXPECT_EQ(resolvePaths(std::vector<std::string>{"../../.."}, "/cwd"), "/");
}

TEST(PathOps, SplitsNames)
{
    // A trailing slash is not a level of its own, so the parent of /a/b/ is /a, not /a/b.
    const TextCase dirnames[] = {
        {"/a/b/", "/a"}, {"/a", "/"}, {"a", "."}, {"", "."}, {"/", "/"}, {"a/b", "a"},
    };
    for (const auto& row : dirnames)
        EXPECT_EQ(dirnameOf(row.input), row.expected) << row.input;

    const TextCase basenames[] = {
        {"/a/b.txt", "b.txt"},
        {"/a/b/", "b"},
        {"/", ""},
        {"b", "b"},
    };
    for (const auto& row : basenames)
        EXPECT_EQ(basenameOf(row.input), row.expected) << row.input;
    EXPECT_EQ(basenameOf("/a/b.txt", ".txt"), "b");
    // The suffix is not removed when it is the whole name, since nothing would be left.
    EXPECT_EQ(basenameOf("/a/.txt", ".txt"), ".txt");

    // Only a dot after the first character of the last component starts an extension, so .profile
    // and the dot in /dir.d/file give none, while "index." gives a lone dot.
    const TextCase extnames[] = {
        {"index.html", ".html"}, {"a.b.c", ".c"}, {".profile", ""},    {"index.", "."},
        {"index", ""},           {"..", ""},      {"/dir.d/file", ""},
    };
    for (const auto& row : extnames)
        EXPECT_EQ(extnameOf(row.input), row.expected) << row.input;

    EXPECT_TRUE(isAbsolutePath("/x"));
    EXPECT_FALSE(isAbsolutePath("x/"));
    EXPECT_FALSE(isAbsolutePath(""));
}

TEST(PathOps, NamesTheApplicationDirectoriesAfterTheIdentifier)
{
    EXPECT_EQ(standardDirectoryFromName("appLog"), StandardDirectory::AppLog);
    // Directory names are matched with their exact case.
    EXPECT_EQ(standardDirectoryFromName("AppLog"), std::nullopt);
    EXPECT_EQ(baseOf(StandardDirectory::AppLog), StandardDirectory::LocalData);
    EXPECT_EQ(baseOf(StandardDirectory::AppCache), StandardDirectory::Cache);
    EXPECT_EQ(baseOf(StandardDirectory::Download), StandardDirectory::Download);
    // This is the part placed below the base directory: for `AppLog` it goes under `LocalData`.
    // Directories that do not belong to the application, like `Home`, have an empty one.
    EXPECT_EQ(applicationSubdirectory(StandardDirectory::AppLog, "a.b"), "a.b/logs");
    EXPECT_EQ(applicationSubdirectory(StandardDirectory::AppData, "a.b"), "a.b");
    EXPECT_EQ(applicationSubdirectory(StandardDirectory::Home, "a.b"), "");
}

} // namespace
