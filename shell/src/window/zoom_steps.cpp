#include "window/zoom_steps.hpp"

#include <array>
#include <cmath>

namespace tavro {

namespace {

constexpr std::array kSteps{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels are read back from text, so equality allows for rounding.
constexpr double kTolerance = 1e-6;

} // namespace

bool isUsableZoomLevel(double level)
{
    return std::isfinite(level) && level >= kSteps.front() - kTolerance && level <= kSteps.back() + kTolerance;
}

double zoomedIn(double level)
{
    if (!isUsableZoomLevel(level))
        level = kDefaultZoomLevel;
    for (double step : kSteps) {
        if (step > level + kTolerance)
            return step;
    }
    return kSteps.back();
}

double zoomedOut(double level)
{
    if (!isUsableZoomLevel(level))
        level = kDefaultZoomLevel;
    for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it) {
        if (*it < level - kTolerance)
            return *it;
    }
    return kSteps.front();
}

} // namespace tavro
