#include "window/chooser_presence.hpp"

namespace tavro {

ChooserNotice ChooserPresence::opened()
{
    m_phase = Phase::Open;
    return ChooserNotice::Open;
}

void ChooserPresence::answered()
{
    if (m_phase == Phase::Open)
        m_phase = Phase::Answered;
}

ChooserNotice ChooserPresence::settled(const WindowFocus& focus)
{
    switch (m_phase) {
    case Phase::Open:
        // A minimised window takes its chooser along, so either way the person left.
        if (focus.windowMinimised || (!focus.windowActive && !focus.chooserActive)) {
            m_phase = Phase::Done;
            return ChooserNotice::Left;
        }
        return ChooserNotice::None;
    case Phase::Answered:
        // The chooser is gone: only the window itself can still hold the
        // person, and its focus may come back a moment after the chooser went.
        if (focus.windowMinimised) {
            m_phase = Phase::Done;
            return ChooserNotice::Left;
        }
        if (!focus.windowActive)
            return ChooserNotice::None;
        m_phase = Phase::Done;
        return ChooserNotice::Closed;
    case Phase::Idle:
    case Phase::Done:
        return ChooserNotice::None;
    }
    return ChooserNotice::None;
}

ChooserNotice ChooserPresence::focusNeverCameBack()
{
    if (m_phase != Phase::Answered)
        return ChooserNotice::None;
    m_phase = Phase::Done;
    return ChooserNotice::Left;
}

} // namespace tavro
