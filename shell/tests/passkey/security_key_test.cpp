// The libfido2 layer against the tests' software keys on UNIX sockets:
// finding the keys, the touch that picks one of several, cancelling, and
// whole ceremonies with a PIN.

#include "passkey/core/ec_key.hpp"
#include "passkey/core/webauthn_client.hpp"
#include "passkey/fido/key_devices.hpp"
#include "passkey/fido/key_session.hpp"
#include "softkeys.hpp"

#include <algorithm>
#include <cstdlib>
#include <fido.h>
#include <future>
#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

using namespace std::chrono_literals;
using testing::SoftKeys;

// Replaces the whole variable, so the list an earlier test left behind is gone. The text in extra
// is appended as it stands and must bring its own leading ":". Call it before the thread that
// scans for keys is started, because setenv is not safe beside a reader of the environment in
// another thread.
void plugIn(const SoftKeys& keys, const std::string& extra = {})
{
    std::string value = keys.devicesVariable() + extra;
    setenv("TAVRO_TEST_FIDO_DEVICES", value.c_str(), 1);
}

// A registration that asks for user verification; tests that need another policy or an exclude
// list change their copy. The user id of 16 bytes of 7 is what an assertion must later hand back
// as its user handle.
CreatePlan createPlan()
{
    CreatePlan plan;
    plan.rpId = "localhost";
    plan.rpName = "Tavro Finance";
    plan.userId = Bytes(16, 7);
    plan.userName = "finance";
    plan.userDisplayName = "Finance desk";
    plan.clientDataJson = R"({"type":"webauthn.create","challenge":"AAAA","origin":"app://localhost","crossOrigin":false})";
    plan.selection.userVerification = "required";
    return plan;
}

// No value for allowed means that no allow list is sent and the key looks among its discoverable
// credentials. A list, by contrast, limits the answer to the ids in it.
GetPlan getPlan(std::optional<std::vector<Bytes>> allowed)
{
    GetPlan plan;
    plan.rpId = "localhost";
    plan.clientDataJson = R"({"type":"webauthn.get","challenge":"AQID","origin":"app://localhost","crossOrigin":false})";
    plan.keyAllowList = std::move(allowed);
    return plan;
}

// Bit 2 of the flags byte in WebAuthn authenticator data: the user was verified by PIN or
// biometrics, not merely present.
constexpr unsigned char userVerifiedFlag = 0x04;

// The flags byte follows the 32-byte SHA-256 of the relying party id, hence index 32. With flags
// 0x05 (present and verified) the mask leaves 0x04 and the result is true; with 0x01 it leaves 0.
// Data of 32 bytes or fewer counts as not verified instead of being read past its end.
bool userVerified(const Bytes& authenticatorData)
{
    return authenticatorData.size() > 32 && (authenticatorData[32] & userVerifiedFlag) != 0;
}

// Polls every 10 ms on the calling thread. The condition is tested before the clock, so it runs at
// least once even when within is zero, and a condition that blocks stretches the limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = 5s)
{
    auto end = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Compares whole KeyLocation values, with true as the second member just as the test passes it to
// openKey; an entry with the same path but false there does not match.
bool hasLocation(const std::vector<KeyLocation>& found, const std::filesystem::path& path)
{
    return std::find(found.begin(), found.end(), KeyLocation { path.string(), true }) != found.end();
}

// Looks for single entries and never compares the whole list, since a real key plugged into the
// machine may be listed too. The path that does not exist shows that an entry in the variable is
// not enough: the socket has to be there.
TEST(SecurityKeyDevices, TestSocketsAreListedBesideTheSystemsKeysAndOpen)
{
    SoftKeys keys({ { "a", "" }, { "b", "" } });
    plugIn(keys, ":/nonexistent/key.sock");
    auto found = findKeys();
    EXPECT_TRUE(hasLocation(found, keys.socket("a")));
    EXPECT_TRUE(hasLocation(found, keys.socket("b")));
    EXPECT_FALSE(hasLocation(found, "/nonexistent/key.sock"));

    auto opened = openKey({ keys.socket("a").string(), true }, 5000);
    // Must stop the test on failure, because the next check uses the opened device.
    ASSERT_EQ(opened.error, FIDO_OK) << fido_strerr(opened.error);
    EXPECT_TRUE(fido_dev_is_fido2(opened.device.get()));

    // A key pulled out is no longer listed.
    keys.ok("unplug b");
    EXPECT_FALSE(hasLocation(findKeys(), keys.socket("b")));
}

// Both keys ask for a touch at the same time and only b gets one. Only b has a PIN, so the
// abilities in the result tell which key was kept.
TEST(SecurityKeyDevices, TheTouchedKeyIsKeptAndTheOthersAreCancelled)
{
    SoftKeys keys({ { "a", "touch=manual" }, { "b", "touch=manual,pin=1234" } });
    plugIn(keys);
    KeySession session(30s);
    // waitForTouch blocks, so it runs on a thread of its own while this one plays the user. The
    // future is declared after the session and so is destroyed first; its destructor waits for the
    // task, which keeps the session alive for as long as the lambda uses it, even when an
    // assertion leaves the test early.
    auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
    // Both keys must be waiting before b is touched. Otherwise b could win before a was ever
    // asked, and there would be no request on a to cancel.
    ASSERT_TRUE(keys.waitFor("a", "touch-wanted"));
    ASSERT_TRUE(keys.waitFor("b", "touch-wanted"));
    keys.ok("touch b");
    // A bounded wait before get(), which would block without limit: a touch that goes unnoticed
    // fails here after 5 s.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto result = waiting.get();
    // The streamed part is evaluated only when the assertion fails, so the KeyFailure is not asked
    // for while the variant holds a TouchedKey.
    ASSERT_TRUE(std::holds_alternative<TouchedKey>(result)) << std::get<KeyFailure>(result).code;
    // b has the PIN, so b it is.
    EXPECT_TRUE(std::get<TouchedKey>(result).abilities.pinSet);
    // The full count of a key on which no wrong PIN has been tried; one wrong attempt makes it 7,
    // as the refusals test expects.
    EXPECT_EQ(std::get<TouchedKey>(result).retriesLeft, 8);
    // Read from the key's own log: the losing key was really told to stop, not just dropped by the
    // host.
    EXPECT_TRUE(keys.waitFor("a", "cancel"));
}

// The key's path is in the variable from the start, but its socket is not served until "plug a",
// so the session has to discover it on a later scan.
TEST(SecurityKeyDevices, AKeyPluggedInWhileWaitingIsFound)
{
    SoftKeys keys({ { "a", "touch=manual" } });
    keys.ok("unplug a");
    // Still lists a although it is unplugged, because the variable is built from the names given
    // to SoftKeys and not from what is plugged in.
    plugIn(keys);
    KeySession session(30s);
    auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
    // Longer than one rescan interval, so the session has already looked without finding a.
    // Plugging it in sooner could let the first scan find it, and rescanning would go untested.
    std::this_thread::sleep_for(KeySession::rescanInterval + 200ms);
    keys.ok("plug a");
    ASSERT_TRUE(keys.waitFor("a", "touch-wanted"));
    keys.ok("touch a");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<TouchedKey>(waiting.get()));
}

// The key never reports a touch and the session has 30 s, so a quick end can come only from
// cancel(), which is called here while the other thread is inside waitForTouch.
TEST(SecurityKeyDevices, CancelEndsTheWaitAtOnceAndReachesTheKey)
{
    SoftKeys keys({ { "a", "touch=never" } });
    plugIn(keys);
    KeySession session(30s);
    auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
    ASSERT_TRUE(keys.waitFor("a", "touch-wanted"));
    // Taken before cancel(), so time spent inside that call counts towards the 1 s limit as well.
    // The 5 s wait below merely keeps a hang from blocking the test.
    auto cancelled = std::chrono::steady_clock::now();
    session.cancel();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    auto result = waiting.get();
    ASSERT_TRUE(std::holds_alternative<KeyFailure>(result));
    EXPECT_EQ(std::get<KeyFailure>(result).code, FIDO_ERR_KEEPALIVE_CANCEL);
    EXPECT_TRUE(keys.waitFor("a", "cancel"));
}

// Registers in one session and signs in another, then checks the signature with the public key
// from the registration. What links the two halves is the credential stored on the key and the
// values copied out of the first scope.
TEST(SecurityKeyDevices, CredentialAndAssertionWithThePinVerify)
{
    SoftKeys keys({ { "a", "pin=1234" } });
    plugIn(keys);
    SecretBytes pin(std::string_view("1234"));
    Bytes credentialId;
    Bytes publicKey;
    {
        // The inner scope closes this session before the second one opens the same key.
        KeySession session(30s);
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(session.waitForTouch()));
        auto made = session.makeCredential(createPlan(), true, KeyVerification::Pin, &pin);
        ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made)) << std::get<KeyFailure>(made).code;
        const auto& registration = std::get<RegistrationResult>(made);
        EXPECT_EQ(registration.attachment, "cross-platform");
        EXPECT_EQ(registration.transports, std::vector<std::string> { "usb" });
        EXPECT_TRUE(registration.discoverable);
        // "none" attestation: the AAGUID is zeroed.
        EXPECT_EQ(Bytes(registration.authenticatorData.begin() + 37, registration.authenticatorData.begin() + 53), Bytes(16, 0));
        // Copied out because registration refers into made, which ends with this scope.
        credentialId = registration.credentialId;
        publicKey = registration.publicKeySpki;
    }
    KeySession session(30s);
    ASSERT_TRUE(std::holds_alternative<TouchedKey>(session.waitForTouch()));
    // The unknown id comes first, so the key has to pass over it and answer for the second entry.
    GetPlan plan = getPlan(std::vector<Bytes> { Bytes(32, 9), credentialId });
    auto asserted = session.getAssertion(plan, KeyVerification::Pin, &pin);
    ASSERT_TRUE(std::holds_alternative<AssertionResult>(asserted)) << std::get<KeyFailure>(asserted).code;
    const auto& assertion = std::get<AssertionResult>(asserted);
    EXPECT_EQ(assertion.credentialId, credentialId);
    // The user id set in createPlan, which the key stored with the discoverable credential and now
    // returns.
    EXPECT_EQ(assertion.userHandle, Bytes(16, 7));
    // WebAuthn signs the authenticator data followed by the SHA-256 of the client data JSON, so
    // the order of this concatenation matters. The hash must be taken from the very JSON that was
    // in the plan.
    Bytes signedData = assertion.authenticatorData;
    append(signedData, sha256(bytesOf(plan.clientDataJson)));
    EXPECT_TRUE(verifyEs256(publicKey, signedData, assertion.signature));
    // One flipped bit must break the signature; without this check a verifier that accepts
    // everything would pass the test.
    signedData[0] ^= 1;
    EXPECT_FALSE(verifyEs256(publicKey, signedData, assertion.signature));
}

// Each row opens a fresh session on the same software key, so the key's state carries over from
// row to row, including the credential made first and the count of PIN attempts.
TEST(SecurityKeyDevices, KeyRefusalsComeBackAsTheirCodes)
{
    SoftKeys keys({ { "a", "pin=1234" } });
    plugIn(keys);
    SecretBytes pin(std::string_view("1234"));
    SecretBytes wrong(std::string_view("9999"));
    Bytes credentialId;
    {
        KeySession session(30s);
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(session.waitForTouch()));
        auto made = session.makeCredential(createPlan(), false, KeyVerification::Pin, &pin);
        ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made));
        credentialId = std::get<RegistrationResult>(made).credentialId;
    }
    // run gives back no value when the ceremony succeeds, which fails the row, since each one
    // expects a refusal.
    struct Row {
        const char* name;
        std::function<std::optional<KeyFailure>(KeySession&)> run;
        int code;
        std::optional<int> retriesLeft;
    };
    // Generic because makeCredential and getAssertion return variants with different success
    // types. The failure is copied into the optional, as the pointer refers to the parameter,
    // which ends with the call.
    auto failureOf = [](auto outcome) -> std::optional<KeyFailure> {
        if (auto* failure = std::get_if<KeyFailure>(&outcome))
            return *failure;
        return std::nullopt;
    };
    // The lambdas capture by reference and use credentialId and both PINs while the loop runs. The
    // wrong PIN is tried once, taking the retries from 8 to 7; the other two rows send the right
    // PIN and expect no retry count with their failure.
    const Row rows[] = {
        { "wrong PIN", [&](KeySession& s) { return failureOf(s.getAssertion(getPlan(std::vector<Bytes> { credentialId }), KeyVerification::Pin, &wrong)); },
            FIDO_ERR_PIN_INVALID, 7 },
        { "excluded credential", [&](KeySession& s) {
             CreatePlan plan = createPlan();
             // Names the credential this key already holds for the same relying party, which
             // obliges the key to refuse a second one.
             plan.excludedIds = { credentialId };
             return failureOf(s.makeCredential(plan, false, KeyVerification::Pin, &pin)); },
            FIDO_ERR_CREDENTIAL_EXCLUDED, std::nullopt },
        { "no credential", [&](KeySession& s) { return failureOf(s.getAssertion(getPlan(std::vector<Bytes> { Bytes(32, 1) }), KeyVerification::Pin, &pin)); },
            FIDO_ERR_NO_CREDENTIALS, std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeySession session(30s);
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(session.waitForTouch()));
        auto failure = row.run(session);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, row.code) << fido_strerr(failure->code);
        EXPECT_EQ(failure->retriesLeft, row.retriesLeft);
    }
}

// The key has both a PIN and its own verification. Each row sets how that verification ends, and
// the code must come back unchanged from makeCredential.
TEST(SecurityKeyDevices, BuiltInVerificationIsUsedAndItsFailuresComeBack)
{
    struct Row {
        const char* uv;
        int code;
    };
    const Row rows[] = { { "ok", FIDO_OK }, { "fail", FIDO_ERR_UV_INVALID }, { "block", FIDO_ERR_UV_BLOCKED } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uv);
        // A new set of keys for each row, so the blocked or failed state of one does not leak into
        // the next. It also gets a new directory, which is why plugIn has to run again.
        SoftKeys keys({ { "a", std::string("pin=1234,uv=") + row.uv } });
        plugIn(keys);
        KeySession session(30s);
        auto touched = session.waitForTouch();
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(touched));
        EXPECT_TRUE(std::get<TouchedKey>(touched).abilities.builtInVerification);
        // The fingerprint is preferred to the PIN, as browsers do.
        auto verification = keyVerification(std::get<TouchedKey>(touched).abilities);
        ASSERT_EQ(verification, KeyVerification::BuiltIn);
        // No PIN is passed: with BuiltIn the key verifies the user itself.
        auto made = session.makeCredential(createPlan(), false, verification, nullptr);
        if (row.code == FIDO_OK) {
            ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made)) << std::get<KeyFailure>(made).code;
        } else {
            ASSERT_TRUE(std::holds_alternative<KeyFailure>(made));
            EXPECT_EQ(std::get<KeyFailure>(made).code, row.code) << fido_strerr(std::get<KeyFailure>(made).code);
        }
    }
}

// The silent key accepts the connection but never answers, so opening it cannot finish. Key a must
// be asked for a touch regardless.
TEST(SecurityKeyDevices, ASilentKeyIsGivenUpAndTheKeysAfterItAreStillAsked)
{
    // Both kinds of key are declared before the session and therefore outlive it and its waiting
    // thread.
    testing::SilentKey silent;
    SoftKeys keys({ { "a", "touch=manual" } });
    // Listed first, so a wait for it would hold up every key after it.
    setenv("TAVRO_TEST_FIDO_DEVICES", (silent.socket().string() + ":" + keys.devicesVariable()).c_str(), 1);
    KeySession session(30s);
    auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
    ASSERT_TRUE(keys.waitFor("a", "touch-wanted"));
    // Given up for the ceremony: not opened again at the next scans, and let go.
    ASSERT_TRUE(eventually([&] { return silent.open() == 0; }));
    // Showing that nothing happens takes time: in three intervals a session that had not
    // remembered the key would have connected again and raised the count above 1.
    std::this_thread::sleep_for(3 * KeySession::rescanInterval);
    EXPECT_EQ(silent.connections(), 1);
    keys.ok("touch a");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_TRUE(std::holds_alternative<TouchedKey>(result)) << std::get<KeyFailure>(result).code;
}

// The silent key is the only one listed by the test, so the wait can end in two ways, by cancel()
// or by the deadline. In both the thread must return and the connection must be closed soon after.
TEST(SecurityKeyDevices, NoWorkerOutlivesItsCeremonyBesideASilentKey)
{
    struct Row {
        const char* name;
        std::chrono::milliseconds deadline;
        bool cancel;
        int code;
    };
    // The cancelled row has 30 s to go, so its end cannot be mistaken for the deadline. The other
    // row is never cancelled and runs out after 1.5 s.
    const Row rows[] = {
        { "cancelled while the silent key is opened", 30s, true, FIDO_ERR_KEEPALIVE_CANCEL },
        { "the deadline passes", 1500ms, false, FIDO_ERR_USER_ACTION_TIMEOUT },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::SilentKey silent;
        setenv("TAVRO_TEST_FIDO_DEVICES", silent.socket().c_str(), 1);
        KeySession session(row.deadline);
        auto started = std::chrono::steady_clock::now();
        auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
        // Once the connection is counted, the host is in the middle of opening a key that will not
        // answer, which is the moment the cancel has to interrupt.
        ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));
        // The moment the wait should end, with 1 s of grace added below. For the deadline row that
        // is 1500 + 1000 = 2500 ms after started; for the cancelled row it is 1 s after the
        // cancel.
        auto end = started + row.deadline;
        if (row.cancel) {
            end = std::chrono::steady_clock::now();
            session.cancel();
        }
        ASSERT_EQ(waiting.wait_until(end + 1s), std::future_status::ready);
        auto result = waiting.get();
        ASSERT_TRUE(std::holds_alternative<KeyFailure>(result));
        EXPECT_EQ(std::get<KeyFailure>(result).code, row.code) << fido_strerr(std::get<KeyFailure>(result).code);
        // The wait may return while a worker still holds the key; the closed connection shows that
        // the worker has let go too.
        EXPECT_TRUE(eventually([&] { return silent.open() == 0; }, 1s));
    }
}

// Follows one key from having no PIN, through setting one, to registering and signing with it.
// Before the PIN is set or when none is given, the key's log must show that nothing was made or
// signed.
TEST(SecurityKeyDevices, AKeyWithoutAPinIsNeverUsedOnATouchAlone)
{
    SoftKeys keys({ { "a", "" } });
    plugIn(keys);
    CreatePlan create = createPlan();
    // Whatever the relying party asked.
    create.selection.userVerification = "discouraged";
    {
        KeySession session(30s);
        auto touched = session.waitForTouch();
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(touched));
        const auto& abilities = std::get<TouchedKey>(touched).abilities;
        EXPECT_FALSE(abilities.pinSet);
        EXPECT_EQ(keyVerification(abilities), KeyVerification::SetPinFirst);
        // Asked to use the PIN it lacks, it makes nothing.
        auto refused = session.makeCredential(create, true, KeyVerification::Pin, nullptr);
        ASSERT_TRUE(std::holds_alternative<KeyFailure>(refused));
        EXPECT_EQ(std::get<KeyFailure>(refused).code, FIDO_ERR_PIN_REQUIRED);
        // The error alone would not prove that nothing was made, so the key's own log is counted.
        EXPECT_EQ(keys.count("a", "credential-created"), 0);
        // No value means success here; setPin returns a failure otherwise.
        ASSERT_EQ(session.setPin(SecretBytes(std::string_view("5678"))), std::nullopt);
    }
    SecretBytes pin(std::string_view("5678"));
    KeySession making(30s);
    ASSERT_TRUE(std::holds_alternative<TouchedKey>(making.waitForTouch()));
    auto made = making.makeCredential(create, true, KeyVerification::Pin, &pin);
    ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made)) << std::get<KeyFailure>(made).code;
    // The verified flag is set even though the plan said "discouraged".
    EXPECT_TRUE(userVerified(std::get<RegistrationResult>(made).authenticatorData));

    // Works without an allow list because the credential was made discoverable, by the true passed
    // to makeCredential above.
    GetPlan get = getPlan(std::nullopt);
    KeySession signing(30s);
    ASSERT_TRUE(std::holds_alternative<TouchedKey>(signing.waitForTouch()));
    // Without a PIN the assertion must fail before the key signs. The same session then signs with
    // the PIN, so the refusal must leave it usable.
    auto unverified = signing.getAssertion(get, KeyVerification::Pin, nullptr);
    ASSERT_TRUE(std::holds_alternative<KeyFailure>(unverified));
    EXPECT_EQ(keys.count("a", "assertion"), 0);
    auto asserted = signing.getAssertion(get, KeyVerification::Pin, &pin);
    ASSERT_TRUE(std::holds_alternative<AssertionResult>(asserted)) << std::get<KeyFailure>(asserted).code;
    EXPECT_TRUE(userVerified(std::get<AssertionResult>(asserted).authenticatorData));
}

// Runs planGet and the key together: the plan is made from the site's allow list and this device's
// own passkeys, and the key may answer only within it. The key's credential is discoverable, so it
// would turn up wrongly if a list that holds nothing for the key were sent as no list at all.
TEST(SecurityKeyDevices, TheKeyAnswersOnlyForACredentialTheRelyingPartyAllowed)
{
    SoftKeys keys({ { "a", "pin=1234" } });
    plugIn(keys);
    SecretBytes pin(std::string_view("1234"));
    Bytes onKey;
    {
        KeySession session(30s);
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(session.waitForTouch()));
        // Discoverable: an assertion without an allow list finds it.
        auto made = session.makeCredential(createPlan(), true, KeyVerification::Pin, &pin);
        ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made)) << std::get<KeyFailure>(made).code;
        onKey = std::get<RegistrationResult>(made).credentialId;
    }
    // This device's own passkey, as the store would hold it.
    CredentialRecord here;
    here.id = Bytes(32, 5);
    here.rpId = "localhost";
    // An id held neither by this device nor by the key.
    const Bytes elsewhere(32, 6);
    struct Row {
        const char* name;
        std::vector<CredentialDescriptor> allowed;
        // The credential that comes back, or none (the key holds none allowed).
        std::optional<Bytes> answered;
    };
    // The first three rows name nothing the key holds and must end in "no credentials", with or
    // without a transport hint. In the mixed row the key's id must survive beside this device's.
    // Only the last row names nothing, which leaves the key free to offer its discoverable
    // credential.
    const Row rows[] = {
        { "only this device's, named usb", { { "public-key", here.id, { "usb" } } }, std::nullopt },
        { "only this device's", { { "public-key", here.id } }, std::nullopt },
        { "one nobody holds", { { "public-key", elsewhere, { "usb" } } }, std::nullopt },
        { "the key's", { { "public-key", onKey, { "usb" } } }, onKey },
        { "this device's and the key's", { { "public-key", here.id, { "internal" } }, { "public-key", onKey } }, onKey },
        { "none named", {}, onKey },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestOptions options;
        options.challenge = Bytes(16, 3);
        options.rpId = "localhost";
        options.allowCredentials = row.allowed;
        // The second argument gives the caller's origin and host, which fit the relying party id;
        // the third is the list of passkeys on this device.
        auto planned = planGet(options, { "app://localhost", "localhost" }, { here });
        ASSERT_TRUE(std::holds_alternative<GetPlan>(planned));
        KeySession session(30s);
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(session.waitForTouch()));
        auto asserted = session.getAssertion(std::get<GetPlan>(planned), KeyVerification::Pin, &pin);
        if (row.answered) {
            ASSERT_TRUE(std::holds_alternative<AssertionResult>(asserted)) << std::get<KeyFailure>(asserted).code;
            EXPECT_EQ(std::get<AssertionResult>(asserted).credentialId, *row.answered);
        } else {
            ASSERT_TRUE(std::holds_alternative<KeyFailure>(asserted));
            EXPECT_EQ(std::get<KeyFailure>(asserted).code, FIDO_ERR_NO_CREDENTIALS) << fido_strerr(std::get<KeyFailure>(asserted).code);
        }
    }
}

}
}
