#pragma once

#include "passkey/core/authenticator.hpp"
#include "passkey/core/key_choice.hpp"
#include "passkey/gtk/security_key_dialog.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tavro::passkey {

class KeySession;
struct TouchedKey;
struct KeyFailure;

// A ceremony with a USB security key: its dialog on the GTK thread, and each
// blocking step with the keys (waiting for the touch, setting a PIN, making
// the credential or the assertion) on a worker thread. Ends by calling done
// once with the page's answer (JSON), unless it is destroyed first: that
// cancels whatever the keys are doing, at once.
class SecurityKeyCeremony {
public:
    using Done = std::function<void(const std::string& replyJson)>;

    SecurityKeyCeremony(GtkWindow* parent, std::string productName, std::int64_t requestId, std::variant<CreatePlan, GetPlan> plan,
        std::chrono::milliseconds timeout, Done done);
    ~SecurityKeyCeremony();
    SecurityKeyCeremony(const SecurityKeyCeremony&) = delete;
    SecurityKeyCeremony& operator=(const SecurityKeyCeremony&) = delete;

    // The ceremony ended elsewhere (cancel, time-out, page left): the keys
    // are told to stop now, and done is not called.
    void stop();

private:
    enum class Step {
        Touch,
        Operate,
        SetPinThenOperate,
    };
    struct Work;

    void run(Step step, std::optional<SecretBytes> pin);
    static void work(GTask* task, gpointer source, gpointer data, GCancellable* cancellable);
    static void workDone(GObject* source, GAsyncResult* result, gpointer data);
    void touched(const TouchedKey& key);
    void pinTyped(SecretBytes pin);
    void failed(const KeyFailure& failure);
    void end(const std::string& replyJson);
    void endWith(const ClientError& error);
    bool creating() const { return std::holds_alternative<CreatePlan>(m_plan); }

    std::string m_productName;
    std::int64_t m_requestId;
    std::variant<CreatePlan, GetPlan> m_plan;
    Done m_done;
    std::shared_ptr<KeySession> m_session;
    std::unique_ptr<SecurityKeyDialog> m_dialog;
    // Workers hold it weakly: a step that ends after the ceremony reports to nobody.
    std::shared_ptr<SecurityKeyCeremony*> m_self;
    KeyAbilities m_abilities;
    KeyVerification m_verification = KeyVerification::Impossible;
    bool m_residentKey = false;
    bool m_choosingPin = false;
    bool m_ended = false;
};

}
