#pragma once

#include <chrono>

#include "reach/reach_outcome.hpp"

namespace tavro::reach {

// How often the shell asks the server on the page's behalf: one probe in
// flight, and at most one started per interval, however often the page asks.
class ProbeGate {
public:
    using Clock = std::chrono::steady_clock;

    enum class Answer {
        // Request the server's health now.
        Start,
        // A probe is under way; its answer reaches every page listener.
        Join,
        // Asked again too soon: the last answer is given again.
        Repeat,
    };

    explicit ProbeGate(Clock::duration interval) : m_interval(interval) {}

    Answer ask(Clock::time_point now);
    void finished(ReachOutcome outcome);
    ReachOutcome last() const { return m_last; }

private:
    Clock::duration m_interval;
    bool m_inFlight = false;
    bool m_started = false;
    Clock::time_point m_lastStart;
    ReachOutcome m_last = ReachOutcome::Unreachable;
};

}
