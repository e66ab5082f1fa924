/*
 * Drops deaths a minute old or more before counting the new one: with deaths at 0, 30 and 60
 * seconds, two remain and the page reloads.
 */
#include "window/web_process_deaths.hpp"

namespace tavro {

AfterWebProcessDeath WebProcessDeaths::record(Clock::time_point when)
{
    while (!m_deaths.empty() && when - m_deaths.front() >= kWindow)
        m_deaths.pop_front();
    m_deaths.push_back(when);
    if (static_cast<int>(m_deaths.size()) < kDeathsThatStop)
        return AfterWebProcessDeath::ReloadPage;
    forget();
    return AfterWebProcessDeath::ShowStoppedPage;
}

} // namespace tavro
