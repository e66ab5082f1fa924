#pragma once

#include <functional>
#include <libsoup/soup.h>
#include <string>

#include "reach/reach_outcome.hpp"

namespace tavro::reach {

// Requests `address` once on `session` and calls `done` on the main context
// with what it found. `done` is not called once `cancellable` is cancelled.
void probeHealth(SoupSession* session, const std::string& address, GCancellable* cancellable,
                 std::function<void(ReachOutcome)> done);

}
