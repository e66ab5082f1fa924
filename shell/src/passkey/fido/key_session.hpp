#pragma once

#include "passkey/core/authenticator.hpp"
#include "passkey/core/key_choice.hpp"
#include "passkey/core/secret.hpp"
#include "passkey/fido/key_devices.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::passkey {

// A libfido2 error code, with the PIN tries left where they were asked for.
struct KeyFailure {
    int code = 0;
    std::optional<int> retriesLeft;
};

// The key the user touched and what it can do.
struct TouchedKey {
    KeyAbilities abilities;
    std::optional<int> retriesLeft;
};

// One ceremony's talk with the security keys. Every call but cancel blocks
// and runs on a worker thread, one at a time; cancel comes from the GTK
// thread while a call runs and makes it return at once or soon after.
class KeySession {
public:
    explicit KeySession(std::chrono::milliseconds timeout);
    ~KeySession();
    KeySession(const KeySession&) = delete;
    KeySession& operator=(const KeySession&) = delete;

    void cancel();
    bool cancelled() const { return m_cancelled.load(); }

    // Asks every key plugged in (and every key plugged in meanwhile) for a
    // touch; the first touched is kept and the others are cancelled.
    std::variant<TouchedKey, KeyFailure> waitForTouch();
    std::variant<RegistrationResult, KeyFailure> makeCredential(const CreatePlan& plan, bool residentKey, KeyVerification verification,
        const SecretBytes* pin);
    std::variant<AssertionResult, KeyFailure> getAssertion(const GetPlan& plan, KeyVerification verification, const SecretBytes* pin);
    // Gives the kept key its first PIN.
    std::optional<KeyFailure> setPin(const SecretBytes& pin);
    std::optional<int> retriesLeft();

    // How often the keys are listed again while waiting for a touch.
    static constexpr std::chrono::milliseconds rescanInterval { 500 };

private:
    int remainingMs() const;
    // Every call on a key waits at most until the ceremony's deadline.
    void bound(fido_dev_t* device) const;
    // Runs a libfido2 call on the kept key with the PIN where one is used.
    std::optional<KeyFailure> withPin(const SecretBytes* pin, KeyVerification verification, const std::function<int(const char*)>& call);
    void dropWaiting(std::size_t index);
    KeyFailure failure(int code);

    std::chrono::steady_clock::time_point m_deadline;
    std::atomic<bool> m_cancelled { false };
    // Guards the device lists against cancel: the worker changes them, and
    // only under the lock; cancel reads them under it.
    std::mutex m_mutex;
    std::vector<std::pair<KeyLocation, FidoDevice>> m_waiting;
    FidoDevice m_chosen;
    // Keys that took the connection but did not answer its opening in time.
    std::vector<KeyLocation> m_silent;
};

}
