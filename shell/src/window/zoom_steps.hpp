#pragma once

namespace tavro {

inline constexpr double kDefaultZoomLevel = 1.0;

// The page zoom levels the keyboard steps through, as browsers offer them.
// A level outside [first, last] step, or not a number, is not usable.
bool isUsableZoomLevel(double level);
// The next step above or below `level`; the last or first step stays where
// it is. A level between two steps (an older file) moves to the neighbour.
double zoomedIn(double level);
double zoomedOut(double level);

} // namespace tavro
