// What follows each death of the page's web process: reload, until three
// deaths fall within one minute.

#include <gtest/gtest.h>

#include "window/web_process_deaths.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using After = AfterWebProcessDeath;

struct DeathsCase {
    const char* name;
    std::vector<std::chrono::milliseconds> times; // since the first death
    std::vector<After> expected;
};

class WebProcessDeathsTest : public ::testing::TestWithParam<DeathsCase> {};

TEST_P(WebProcessDeathsTest, DecidesEachDeath)
{
    const auto& row = GetParam();
    WebProcessDeaths deaths;
    // Times are handed in, so no test has to wait. The hour keeps the first death apart from a
    // default time point.
    const auto start = WebProcessDeaths::Clock::time_point{} + 1h;
    std::vector<After> got;
    for (auto at : row.times)
        got.push_back(deaths.record(start + at));
    EXPECT_EQ(got, row.expected);
}

// In the row with the old death, 61s is the third death but lies more than a minute after the
// first, so it reloads. At 62s the deaths at 50s, 61s and 62s span only 12 seconds, so it stops.
// In the last row the stop at 2s clears the count, which makes 3s and 4s the first and second
// again.
const DeathsCase kCases[] = {
    {"OneDeathReloads", {0ms}, {After::ReloadPage}},
    {"ThreeQuickDeathsStop", {0ms, 100ms, 200ms}, {After::ReloadPage, After::ReloadPage, After::ShowStoppedPage}},
    {"ThirdWithinTheMinuteStops", {0ms, 30s, 59999ms}, {After::ReloadPage, After::ReloadPage, After::ShowStoppedPage}},
    {"DeathsAMinuteApartReload", {0ms, 60s, 120s, 180s}, {After::ReloadPage, After::ReloadPage, After::ReloadPage, After::ReloadPage}},
    {"AnOldDeathFallsOutOfTheWindow", {0ms, 50s, 61s, 62s},
     {After::ReloadPage, After::ReloadPage, After::ReloadPage, After::ShowStoppedPage}},
    {"AfterStoppingTheCountStartsOver", {0ms, 1s, 2s, 3s, 4s, 5s},
     {After::ReloadPage, After::ReloadPage, After::ShowStoppedPage, After::ReloadPage, After::ReloadPage,
      After::ShowStoppedPage}},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, WebProcessDeathsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebProcessDeathsForget, ForgettingClearsEarlierDeaths)
{
    WebProcessDeaths deaths;
    const auto start = WebProcessDeaths::Clock::time_point{} + 1h;
    deaths.record(start);
    deaths.record(start + 1s);
    // Without this call the deaths at 0s, 1s and 2s would be three within a minute and show the
    // stopped page.
    deaths.forget();
    EXPECT_EQ(deaths.record(start + 2s), After::ReloadPage);
}

} // namespace
} // namespace tavro
