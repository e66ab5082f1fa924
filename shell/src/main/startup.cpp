/*
 * Builds the ShellContext on a thread with its own stack size, then hands it to runApplication on
 * the calling thread. The two threads share one ContextJob on runShell's stack: the worker writes
 * its result, and the caller reads it after the join. A failure to start the thread or to build
 * the context is printed and ends in kStartupFailureStatus.
 */
#include "main/startup.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <pthread.h>

#include "app/application.hpp"
#include "timing/marks.hpp"

namespace tavro {

namespace {

// The error text in runShell spells this size out as 8MiB, so change both together.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "generated context creation";
// Linux keeps 15 bytes of a thread's name.
constexpr const char* kContextThreadSystemName = "generated conte";

struct ContextJob {
    const EmbeddedTables* tables;
    const BuildSettings* settings;
    std::optional<std::variant<ShellContext, ContextError>> result;
};

void* buildContextOnThread(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    // A name over 15 bytes makes this call fail, hence the shortened constant.
    pthread_setname_np(pthread_self(), kContextThreadSystemName);
    // An exception leaving a thread's start function would terminate the process, so it becomes a
    // ContextError.
    try {
        job->result.emplace(buildShellContext(*job->tables, *job->settings));
    } catch (const std::exception& error) {
        job->result.emplace(ContextError{error.what()});
    }
    return nullptr;
}

} // namespace

int runShell(const EmbeddedTables& tables, const BuildSettings& settings)
{
    ContextJob job{&tables, &settings, std::nullopt};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int status = pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread{};
    // The pthread calls return their error number, which strerror takes below.
    if (status == 0)
        status = pthread_create(&thread, &attributes, buildContextOnThread, &job);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(status));
        return kStartupFailureStatus;
    }
    pthread_join(thread, nullptr);
    timingMark("context");

    // Null means either success or no result, so the test below checks both.
    auto* failure = job.result ? std::get_if<ContextError>(&*job.result) : nullptr;
    if (!job.result || failure) {
        std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName,
                     failure ? failure->message.c_str() : "no result");
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        return kStartupFailureStatus;
    }
    return runApplication(std::make_shared<const ShellContext>(std::move(std::get<ShellContext>(*job.result))));
}

} // namespace tavro
