#pragma once

#include <atomic>

namespace tavro::passkey {

// Who ends a ceremony once its PIN is being checked: the worker that writes
// the key store, or the main thread (cancel, time-out, page left). Exactly
// one of them wins, so the store never holds a passkey whose page was told
// the call was cancelled, and never lost one whose page was told it was made.
class CeremonyTicket {
public:
    // The worker, under the store's lock, just before it writes a change.
    // False when the ceremony has already ended: nothing may be written.
    bool beginCommit()
    {
        State expected = State::Live;
        return m_state.compare_exchange_strong(expected, State::Committing);
    }

    // The main thread ends the ceremony early. False when the worker has
    // begun writing: the ceremony then ends with the worker's result.
    bool end()
    {
        State expected = State::Live;
        return m_state.compare_exchange_strong(expected, State::Ended) || expected == State::Ended;
    }

private:
    enum class State {
        Live,
        Committing,
        Ended,
    };
    std::atomic<State> m_state { State::Live };
};

}
