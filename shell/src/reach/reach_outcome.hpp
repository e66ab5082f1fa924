#pragma once

#include <glib.h>
#include <string_view>

namespace tavro::reach {

// What a direct request to the finance server found, when the page's own
// request failed without an answer. The page cannot tell these apart: the
// engine rejects every such fetch with the same bare error.
enum class ReachOutcome {
    Answered, // the server answered: it refused this client's origin
    Unreachable, // no connection, no name, no answer in time
    CertificateUntrusted, // the TLS certificate is not trusted here
};

// The outcome of a probe that ended with `error`, or Answered when none.
ReachOutcome outcomeOf(const GError* error);

// The word the page receives for an outcome.
std::string_view outcomeWord(ReachOutcome outcome);

}
