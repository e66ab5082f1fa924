/*
 * Sends one asynchronous GET and reduces its end to a ReachOutcome; the callback travels through
 * libsoup on the heap until the request finishes.
 */
#include "reach/health_probe.hpp"

#include <memory>

#include "glib/gobject_ptr.hpp"

namespace tavro::reach {

namespace {

void onProbed(GObject* source, GAsyncResult* result, gpointer data)
{
    // Owned before anything else, so the cancelled path frees it too.
    std::unique_ptr<std::function<void(ReachOutcome)>> done(static_cast<std::function<void(ReachOutcome)>*>(data));
    GErrorPtr error;
    // Neither body nor HTTP status is looked at: a 500 counts as answered.
    GBytesPtr body(soup_session_send_and_read_finish(SOUP_SESSION(source), result, GErrorOut(error)));
    // Cancelled means whoever asked is gone.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    (*done)(outcomeOf(error.get()));
}

}

void probeHealth(SoupSession* session, const std::string& address, GCancellable* cancellable,
                 std::function<void(ReachOutcome)> done)
{
    GRef<SoupMessage> message = GRef<SoupMessage>::adopt(soup_message_new("GET", address.c_str()));
    // No message means the address did not parse; done then runs before this function returns.
    if (!message) {
        done(ReachOutcome::Unreachable);
        return;
    }
    soup_session_send_and_read_async(session, message.get(), G_PRIORITY_DEFAULT, cancellable, onProbed,
                                     new std::function<void(ReachOutcome)>(std::move(done)));
}

}
