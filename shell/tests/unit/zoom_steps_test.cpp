#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "window/zoom_steps.hpp"

namespace tavro {
namespace {

TEST(ZoomSteps, ThreeStepsInFromTheDefaultReachOneAndAHalf)
{
    double level = kDefaultZoomLevel;
    for (int i = 0; i < 3; ++i)
        level = zoomedIn(level);
    EXPECT_DOUBLE_EQ(level, 1.5);
    EXPECT_DOUBLE_EQ(zoomedOut(zoomedOut(zoomedOut(level))), kDefaultZoomLevel);
}

TEST(ZoomSteps, StopsAtTheEnds)
{
    EXPECT_DOUBLE_EQ(zoomedIn(3.0), 3.0);
    EXPECT_DOUBLE_EQ(zoomedOut(0.5), 0.5);
    // Twice the size is reachable: readers who need it must get there.
    double level = kDefaultZoomLevel;
    while (level < 2.0)
        level = zoomedIn(level);
    EXPECT_DOUBLE_EQ(level, 2.0);
}

TEST(ZoomSteps, ALevelBetweenStepsMovesToItsNeighbours)
{
    EXPECT_DOUBLE_EQ(zoomedIn(1.3), 1.5);
    EXPECT_DOUBLE_EQ(zoomedOut(1.3), 1.25);
    // Read back from text with rounding, a step is still that step.
    EXPECT_DOUBLE_EQ(zoomedIn(1.2500000001), 1.5);
    EXPECT_DOUBLE_EQ(zoomedOut(1.2499999999), 1.1);
}

TEST(ZoomSteps, UnusableLevels)
{
    struct Row {
        const char* name;
        double level;
        bool usable;
    };
    const Row rows[] = {
        {"default", 1.0, true},
        {"smallest", 0.5, true},
        {"largest", 3.0, true},
        {"between steps", 1.3, true},
        {"too small", 0.3, false},
        {"too large", 5.0, false},
        {"zero", 0.0, false},
        {"negative", -1.0, false},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), false},
        {"infinite", std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isUsableZoomLevel(row.level), row.usable) << row.name;
    // Stepping from an unusable level starts from the default.
    EXPECT_DOUBLE_EQ(zoomedIn(std::numeric_limits<double>::quiet_NaN()), 1.1);
    EXPECT_DOUBLE_EQ(zoomedOut(40.0), 0.9);
}

} // namespace
} // namespace tavro
