#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "bridge/access_list.hpp"

using namespace tavro::bridge;

namespace {

TEST(AccessList, HoldsTheDefaultSetsOfTheNineFamilies)
{
    std::map<std::string, int> perFamily;
    for (const auto& entry : accessList())
        ++perFamily[std::string(familyName(entry.family))];
    const std::map<std::string, int> expected{
        {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
    };
    EXPECT_EQ(perFamily, expected);
    EXPECT_EQ(accessList().size(), 92u);
}

TEST(AccessList, BindsEveryEntryToTheMainWindowAndLocalContent)
{
    std::set<std::string> commands;
    for (const auto& entry : accessList()) {
        EXPECT_EQ(entry.windowLabel, "main") << commandName(entry);
        EXPECT_EQ(entry.scope, ContentScope::Local) << commandName(entry);
        EXPECT_TRUE(commands.insert(commandName(entry)).second) << "listed twice: " << commandName(entry);
    }
}

TEST(AccessList, AdmitsNothingThatMovesResizesClosesOrRetitlesAWindow)
{
    const std::set<std::string> forbidden{
        "window|set_position",   "window|set_size",   "window|close",
        "window|destroy",        "window|set_title",  "window|hide",
        "window|maximize",       "window|unmaximize", "window|minimize",
        "window|set_fullscreen", "window|create",     "window|start_dragging",
        "window|set_min_size",   "app|exit",          "app|restart",
    };
    for (const auto& entry : accessList()) {
        EXPECT_FALSE(forbidden.count(commandName(entry))) << commandName(entry);
        if (entry.family == OperationFamily::Window) {
            // Window operations are queries, except the maximise toggle.
            auto operation = std::string(entry.operation);
            EXPECT_TRUE(operation.rfind("set_", 0) != 0 && operation.rfind("start_", 0) != 0) << operation;
        }
    }
}

TEST(AccessList, FindsExactCommandsOnly)
{
    struct Row {
        const char* command;
        bool listed;
    };
    const Row rows[] = {
        {"app|version", true},
        {"window|is_maximized", true},
        {"window|internal_toggle_maximize", true},
        {"tray|new", true},
        {"resources|close", true},
        {"window|close", false},
        {"window|set_title", false},
        {"App|version", false},
        {"app|version ", false},
        {"app|", false},
        {"|version", false},
        {"app", false},
        {"", false},
        {"app|version|x", false},
        {"plugin:app|version", false},
    };
    for (const auto& row : rows) {
        const AccessEntry* entry = findAccessEntry(row.command);
        EXPECT_EQ(entry != nullptr, row.listed) << row.command;
        if (entry) {
            EXPECT_EQ(commandName(*entry), row.command);
        }
    }
}

} // namespace
