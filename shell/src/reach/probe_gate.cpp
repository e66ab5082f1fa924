/*
 * After a Start, ask() answers Join until finished() stores the outcome, then Repeat until the
 * interval, counted from that start, is over.
 */
#include "reach/probe_gate.hpp"

namespace tavro::reach {

ProbeGate::Answer ProbeGate::ask(Clock::time_point now)
{
    if (m_inFlight)
        return Answer::Join;
    if (m_started && now - m_lastStart < m_interval)
        return Answer::Repeat;
    m_inFlight = true;
    m_started = true;
    m_lastStart = now;
    return Answer::Start;
}

void ProbeGate::finished(ReachOutcome outcome)
{
    m_inFlight = false;
    m_last = outcome;
}

}
