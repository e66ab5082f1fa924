// What the page hears while the shell's own file chooser is open, for the
// ways a person can use it or leave it.

#include "window/chooser_presence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace {

// One thing the window system reports, in the order it happens.
struct Step {
    enum Kind { Settled, Answered, FocusNeverCameBack } kind;
    WindowFocus focus {};
};

constexpr WindowFocus inWindow { true, false, false };
constexpr WindowFocus inChooser { false, true, false };
constexpr WindowFocus elsewhere { false, false, false };
constexpr WindowFocus minimised { false, true, true };

struct Journey {
    const char* name;
    std::vector<Step> steps;
    std::vector<ChooserNotice> heard; // after the opening's notice; None left out
    bool finished;
};

std::string describe(const std::vector<ChooserNotice>& notices)
{
    std::string text;
    for (auto notice : notices)
        text += notice == ChooserNotice::Open ? "open " : notice == ChooserNotice::Closed ? "closed " : "left ";
    return text;
}

class ChooserJourneys : public ::testing::TestWithParam<Journey> {};

TEST_P(ChooserJourneys, ThePageHearsWhatHappened)
{
    ChooserPresence presence;
    std::vector<ChooserNotice> heard;
    ASSERT_EQ(presence.opened(), ChooserNotice::Open);
    for (const auto& step : GetParam().steps) {
        ChooserNotice notice = ChooserNotice::None;
        switch (step.kind) {
        case Step::Settled:
            notice = presence.settled(step.focus);
            break;
        case Step::Answered:
            presence.answered();
            break;
        case Step::FocusNeverCameBack:
            notice = presence.focusNeverCameBack();
            break;
        }
        if (notice != ChooserNotice::None)
            heard.push_back(notice);
    }
    EXPECT_EQ(describe(heard), describe(GetParam().heard));
    EXPECT_EQ(presence.finished(), GetParam().finished);
}

INSTANTIATE_TEST_SUITE_P(Journeys, ChooserJourneys, ::testing::Values(
    Journey { "ChosenAndBack",
        { { Step::Settled, inChooser }, { Step::Answered }, { Step::Settled, inWindow }, { Step::FocusNeverCameBack } },
        { ChooserNotice::Closed }, true },
    // The focus passes through nowhere on its way back: not a departure.
    Journey { "BackAfterAMomentWithoutFocus",
        { { Step::Answered }, { Step::Settled, elsewhere }, { Step::Settled, inWindow } },
        { ChooserNotice::Closed }, true },
    Journey { "AnotherProgramWhileChoosing",
        { { Step::Settled, inChooser }, { Step::Settled, elsewhere }, { Step::Answered }, { Step::Settled, inWindow } },
        { ChooserNotice::Left }, true },
    Journey { "MinimisedWhileChoosing",
        { { Step::Settled, minimised }, { Step::Settled, elsewhere } },
        { ChooserNotice::Left }, true },
    Journey { "MinimisedAsTheChooserAnswered",
        { { Step::Answered }, { Step::Settled, { false, false, true } } },
        { ChooserNotice::Left }, true },
    Journey { "AnotherProgramAsTheChooserAnswered",
        { { Step::Answered }, { Step::Settled, elsewhere }, { Step::FocusNeverCameBack } },
        { ChooserNotice::Left }, true },
    // Clicking the window behind a modal chooser: the person is still here.
    Journey { "FocusStaysWithTheWindowOrChooser",
        { { Step::Settled, inChooser }, { Step::Settled, inWindow }, { Step::Settled, inChooser } },
        {}, false },
    Journey { "NothingAfterTheEnd",
        { { Step::Answered }, { Step::Settled, inWindow }, { Step::Settled, elsewhere }, { Step::FocusNeverCameBack } },
        { ChooserNotice::Closed }, true }),
    [](const ::testing::TestParamInfo<Journey>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavro
