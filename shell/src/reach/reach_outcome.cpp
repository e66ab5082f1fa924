#include "reach/reach_outcome.hpp"

#include <gio/gio.h>

namespace tavro::reach {

ReachOutcome outcomeOf(const GError* error)
{
    if (!error)
        return ReachOutcome::Answered;
    // Without an accept-certificate handler libsoup ends a handshake with a
    // certificate the system does not trust with exactly this error, as the
    // engine's network process does for the page.
    if (g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE))
        return ReachOutcome::CertificateUntrusted;
    return ReachOutcome::Unreachable;
}

std::string_view outcomeWord(ReachOutcome outcome)
{
    switch (outcome) {
    case ReachOutcome::Answered:
        return "answered";
    case ReachOutcome::CertificateUntrusted:
        return "certificate";
    case ReachOutcome::Unreachable:
        break;
    }
    return "unreachable";
}

}
