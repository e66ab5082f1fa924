/*
 * Runs one ceremony against security keys: it asks the keys it finds for a touch, keeps the one
 * touched, and has that key make a credential or sign an assertion. waitForTouch must succeed
 * before makeCredential, getAssertion or setPin, which use the key it leaves in m_chosen. Time
 * limits come from one deadline fixed at construction, and a key's reply is parsed and checked
 * before it becomes a result. A cancel from another thread sets a flag and interrupts the devices
 * under the mutex; failure() then reports the cancel in place of the key's own error.
 */
#include "passkey/fido/key_session.hpp"

#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_reply.hpp"

#include <algorithm>
#include <fido.h>
#include <fido/es256.h>
#include <thread>

namespace tavro::passkey {

namespace {

// The waiting keys are polled in turn, each for up to this long, so a round over three untouched
// keys takes about 150 ms.
constexpr int touchPollMs = 50;
// A key answers its opening within milliseconds. One that has not in this
// time is given up for the ceremony, so that the keys listed after it are
// still asked and a cancel never waits longer for the worker.
constexpr auto openLimit = std::chrono::milliseconds(800);
// Limits on what getAssertion accepts from a key: an id of 1023 bytes passes, one of 1024 makes
// the reply malformed.
constexpr std::size_t maxCredentialIdBytes = 1023;
constexpr std::size_t maxSignatureBytes = 128;

// libfido2's free functions take the address of a pointer and set it to null. Here that is the
// parameter's address, so the owner's pointer is not touched.
struct CredFree {
    void operator()(fido_cred_t* cred) const { fido_cred_free(&cred); }
};
struct AssertFree {
    void operator()(fido_assert_t* assertion) const { fido_assert_free(&assertion); }
};
struct InfoFree {
    void operator()(fido_cbor_info_t* info) const { fido_cbor_info_free(&info); }
};

// libfido2 takes the PIN as a C string; the copy is wiped with it.
SecretBytes cString(const SecretBytes& pin)
{
    // One byte more than the PIN for the closing zero: a PIN of 4 bytes takes 5.
    SecretBytes text(pin.size() + 1);
    std::copy(pin.data(), pin.data() + pin.size(), text.data());
    text.data()[pin.size()] = 0;
    return text;
}

Bytes copyOf(const unsigned char* data, std::size_t length)
{
    // A field the key left out comes from libfido2 as a null pointer and becomes empty bytes, so
    // callers need only test for empty.
    return data ? Bytes(data, data + length) : Bytes();
}

bool optionSet(const fido_cbor_info_t* info, const char* name)
{
    // Names and values are parallel arrays, so one index serves both. An option the key does not
    // mention counts as not set.
    char** names = fido_cbor_info_options_name_ptr(info);
    const bool* values = fido_cbor_info_options_value_ptr(info);
    for (std::size_t index = 0; index < fido_cbor_info_options_len(info); ++index) {
        if (std::string_view(names[index]) == name)
            return values[index];
    }
    return false;
}

// A reply that libfido2 accepted but that does not hold together.
constexpr int malformedReply = FIDO_ERR_RX_INVALID_CBOR;

// A ceremony runs only with the person verified: by the key's PIN, which
// must then be at hand, or by its fingerprint reader.
int verifiedBy(KeyVerification verification, const SecretBytes* pin)
{
    if (verification == KeyVerification::BuiltIn)
        return FIDO_OK;
    // Only the presence of a PIN is checked here; whether it is right is for the key to say. Any
    // other verification value falls through to the refusal, before the key is asked for anything.
    if (verification == KeyVerification::Pin)
        return pin ? FIDO_OK : FIDO_ERR_PIN_REQUIRED;
    return FIDO_ERR_UNSUPPORTED_OPTION;
}

}

// The deadline is fixed once, on the steady clock, so that a change of the system time cannot
// stretch or shorten the ceremony.
KeySession::KeySession(std::chrono::milliseconds timeout)
    : m_deadline(std::chrono::steady_clock::now() + timeout)
{
    initialiseFido();
}

KeySession::~KeySession() = default;

void KeySession::cancel()
{
    // The flag is set under the lock so that no key slips through: either it is already in a list
    // and is cancelled here, or the worker finds the flag set when it comes to add it.
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    for (auto& waiting : m_waiting)
        fido_dev_cancel(waiting.second.get());
    if (m_chosen)
        fido_dev_cancel(m_chosen.get());
}

int KeySession::remainingMs() const
{
    // Never less than 1: a deadline passed 250 ms ago gives 1, not -250. libfido2 reads -1 as no
    // limit at all, so a negative value must not reach it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 1));
}

void KeySession::bound(fido_dev_t* device) const
{
    // Without it libfido2 waits for ever for a key that stops answering.
    fido_dev_set_timeout(device, remainingMs());
}

void KeySession::dropWaiting(std::size_t index)
{
    // Erasing the entry also closes and frees its device, which must not happen while cancel is
    // using it.
    std::lock_guard lock(m_mutex);
    m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(index));
}

KeyFailure KeySession::failure(int code)
{
    // A cancel makes the key answer with an error of its own; the cancel is what happened.
    if (m_cancelled)
        return { FIDO_ERR_KEEPALIVE_CANCEL, std::nullopt };
    return { code, std::nullopt };
}

std::variant<TouchedKey, KeyFailure> KeySession::waitForTouch()
{
    auto nextScan = std::chrono::steady_clock::now();
    // With a key already kept the loop is skipped, and only its abilities and tries are read
    // again.
    while (!m_chosen) {
        if (m_cancelled)
            return failure(FIDO_ERR_KEEPALIVE_CANCEL);
        auto now = std::chrono::steady_clock::now();
        if (now >= m_deadline)
            return KeyFailure { FIDO_ERR_USER_ACTION_TIMEOUT, std::nullopt };
        if (now >= nextScan) {
            // Counted from the start of the scan, not its end: a scan that spends 800 ms on one
            // silent key is already due again when the keys have been polled once.
            nextScan = now + rescanInterval;
            for (const auto& location : findKeys()) {
                if (m_cancelled)
                    return failure(FIDO_ERR_KEEPALIVE_CANCEL);
                // The worker is the only thread that changes m_waiting, so it may read it without
                // the lock. The location is kept beside each device for this test; otherwise each
                // scan would try to open a waiting key again.
                bool known = std::any_of(m_waiting.begin(), m_waiting.end(), [&](const auto& waiting) { return waiting.first == location; });
                bool givenUp = std::find(m_silent.begin(), m_silent.end(), location) != m_silent.end();
                // The deadline is looked at for each key because opening the one before may have
                // used up the time. The outer loop then reports the time-out.
                if (known || givenUp || std::chrono::steady_clock::now() >= m_deadline)
                    continue;
                auto opening = std::chrono::steady_clock::now();
                // With 5000 ms left the limit is 800; with 300 ms left it is 300.
                int limit = static_cast<int>(std::min<long long>(remainingMs(), openLimit.count()));
                auto opened = openKey(location, limit);
                // Half of openLimit is 400 ms: a read error after 800 ms puts the key in m_silent
                // for the rest of the ceremony, one after 20 ms does not.
                if (!opened.device) {
                    // Nothing read after a long wait is silence; a key that failed at once (not yet
                    // ours to open, or going away) is tried again at the next scan.
                    if (opened.error == FIDO_ERR_RX && std::chrono::steady_clock::now() - opening >= openLimit / 2)
                        m_silent.push_back(location);
                    continue;
                }
                // The device still has the short limit from its opening, which is replaced here by
                // the time left to the deadline.
                bound(opened.device.get());
                if (fido_dev_get_touch_begin(opened.device.get()) != FIDO_OK)
                    continue;
                // A cancel that came while this key was being opened could not reach it, since it
                // was in no list yet. Looking at the flag again under the lock catches that case,
                // and returning closes the key.
                std::lock_guard lock(m_mutex);
                if (m_cancelled)
                    return failure(FIDO_ERR_KEEPALIVE_CANCEL);
                m_waiting.emplace_back(location, std::move(opened.device));
            }
        }
        // With no key to poll nothing else in the loop would wait, so this pause keeps it from
        // spinning while cancel and deadline are still looked at often.
        if (m_waiting.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        for (std::size_t index = 0; index < m_waiting.size(); ++index) {
            int touched = 0;
            if (fido_dev_get_touch_status(m_waiting[index].second.get(), &touched, touchPollMs) != FIDO_OK) {
                // Pulled out, or it gave up: it is looked for again at the next scan.
                dropWaiting(index);
                // The erase moved the later entries down by one, so the round is started afresh
                // rather than continued with an index that no longer fits.
                break;
            }
            if (!touched)
                continue;
            // The move from the list to m_chosen happens under one lock, so a cancel finds the
            // device in one place or the other. The emptied entry is erased before the loop, which
            // must meet only devices still held.
            std::lock_guard lock(m_mutex);
            m_chosen = std::move(m_waiting[index].second);
            m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(index));
            // The others stop waiting for their touch; closing them follows.
            for (auto& other : m_waiting)
                fido_dev_cancel(other.second.get());
            m_waiting.clear();
            break;
        }
    }
    // A cancel may also come just after the choice, when the loop has ended because m_chosen is
    // set.
    if (m_cancelled)
        return failure(FIDO_ERR_KEEPALIVE_CANCEL);

    TouchedKey key;
    fido_dev_t* device = m_chosen.get();
    key.abilities.pinSet = fido_dev_has_pin(device);
    key.abilities.pinSupported = fido_dev_supports_pin(device);
    key.abilities.builtInVerification = fido_dev_has_uv(device);
    std::unique_ptr<fido_cbor_info_t, InfoFree> info(fido_cbor_info_new());
    bound(device);
    // A key that does not give its info is still usable: residentKeys then keeps its initial value
    // and the touch counts.
    if (info && fido_dev_get_cbor_info(device, info.get()) == FIDO_OK)
        key.abilities.residentKeys = optionSet(info.get(), "rk");
    if (key.abilities.pinSet)
        key.retriesLeft = retriesLeft();
    return key;
}

std::optional<KeyFailure> KeySession::withPin(const SecretBytes* pin, KeyVerification verification, const std::function<int(const char*)>& call)
{
    // The copy must outlive the call, which gets only a pointer into it. With built-in
    // verification the call gets null even if a PIN was passed in. An empty return means success.
    std::optional<SecretBytes> text;
    if (pin && verification == KeyVerification::Pin)
        text = cString(*pin);
    bound(m_chosen.get());
    int error = call(text ? reinterpret_cast<const char*>(text->data()) : nullptr);
    if (error == FIDO_OK)
        return std::nullopt;
    KeyFailure failed = failure(error);
    // The tries are asked for only after a wrong PIN. The test is on failed.code, not error, so
    // after a cancel the key is not spoken to again.
    if (failed.code == FIDO_ERR_PIN_INVALID)
        failed.retriesLeft = retriesLeft();
    return failed;
}

std::optional<int> KeySession::retriesLeft()
{
    int retries = 0;
    if (!m_chosen)
        return std::nullopt;
    // The limit is set anew before each exchange, since the time left has shrunk since the last
    // one.
    bound(m_chosen.get());
    if (fido_dev_get_retry_count(m_chosen.get(), &retries) != FIDO_OK)
        return std::nullopt;
    return retries;
}

std::optional<KeyFailure> KeySession::setPin(const SecretBytes& pin)
{
    SecretBytes text = cString(pin);
    bound(m_chosen.get());
    // The null is the old PIN: none is given, because this sets a first PIN rather than changing
    // one.
    int error = fido_dev_set_pin(m_chosen.get(), reinterpret_cast<const char*>(text.data()), nullptr);
    if (error != FIDO_OK)
        return failure(error);
    return std::nullopt;
}

std::variant<RegistrationResult, KeyFailure> KeySession::makeCredential(const CreatePlan& plan, bool residentKey, KeyVerification verification,
    const SecretBytes* pin)
{
    std::unique_ptr<fido_cred_t, CredFree> cred(fido_cred_new());
    if (!cred)
        return KeyFailure { FIDO_ERR_INTERNAL, std::nullopt };
    // The key gets only the hash. The JSON itself goes back unchanged in the result, since the
    // relying party hashes those same bytes to check the reply.
    Bytes clientDataHash = sha256(bytesOf(plan.clientDataJson));
    // From here each step runs only if the ones before it succeeded, so the first error is kept
    // and returned before the key is asked for anything.
    int error = fido_cred_set_type(cred.get(), COSE_ES256);
    if (error == FIDO_OK)
        error = fido_cred_set_clientdata_hash(cred.get(), clientDataHash.data(), clientDataHash.size());
    if (error == FIDO_OK)
        error = fido_cred_set_rp(cred.get(), plan.rpId.c_str(), plan.rpName.c_str());
    if (error == FIDO_OK)
        error = fido_cred_set_user(cred.get(), plan.userId.data(), plan.userId.size(), plan.userName.c_str(), plan.userDisplayName.c_str(), nullptr);
    // A key that already holds one of these credentials refuses to make another for the same
    // account.
    for (const auto& excluded : plan.excludedIds) {
        if (error == FIDO_OK)
            error = fido_cred_exclude(cred.get(), excluded.data(), excluded.size());
    }
    // Omitting the option, rather than sending false, leaves the key to its default.
    if (error == FIDO_OK)
        error = fido_cred_set_rk(cred.get(), residentKey ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
    if (error == FIDO_OK)
        error = verifiedBy(verification, pin);
    // Asked for only with the key's own reader; with a PIN, the PIN passed to the call is what
    // verifies the person.
    if (error == FIDO_OK)
        error = fido_cred_set_uv(cred.get(), verification == KeyVerification::BuiltIn ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
    if (error != FIDO_OK)
        return KeyFailure { error, std::nullopt };

    // On success the key's reply is inside cred, where the lines below read it.
    if (auto failed = withPin(pin, verification, [&](const char* text) { return fido_dev_make_cred(m_chosen.get(), cred.get(), text); }))
        return *failed;

    auto read = readKeyRegistration(copyOf(fido_cred_authdata_raw_ptr(cred.get()), fido_cred_authdata_raw_len(cred.get())), plan.rpId);
    if (std::holds_alternative<ParseError>(read))
        return KeyFailure { malformedReply, std::nullopt };
    auto& registration = std::get<KeyRegistration>(read);
    // Whatever the relying party asked: a credential made on a touch alone is not kept.
    if (!registration.userVerified)
        return KeyFailure { FIDO_ERR_UNSUPPORTED_OPTION, std::nullopt };
    RegistrationResult result;
    result.credentialId = std::move(registration.credentialId);
    result.authenticatorData = std::move(registration.authenticatorData);
    result.attestationObject = std::move(registration.attestationObject);
    result.publicKeySpki = std::move(registration.publicKeySpki);
    result.publicKeyAlgorithm = coseAlgorithmEs256;
    result.clientDataJson = plan.clientDataJson;
    result.attachment = "cross-platform";
    result.transports = { "usb" };
    // Repeats what was asked of the key; it is not read from the reply.
    result.discoverable = residentKey;
    return result;
}

std::variant<AssertionResult, KeyFailure> KeySession::getAssertion(const GetPlan& plan, KeyVerification verification, const SecretBytes* pin)
{
    std::unique_ptr<fido_assert_t, AssertFree> assertion(fido_assert_new());
    if (!assertion)
        return KeyFailure { FIDO_ERR_INTERNAL, std::nullopt };
    Bytes clientDataHash = sha256(bytesOf(plan.clientDataJson));
    int error = fido_assert_set_rp(assertion.get(), plan.rpId.c_str());
    if (error == FIDO_OK)
        error = fido_assert_set_clientdata_hash(assertion.get(), clientDataHash.data(), clientDataHash.size());
    // Without a list the key may answer with any credential it holds for the relying party.
    if (plan.keyAllowList) {
        // A list that names nothing a key can hold allows nothing; sent empty, it would allow everything.
        if (plan.keyAllowList->empty())
            return KeyFailure { FIDO_ERR_NO_CREDENTIALS, std::nullopt };
        for (const auto& allowed : *plan.keyAllowList) {
            if (error == FIDO_OK)
                error = fido_assert_allow_cred(assertion.get(), allowed.data(), allowed.size());
        }
    }
    if (error == FIDO_OK)
        error = verifiedBy(verification, pin);
    if (error == FIDO_OK)
        error = fido_assert_set_uv(assertion.get(), verification == KeyVerification::BuiltIn ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
    if (error != FIDO_OK)
        return KeyFailure { error, std::nullopt };

    if (auto failed = withPin(pin, verification, [&](const char* text) { return fido_dev_get_assert(m_chosen.get(), assertion.get(), text); }))
        return *failed;
    // A call that succeeds but brings no assertion is treated like a key without a fitting
    // credential, so index 0 below exists.
    if (fido_assert_count(assertion.get()) < 1)
        return KeyFailure { FIDO_ERR_NO_CREDENTIALS, std::nullopt };

    // The first of several discoverable credentials is the most recent one.
    auto unwrapped = unwrapAuthenticatorData(copyOf(fido_assert_authdata_ptr(assertion.get(), 0), fido_assert_authdata_len(assertion.get(), 0)));
    if (std::holds_alternative<ParseError>(unwrapped))
        return KeyFailure { malformedReply, std::nullopt };
    // libfido2 gives an assertion's authenticator data wrapped as a CBOR byte string, unlike the
    // raw form read for a registration, so it is unwrapped before this parse.
    auto read = readKeyAssertion(std::get<Bytes>(unwrapped), plan.rpId);
    if (std::holds_alternative<ParseError>(read))
        return KeyFailure { malformedReply, std::nullopt };
    auto& checked = std::get<KeyAssertion>(read);
    // The same rule as for a new credential: the signed data itself must say that the person was
    // verified, whatever was requested.
    if (!checked.userVerified)
        return KeyFailure { FIDO_ERR_UNSUPPORTED_OPTION, std::nullopt };

    AssertionResult result;
    result.credentialId = copyOf(fido_assert_id_ptr(assertion.get(), 0), fido_assert_id_len(assertion.get(), 0));
    // A key may leave the id out when only one credential was allowed.
    if (result.credentialId.empty() && plan.keyAllowList && plan.keyAllowList->size() == 1)
        result.credentialId = plan.keyAllowList->front();
    result.signature = copyOf(fido_assert_sig_ptr(assertion.get(), 0), fido_assert_sig_len(assertion.get(), 0));
    result.userHandle = copyOf(fido_assert_user_id_ptr(assertion.get(), 0), fido_assert_user_id_len(assertion.get(), 0));
    // An id and a signature are required, but the user handle may be empty, since keys leave it
    // out for credentials that are not discoverable.
    if (result.credentialId.empty() || result.credentialId.size() > maxCredentialIdBytes || result.signature.empty()
        || result.signature.size() > maxSignatureBytes || result.userHandle.size() > maxUserHandleBytes)
        return KeyFailure { malformedReply, std::nullopt };
    // The key must answer with one of the credentials it was asked for. An id filled in above from
    // a list of one passes by itself.
    if (plan.keyAllowList && std::find(plan.keyAllowList->begin(), plan.keyAllowList->end(), result.credentialId) == plan.keyAllowList->end())
        return KeyFailure { malformedReply, std::nullopt };
    result.authenticatorData = std::move(checked.authenticatorData);
    result.clientDataJson = plan.clientDataJson;
    result.attachment = "cross-platform";
    return result;
}

}
