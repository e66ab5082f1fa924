#include "scheme/app_scheme.hpp"

#include <memory>

#include "assets/app_request.hpp"
#include "glib/gobject_ptr.hpp"
#include "timing/marks.hpp"

namespace tavro {

namespace {

constexpr const char* kRegisteredMarker = "tavro-app-scheme-registered";

// Owned by the web context's scheme registration, which deletes it through the lambda given in
// registerAppScheme.
struct SchemeHandler {
    std::shared_ptr<const ShellContext> shell;
    std::string windowOrigin;
};

// Holds copies, so the worker depends neither on the request object nor on the SchemeHandler
// staying alive.
struct RequestJob {
    std::string uri;
    std::shared_ptr<const ShellContext> shell;
    std::string windowOrigin;
};

void deleteJob(gpointer data)
{
    delete static_cast<RequestJob*>(data);
}

void deleteAnswer(gpointer data)
{
    delete static_cast<AppAnswer*>(data);
}

void answerOnWorker(GTask* task, gpointer, gpointer taskData, GCancellable*)
{
    const auto* job = static_cast<const RequestJob*>(taskData);
    auto* answer = new AppAnswer(
        answerAppRequest(job->shell->assets, job->shell->config.cspSettings(), job->uri, job->windowOrigin));
    // deleteAnswer frees the answer only if it is never propagated from the task; once
    // finishOnMainThread has taken it, the unique_ptr there is the owner.
    g_task_return_pointer(task, answer, deleteAnswer);
}

const char* reasonPhrase(int status)
{
    return status == 200 ? "OK" : "Internal Server Error";
}

void finishOnMainThread(GObject*, GAsyncResult* result, gpointer userData)
{
    // Takes over the reference made with g_object_ref in serveAppRequest, so each way out of here
    // drops it.
    auto request = GRef<WebKitURISchemeRequest>::adopt(static_cast<WebKitURISchemeRequest*>(userData));
    std::unique_ptr<AppAnswer> answer(static_cast<AppAnswer*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    if (!answer) {
        // The request has to be finished even without an answer, or the page would go on waiting
        // for it.
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the asset request was lost"));
        webkit_uri_scheme_request_finish_error(request.get(), error.get());
        return;
    }

    // The body moves into the stream without a copy.
    auto* body = new std::string(std::move(answer->body));
    // The bytes point into the heap string, which must live until the last user of the bytes, the
    // stream included, is done; the free function deletes it then.
    GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body));
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));

    auto response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status),
                                          reasonPhrase(answer->status));
    webkit_uri_scheme_response_set_content_type(response.get(), answer->contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes the header list over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
}

void handleRequest(WebKitURISchemeRequest* request, gpointer userData)
{
    const auto* handler = static_cast<const SchemeHandler*>(userData);
    timingMark("scheme-request");
    serveAppRequest(request, handler->shell, handler->windowOrigin);
}

} // namespace

void serveAppRequest(WebKitURISchemeRequest* request, std::shared_ptr<const ShellContext> shell,
                     const std::string& windowOrigin)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A null URI becomes an empty string, since std::string cannot be built from null.
    auto* job = new RequestJob{uri ? uri : "", std::move(shell), windowOrigin};
    // The task's callback owns this reference to the request.
    GTask* task = g_task_new(nullptr, nullptr, finishOnMainThread, g_object_ref(request));
    g_task_set_task_data(task, job, deleteJob);
    g_task_run_in_thread(task, answerOnWorker);
    // The running task keeps its own reference until the callback has run, so the creator's can go
    // at once.
    g_object_unref(task);
}

std::optional<std::string> registerAppScheme(WebKitWebContext* context, std::shared_ptr<const ShellContext> shell,
                                             std::string windowOrigin)
{
    if (g_object_get_data(G_OBJECT(context), kRegisteredMarker))
        return std::string("the URI scheme \"app\" is already registered on this web context");
    // Only whether the pointer is null matters to the test above; 1 is just a value that is not.
    g_object_set_data(G_OBJECT(context), kRegisteredMarker, GINT_TO_POINTER(1));

    auto* handler = new SchemeHandler{std::move(shell), std::move(windowOrigin)};
    webkit_web_context_register_uri_scheme(
        context, "app", handleRequest, handler, [](gpointer data) { delete static_cast<SchemeHandler*>(data); });
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    // Pages of other schemes may not show app pages, in a frame or otherwise.
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, "app");
    return std::nullopt;
}

} // namespace tavro
