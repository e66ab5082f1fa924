/*
 * Carries out one passkey creation or sign-in on a security key, keeping the dialog on the GTK
 * thread and the blocking key calls on a worker. Each step makes a round: run copies the state
 * into a Work, work performs the step, and workDone brings the outcome back to touched, failed or
 * end. The first step waits for a touch, which tells what the key can do; that decides whether a
 * PIN is asked for before the real operation. A wrong or refused PIN returns to the dialog for
 * another round. Once m_ended is set, later outcomes are dropped, so at most one reply is
 * delivered.
 */
#include "passkey/gtk/security_key_ceremony.hpp"
#include "timing/marks.hpp"

#include "passkey/core/reply_json.hpp"
#include "passkey/fido/key_errors.hpp"
#include "passkey/fido/key_session.hpp"

#include <fido/err.h>

namespace tavro::passkey {

namespace {

// The first touch only picks the key; the operation that follows needs another.
constexpr const char* touchAgain = "Touch your security key again";

// The display name is preferred, and the user name stands in when it is empty.
std::string headingFor(const std::string& productName, const std::variant<CreatePlan, GetPlan>& plan)
{
    if (auto* create = std::get_if<CreatePlan>(&plan)) {
        const std::string& account = create->userDisplayName.empty() ? create->userName : create->userDisplayName;
        return productName + " wants to create a passkey on your security key for \xe2\x80\x9c" + account + "\xe2\x80\x9d.";
    }
    return productName + " asks you to sign in with your security key.";
}

}

// Everything a step needs, copied, so that the worker shares nothing with
// the GTK thread but the session.
struct SecurityKeyCeremony::Work {
    std::shared_ptr<KeySession> session;
    Step step;
    std::variant<CreatePlan, GetPlan> plan;
    bool residentKey;
    KeyVerification verification;
    // Empty for the touch step and for keys that verify the user themselves.
    std::optional<SecretBytes> pin;
    // Holds monostate until the step stores its outcome.
    std::variant<std::monostate, TouchedKey, RegistrationResult, AssertionResult, KeyFailure> outcome;
    // Expires with the ceremony, which holds the only lasting strong reference, so a late outcome
    // finds no owner.
    std::weak_ptr<SecurityKeyCeremony*> owner;
};

SecurityKeyCeremony::SecurityKeyCeremony(GtkWindow* parent, std::string productName, std::int64_t requestId,
    std::variant<CreatePlan, GetPlan> plan, std::chrono::milliseconds timeout, Done done)
    : m_productName(std::move(productName))
    , m_requestId(requestId)
    , m_plan(std::move(plan))
    , m_done(std::move(done))
    , m_session(std::make_shared<KeySession>(timeout))
    , m_self(std::make_shared<SecurityKeyCeremony*>(this))
{
    // The dialog must exist before the first step starts, because the outcomes of steps are shown
    // in it.
    m_dialog = std::make_unique<SecurityKeyDialog>(
        parent, headingFor(m_productName, m_plan), [this](SecretBytes pin) { pinTyped(std::move(pin)); },
        [this]() { endWith({ "NotAllowedError", "The passkey request was cancelled." }); });
    run(Step::Touch, std::nullopt);
}

SecurityKeyCeremony::~SecurityKeyCeremony()
{
    // The keys stop waiting for a touch or a PIN now; the worker finds
    // nobody to report to when its call returns.
    m_session->cancel();
}

void SecurityKeyCeremony::run(Step step, std::optional<SecretBytes> pin)
{
    // The values follow the order of the fields in Work. Verification and resident key still have
    // their initial values in the touch step, which does not read them.
    auto* work = new Work { m_session, step, m_plan, m_residentKey, m_verification, std::move(pin), std::monostate {}, m_self };
    GTask* task = g_task_new(nullptr, nullptr, workDone, work);
    // No destroy function is given, because workDone takes ownership of the Work and frees it.
    g_task_set_task_data(task, work, nullptr);
    g_task_run_in_thread(task, SecurityKeyCeremony::work);
    // The task keeps itself alive until its callback has run, so this reference can go.
    g_object_unref(task);
}

// Runs on the worker thread and uses only the Work and the session, never the ceremony or its
// widgets.
void SecurityKeyCeremony::work(GTask* task, gpointer, gpointer data, GCancellable*)
{
    auto* work = static_cast<Work*>(data);
    KeySession& session = *work->session;
    const SecretBytes* pin = work->pin ? &*work->pin : nullptr;
    if (work->step == Step::Touch) {
        // The session returns a smaller variant; visiting it moves whichever alternative it holds
        // into the wider outcome.
        std::visit([&](auto&& outcome) { work->outcome = std::move(outcome); }, session.waitForTouch());
    } else {
        // The new PIN is set first and then used for the operation in the same step. If setting it
        // fails, the operation is not tried.
        if (work->step == Step::SetPinThenOperate && pin) {
            if (auto failure = session.setPin(*pin)) {
                work->outcome = *failure;
                g_task_return_boolean(task, TRUE);
                return;
            }
        }
        if (auto* create = std::get_if<CreatePlan>(&work->plan))
            std::visit([&](auto&& outcome) { work->outcome = std::move(outcome); },
                session.makeCredential(*create, work->residentKey, work->verification, pin));
        else {
            timingMark("key-asked");
            std::visit([&](auto&& outcome) { work->outcome = std::move(outcome); },
                session.getAssertion(std::get<GetPlan>(work->plan), work->verification, pin));
            timingMark("key-answered");
        }
    }
    // Destroys this copy of the PIN now instead of leaving it until the GTK thread runs workDone.
    work->pin.reset();
    g_task_return_boolean(task, TRUE);
}

// Runs on the GTK thread. The unique_ptr frees the Work on every path, including when the ceremony
// is gone or has ended.
void SecurityKeyCeremony::workDone(GObject*, GAsyncResult*, gpointer data)
{
    std::unique_ptr<Work> work(static_cast<Work*>(data));
    auto owner = work->owner.lock();
    if (!owner || (*owner)->m_ended)
        return;
    // The locked owner keeps only the pointer's holder alive, not the ceremony. A handler may end
    // in the ceremony's destruction, so nothing uses it after the call.
    SecurityKeyCeremony* ceremony = *owner;
    if (auto* key = std::get_if<TouchedKey>(&work->outcome))
        ceremony->touched(*key);
    else if (auto* registration = std::get_if<RegistrationResult>(&work->outcome))
        ceremony->end(registrationReply(ceremony->m_requestId, *registration, std::get<CreatePlan>(ceremony->m_plan).credPropsRequested));
    else if (auto* assertion = std::get_if<AssertionResult>(&work->outcome))
        ceremony->end(assertionReply(ceremony->m_requestId, *assertion));
    else if (auto* failure = std::get_if<KeyFailure>(&work->outcome))
        ceremony->failed(*failure);
}

void SecurityKeyCeremony::touched(const TouchedKey& key)
{
    m_abilities = key.abilities;
    if (auto* create = std::get_if<CreatePlan>(&m_plan)) {
        auto residentKey = keyResidentKey(create->selection, m_abilities);
        // No value means the key cannot meet what the creation asks for, so the ceremony ends
        // before a PIN is requested.
        if (!residentKey) {
            endWith({ "ConstraintError", "This security key cannot keep a passkey of its own, which " + m_productName + " requires." });
            return;
        }
        m_residentKey = *residentKey;
    }
    // The relying party's userVerification is not read: a touch alone never opens the books.
    m_verification = keyVerification(m_abilities);
    switch (m_verification) {
    case KeyVerification::Impossible:
        endWith({ "NotAllowedError", "This security key cannot check a PIN or a fingerprint, which " + m_productName + " requires." });
        return;
    case KeyVerification::SetPinFirst:
        m_choosingPin = true;
        // Once the PIN is set the operation verifies with it, so the next run must already carry
        // Pin.
        m_verification = KeyVerification::Pin;
        m_dialog->askNewPin("This security key has no PIN yet, and " + m_productName
                + " needs one. Choose a PIN for the key (at least 4 characters); you will type it whenever you use the key.",
            std::nullopt);
        return;
    case KeyVerification::Pin:
        // Zero tries left ends the ceremony without asking; an unknown count still asks.
        if (key.retriesLeft && *key.retriesLeft <= 0) {
            endWith(keyError(FIDO_ERR_PIN_BLOCKED, m_productName));
            return;
        }
        m_dialog->askPin(triesLeftNote(key.retriesLeft));
        return;
    case KeyVerification::BuiltIn:
        m_dialog->showWaiting(touchAgain);
        run(Step::Operate, std::nullopt);
        return;
    }
}

// Serves both a newly chosen and an existing PIN; m_choosingPin tells which step to run.
void SecurityKeyCeremony::pinTyped(SecretBytes pin)
{
    timingMark("pin-entered");
    m_dialog->showWaiting(touchAgain);
    run(m_choosingPin ? Step::SetPinThenOperate : Step::Operate, std::move(pin));
    // Once set, the PIN is the key's; a later wrong one is typed again, not chosen.
}

void SecurityKeyCeremony::failed(const KeyFailure& failure)
{
    // m_choosingPin stays true here, so the next PIN typed is again set on the key before the
    // operation.
    if (m_choosingPin && isPinRefused(failure.code)) {
        m_dialog->askNewPin("Choose a PIN for the security key (at least 4 characters).", keyError(failure.code, m_productName).message);
        return;
    }
    m_choosingPin = false;
    if (isWrongPin(failure.code)) {
        // The tries left are shown once three or fewer remain.
        auto retries = failure.retriesLeft && *failure.retriesLeft <= 3 ? failure.retriesLeft : std::nullopt;
        m_dialog->askPin(keyError(failure.code, m_productName, retries).message);
        return;
    }
    // The key asks for a PIN that, by its abilities at the touch, it supports but does not have.
    // The user chooses one and the operation runs again with it.
    if (isPinMissing(failure.code) && m_abilities.pinSupported && !m_abilities.pinSet) {
        m_choosingPin = true;
        m_verification = KeyVerification::Pin;
        m_dialog->askNewPin("This security key has no PIN yet, and " + m_productName + " needs one. Choose a PIN for the key (at least 4 characters).",
            std::nullopt);
        return;
    }
    endWith(keyError(failure.code, m_productName, failure.retriesLeft));
}

// Ends the ceremony without calling m_done; an outcome still on its way is dropped by workDone.
void SecurityKeyCeremony::stop()
{
    m_ended = true;
    m_session->cancel();
}

void SecurityKeyCeremony::endWith(const ClientError& error)
{
    end(errorReply(m_requestId, error));
}

void SecurityKeyCeremony::end(const std::string& replyJson)
{
    if (m_ended)
        return;
    // Set before the callback, so a cancel or outcome arriving meanwhile cannot send a second
    // reply. Cancelling the session releases a worker still waiting for the key.
    m_ended = true;
    m_session->cancel();
    // The callback may destroy this object.
    auto done = m_done;
    // Calls the local copy, because destroying this object would destroy m_done while it runs.
    done(replyJson);
}

}
