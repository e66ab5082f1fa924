#pragma once

#include <chrono>
#include <deque>

namespace tavro {

enum class AfterWebProcessDeath {
    ReloadPage,      // start the page again, at its gate
    ShowStoppedPage, // it keeps dying: stop and say so
};

// Counts the deaths of a page's web process. A page that dies again and
// again would otherwise be restarted in a loop that eats the machine and
// shows nothing useful, so the third death within a minute stops it.
class WebProcessDeaths {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kDeathsThatStop = 3;
    static constexpr Clock::duration kWindow = std::chrono::minutes(1);

    AfterWebProcessDeath record(Clock::time_point when);
    // After the stopped page the user starts over with a clean count.
    void forget() { m_deaths.clear(); }

private:
    std::deque<Clock::time_point> m_deaths;
};

} // namespace tavro
