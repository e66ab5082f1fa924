#include "passkey/gtk/passkey_service.hpp"

#include "config/shell_config.hpp"
#include "passkey/core/ceremony_ticket.hpp"
#include "passkey/core/key_choice.hpp"
#include "passkey/core/reply_json.hpp"
#include "passkey/gtk/security_key_ceremony.hpp"
#include "passkey/tpm/tpm_chip.hpp"
#include "timing/marks.hpp"

#include <jsc/jsc.h>

namespace tavro::passkey {

namespace {

constexpr const char* appOrigin = "app://localhost";

const CallerContext appCaller { appOrigin, "localhost" };

// The account as the server named it for people; its user name is only a
// fallback (the stand-in server gives every device the same one).
std::string accountLabel(const std::string& displayName, const std::string& userName)
{
    return displayName.empty() ? userName : displayName;
}

std::string validUtf8(const std::string& json)
{
    // Text that is not UTF-8 would reach the page as an empty string and its
    // promise would never settle; every text is meant to be UTF-8 already.
    if (g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr))
        return json;
    char* valid = g_utf8_make_valid(json.data(), static_cast<gssize>(json.size()));
    std::string repaired(valid);
    g_free(valid);
    return repaired;
}

// JavaScript values are made only here, in the context the engine handed the
// message over in, while it is handed over: the shell keeps no context of
// its own and holds none across the main loop. A second engine instance in
// this process, or one kept past the engine's own use of it, corrupts the
// engine's shared string table.
void replyNow(JSCValue* message, WebKitScriptMessageReply* reply, const std::optional<std::string>& json)
{
    JSCContext* context = jsc_value_get_context(message);
    JSCValue* value = json ? jsc_value_new_string(context, validUtf8(*json).c_str()) : jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// Runs in the relay's script world of the page. The page may have moved on
// since the shell last looked, so the origin is checked where it counts, and
// the relay hands the answer on only to the document that asked.
constexpr const char* deliverScript =
    "if (window.top === window && location.protocol === 'app:' && location.host === 'localhost'\n"
    "    && typeof tavroPasskeyResult === 'function')\n"
    "  tavroPasskeyResult(token, answer);";

}

struct PasskeyService::Ceremony {
    std::int64_t id = 0;
    // The relay's token for the document that asked.
    std::string document;
    std::variant<CreatePlan, GetPlan> plan;
    PinUse pinUse = PinUse::VerifyExisting;
    std::unique_ptr<PinDialog> dialog;
    // A ceremony with a USB security key instead of this device's passkeys.
    std::unique_ptr<SecurityKeyCeremony> securityKey;
    std::chrono::milliseconds timeout { 0 };
    guint timer = 0;
    bool finished = false;
    // Shared with the worker, which may write the store only while the
    // ceremony is live.
    std::shared_ptr<CeremonyTicket> ticket = std::make_shared<CeremonyTicket>();

    ~Ceremony()
    {
        if (timer)
            g_source_remove(timer);
    }
};

// Reading the store may wait on the disk and on the keyring, so it runs on a
// worker thread too, before the ceremony is planned.
struct PasskeyService::StoreRead {
    KeyStore store;
    std::variant<CreateRequest, GetRequest> request;
    std::variant<StoreView, StoreFailure> inspected;
    std::weak_ptr<Ceremony> ceremony;
    PasskeyService* service;
};

// Everything the worker thread needs, copied, so that it shares nothing
// with the main thread while it runs.
struct PasskeyService::Job {
    std::filesystem::path storePath;
    KdfCost cost;
    std::shared_ptr<DeviceSecretVault> vault;
    std::shared_ptr<SecurityChip> chip;
    std::variant<CreatePlan, GetPlan> plan;
    PinUse pinUse;
    SecretBytes pin;
    Bytes chosenId;
    std::int64_t id;
    std::string replyJson;
    std::weak_ptr<Ceremony> ceremony;
    std::shared_ptr<CeremonyTicket> ticket;
    PasskeyService* service;
};

std::filesystem::path keyStorePath(const std::string& applicationIdentifier)
{
    return std::filesystem::path(g_get_user_data_dir()) / applicationIdentifier / "passkeys.store";
}

bool isAppPageAddress(std::string_view uri)
{
    return tavro::isAppPageAddress(uri);
}

PasskeyService::PasskeyService(WebKitWebView* webView, GtkWindow* window, std::string productName, std::filesystem::path storePath, KdfCost cost)
    : m_webView(webView)
    , m_window(window)
    , m_productName(std::move(productName))
    , m_storePath(std::move(storePath))
    , m_cost(cost)
    , m_vault(std::make_shared<SecretServiceVault>())
    , m_chip(tpmChip(tpmTctiConfig()))
{
}

PasskeyService::~PasskeyService()
{
    // The page goes with the window, so an open ceremony ends here: a worker
    // that has not begun writing writes nothing, one that has finishes its
    // write and finds nobody to report to. Dropping the ceremony closes its dialog.
    if (m_current)
        m_current->ticket->end();
    m_current.reset();
}

bool PasskeyService::pageIsTheApp() const
{
    const char* uri = webkit_web_view_get_uri(m_webView);
    return uri && isAppPageAddress(uri);
}

bool PasskeyService::handleMessage(JSCValue* message, WebKitScriptMessageReply* reply)
{
    if (!pageIsTheApp())
        return false;
    auto relayed = readRelayMessage(message);
    if (!relayed)
        return false;
    auto read = readPageRequest(jsc_value_get_context(message), relayed->request);
    if (auto* error = std::get_if<RequestError>(&read)) {
        if (!error->id)
            return false;
        replyNow(message, reply, errorReply(*error->id, error->error));
        return true;
    }
    auto& request = std::get<PageRequest>(read);
    if (auto* cancelRequest = std::get_if<CancelRequest>(&request)) {
        cancel(cancelRequest->id);
        replyNow(message, reply, acknowledgementReply(cancelRequest->id));
        return true;
    }
    std::optional<std::string> refused;
    if (auto* create = std::get_if<CreateRequest>(&request))
        refused = start(create->id, relayed->document, std::move(*create));
    else
        refused = start(std::get<GetRequest>(request).id, relayed->document, std::move(std::get<GetRequest>(request)));
    replyNow(message, reply, refused);
    return true;
}

std::optional<std::string> PasskeyService::start(std::int64_t id, const std::string& document, std::variant<CreateRequest, GetRequest> request)
{
    if (m_current && !m_current->finished)
        return errorReply(id, { "NotAllowedError", "Another passkey request is still open." });
    // The ceremony is open from here on, so a cancel or a page left while the
    // store is read ends it like any other.
    auto ceremony = std::make_shared<Ceremony>();
    ceremony->id = id;
    ceremony->document = document;
    m_current = ceremony;
    auto* read = new StoreRead { KeyStore(m_storePath, m_cost, {}, m_vault, m_chip), std::move(request), StoreView {}, ceremony, this };
    GTask* task = g_task_new(nullptr, nullptr, storeRead, read);
    g_task_set_task_data(task, read, nullptr);
    g_task_run_in_thread(task, readStore);
    g_object_unref(task);
    return std::nullopt;
}

void PasskeyService::readStore(GTask* task, gpointer, gpointer data, GCancellable*)
{
    auto* read = static_cast<StoreRead*>(data);
    read->inspected = read->store.inspect();
    g_task_return_boolean(task, TRUE);
}

void PasskeyService::storeRead(GObject*, GAsyncResult*, gpointer data)
{
    std::unique_ptr<StoreRead> read(static_cast<StoreRead*>(data));
    if (auto ceremony = read->ceremony.lock())
        read->service->planCeremony(ceremony, std::move(read->request), read->inspected);
}

void PasskeyService::planCeremony(const std::shared_ptr<Ceremony>& ceremony, std::variant<CreateRequest, GetRequest> request,
    const std::variant<StoreView, StoreFailure>& inspected)
{
    if (ceremony->finished)
        return;
    std::int64_t id = ceremony->id;
    if (auto* failure = std::get_if<StoreFailure>(&inspected)) {
        finish(ceremony, errorReply(id, storeFailureError(*failure)));
        return;
    }
    const auto& view = std::get<StoreView>(inspected);

    PinDialogContent content;
    std::chrono::milliseconds timeout;
    Authenticators authenticators = Authenticators::ThisDevice;
    if (auto* create = std::get_if<CreateRequest>(&request)) {
        auto plan = planCreate(create->options, appCaller, view.credentials);
        if (auto* error = std::get_if<ClientError>(&plan)) {
            finish(ceremony, errorReply(id, *error));
            return;
        }
        auto& createPlan = std::get<CreatePlan>(plan);
        authenticators = creationAuthenticators(create->options);
        content.purpose = DialogPurpose::Create;
        content.accountName = accountLabel(createPlan.userDisplayName, createPlan.userName);
        ceremony->pinUse = view.pin == PinState::Set ? PinUse::VerifyExisting : PinUse::ChooseNew;
        timeout = createPlan.timeout;
        ceremony->plan = std::move(createPlan);
    } else {
        auto plan = planGet(std::get<GetRequest>(request).options, appCaller, view.credentials);
        if (auto* error = std::get_if<ClientError>(&plan)) {
            finish(ceremony, errorReply(id, *error));
            return;
        }
        auto& getPlan = std::get<GetPlan>(plan);
        authenticators = signInAuthenticators(std::get<GetRequest>(request).options, getPlan.candidates);
        if (getPlan.candidates.empty() && authenticators != Authenticators::SecurityKey) {
            finish(ceremony, errorReply(id, noFittingPasskey(view.erased)));
            return;
        }
        content.purpose = DialogPurpose::Get;
        for (const auto& record : getPlan.candidates)
            content.accounts.push_back(accountLabel(record.userDisplayName, record.userName));
        ceremony->pinUse = PinUse::VerifyExisting;
        timeout = getPlan.timeout;
        ceremony->plan = std::move(getPlan);
    }
    content.productName = m_productName;
    content.pinUse = ceremony->pinUse;
    content.failedPins = view.failedPins;
    content.home = view.home;
    content.erasedBefore = view.erased;
    content.offerSecurityKey = authenticators == Authenticators::Either;
    ceremony->timeout = timeout;

    std::weak_ptr<Ceremony> weak = ceremony;
    ceremony->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()), timedOut,
        new std::pair<PasskeyService*, std::weak_ptr<Ceremony>>(this, weak),
        [](gpointer data) { delete static_cast<std::pair<PasskeyService*, std::weak_ptr<Ceremony>>*>(data); });
    if (authenticators == Authenticators::SecurityKey) {
        startSecurityKey(ceremony);
        return;
    }
    ceremony->dialog = std::make_unique<PinDialog>(
        m_window, content,
        [this, weak](SecretBytes pin, std::size_t choice) {
            if (auto alive = weak.lock())
                confirmed(alive, std::move(pin), choice);
        },
        [this, weak]() {
            if (auto alive = weak.lock())
                endEarly(alive, { "NotAllowedError", "The passkey request was cancelled." });
        },
        [this, weak]() {
            if (auto alive = weak.lock())
                startSecurityKey(alive);
        });
}

void PasskeyService::startSecurityKey(const std::shared_ptr<Ceremony>& ceremony)
{
    if (ceremony->finished)
        return;
    // Called from the PIN dialog's own signal, so it goes once the main loop is idle.
    closeLater(std::move(ceremony->dialog));
    std::weak_ptr<Ceremony> weak = ceremony;
    ceremony->securityKey = std::make_unique<SecurityKeyCeremony>(m_window, m_productName, ceremony->id, ceremony->plan, ceremony->timeout,
        [this, weak](const std::string& replyJson) {
            if (auto alive = weak.lock())
                finish(alive, replyJson);
        });
}

void PasskeyService::cancel(std::int64_t id)
{
    // A copy: finish() clears m_current, which must not pull the ceremony away under it.
    auto current = m_current;
    if (current && current->id == id && !current->finished)
        endEarly(current, { "AbortError", "The passkey request was aborted." });
}

void PasskeyService::pageLeft()
{
    auto current = m_current;
    if (current && !current->finished)
        endEarly(current, { "AbortError", "The page that asked for the passkey was left." });
}

gboolean PasskeyService::timedOut(gpointer data)
{
    auto* target = static_cast<std::pair<PasskeyService*, std::weak_ptr<Ceremony>>*>(data);
    if (auto ceremony = target->second.lock()) {
        // The source ends by returning false; finish must not remove it again.
        ceremony->timer = 0;
        target->first->endEarly(ceremony, { "NotAllowedError", "The passkey request timed out." });
    }
    return G_SOURCE_REMOVE;
}

void PasskeyService::confirmed(const std::shared_ptr<Ceremony>& ceremony, SecretBytes pin, std::size_t choice)
{
    if (ceremony->finished)
        return;
    timingMark("pin-entered");
    auto* job = new Job { m_storePath, m_cost, m_vault, m_chip, ceremony->plan, ceremony->pinUse, std::move(pin), {}, ceremony->id, {}, ceremony,
        ceremony->ticket, this };
    if (auto* getPlan = std::get_if<GetPlan>(&ceremony->plan))
        job->chosenId = getPlan->candidates.at(std::min(choice, getPlan->candidates.size() - 1)).id;
    GTask* task = g_task_new(nullptr, nullptr, jobDone, job);
    g_task_set_task_data(task, job, nullptr);
    g_task_run_in_thread(task, runJob);
    g_object_unref(task);
}

void PasskeyService::runJob(GTask* task, gpointer, gpointer data, GCancellable*)
{
    auto* job = static_cast<Job*>(data);
    KeyStore store(job->storePath, job->cost, {}, job->vault, job->chip);
    auto mayCommit = [ticket = job->ticket]() { return ticket->beginCommit(); };
    if (auto* createPlan = std::get_if<CreatePlan>(&job->plan)) {
        auto made = makeCredential(store, *createPlan, job->pin, job->pinUse, mayCommit);
        if (auto* error = std::get_if<ClientError>(&made))
            job->replyJson = errorReply(job->id, *error);
        else
            job->replyJson = registrationReply(job->id, std::get<RegistrationResult>(made), createPlan->credPropsRequested);
    } else {
        auto asserted = getAssertion(store, std::get<GetPlan>(job->plan), job->chosenId, job->pin, mayCommit);
        if (auto* error = std::get_if<ClientError>(&asserted))
            job->replyJson = errorReply(job->id, *error);
        else
            job->replyJson = assertionReply(job->id, std::get<AssertionResult>(asserted));
    }
    job->pin = SecretBytes();
    g_task_return_boolean(task, TRUE);
}

void PasskeyService::jobDone(GObject*, GAsyncResult*, gpointer data)
{
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    // A ceremony that ended meanwhile (cancel, abort, time-out, window gone)
    // no longer exists or is finished; the result then goes nowhere.
    if (auto ceremony = job->ceremony.lock())
        job->service->finish(ceremony, job->replyJson);
}

void PasskeyService::endEarly(const std::shared_ptr<Ceremony>& ceremony, const ClientError& error)
{
    // Once the worker is writing the store, the ceremony ends with what it
    // wrote: the page then learns of the passkey the store now holds.
    if (!ceremony->ticket->end())
        return;
    finish(ceremony, errorReply(ceremony->id, error));
}

void PasskeyService::finish(const std::shared_ptr<Ceremony>& ceremony, const std::string& replyJson)
{
    if (ceremony->finished)
        return;
    ceremony->finished = true;
    timingMark("answer-delivered");
    if (ceremony->timer) {
        g_source_remove(ceremony->timer);
        ceremony->timer = 0;
    }
    deliver(ceremony->document, replyJson);
    // Closing the dialog may run this from inside the dialog's own signal,
    // so it is destroyed once the main loop is idle again. A security key
    // still waiting is told to stop at once, before that.
    if (ceremony->securityKey)
        ceremony->securityKey->stop();
    closeLater(std::move(ceremony->dialog));
    closeLater(std::move(ceremony->securityKey));
    if (m_current == ceremony)
        m_current.reset();
}

template<typename Owned>
void PasskeyService::closeLater(std::unique_ptr<Owned> owned)
{
    if (!owned)
        return;
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer data) {
        delete static_cast<Owned*>(data);
        return G_SOURCE_REMOVE; }, owned.release(), nullptr);
}

void PasskeyService::deliver(const std::string& document, const std::string& replyJson)
{
    if (!pageIsTheApp())
        return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "token", "s", validUtf8(document).c_str());
    g_variant_dict_insert(&arguments, "answer", "s", validUtf8(replyJson).c_str());
    GVariant* argumentList = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(m_webView, deliverScript, -1, argumentList, relayWorld, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(argumentList);
}

}
