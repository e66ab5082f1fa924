#pragma once

#include <chrono>

namespace tavro {

// The shell's own file chooser for the page's file input is a modal dialog of
// the window: while it is open the person has not left, although the window's
// page sees its window lose the focus. This follows one chooser from opening
// to its end and says what the page must hear. No GTK in it: the glue feeds it
// what the window system reports once the focus has settled.
enum class ChooserNotice {
    None,
    Open,   // the chooser opens: the window's blur is the shell's own chooser
    Closed, // it answered and the window has the focus again
    Left,   // neither the window nor the chooser is active, or the window is minimised
};

struct WindowFocus {
    bool windowActive = false;
    bool chooserActive = false;
    bool windowMinimised = false;
};

class ChooserPresence {
public:
    ChooserNotice opened();
    // The chooser answered (a choice or a cancel); the window's focus comes back after it.
    void answered();
    // The focus of the window and its chooser after a change has settled.
    ChooserNotice settled(const WindowFocus& focus);
    // An answered chooser's window did not get the focus back in time: the
    // person went elsewhere as the chooser closed.
    ChooserNotice focusNeverCameBack();
    // True once the page has heard how the chooser ended: nothing more will be said.
    bool finished() const { return m_phase == Phase::Done; }

private:
    enum class Phase { Idle, Open, Answered, Done };
    Phase m_phase = Phase::Idle;
};

// How long the page may stay open behind the chooser; past it the page locks
// as when the person leaves.
inline constexpr std::chrono::milliseconds kLongestChooserHold = std::chrono::minutes(2);

} // namespace tavro
