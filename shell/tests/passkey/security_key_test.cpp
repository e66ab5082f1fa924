// The libfido2 layer against the tests' software keys on UNIX sockets:
// finding the keys, the touch that picks one of several, cancelling, and
// whole ceremonies with a PIN.

#include "passkey/core/ec_key.hpp"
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

// The variable is a list of paths joined by colons, so extra must bring its own leading colon, as
// ":/nonexistent/key.sock" does. The last argument of setenv makes it replace the value an earlier
// test left behind. The value stays set after a test ends, so a test calls this before it looks
// for keys.
void plugIn(const SoftKeys& keys, const std::string& extra = {})
{
    std::string value = keys.devicesVariable() + extra;
    setenv("TAVRO_TEST_FIDO_DEVICES", value.c_str(), 1);
}

CreatePlan createPlan()
{
    CreatePlan plan;
    plan.rpId = "localhost";
    plan.rpName = "Tavro Finance";
    // The test of a whole ceremony expects these sixteen bytes back as the assertion's userHandle,
    // so both places change together.
    plan.userId = Bytes(16, 7);
    plan.userName = "finance";
    plan.userDisplayName = "Finance desk";
    plan.clientDataJson = R"({"type":"webauthn.create","challenge":"AAAA","origin":"app://localhost","crossOrigin":false})";
    plan.selection.userVerification = "required";
    return plan;
}

GetPlan getPlan(std::vector<Bytes> allowed)
{
    GetPlan plan;
    plan.rpId = "localhost";
    plan.clientDataJson = R"({"type":"webauthn.get","challenge":"AQID","origin":"app://localhost","crossOrigin":false})";
    plan.keyAllowList = std::move(allowed);
    plan.userVerification = "required";
    return plan;
}

// The whole location is compared, path and flag, so a key listed under this path with the flag
// false counts as absent.
bool hasLocation(const std::vector<KeyLocation>& found, const std::filesystem::path& path)
{
    return std::find(found.begin(), found.end(), KeyLocation { path.string(), true }) != found.end();
}

TEST(SecurityKeyDevices, TestSocketsAreListedBesideTheSystemsKeysAndOpen)
{
    SoftKeys keys({ { "a", "" }, { "b", "" } });
    // The variable now names two live sockets and one that does not exist. Only the live ones may
    // be listed.
    plugIn(keys, ":/nonexistent/key.sock");
    auto found = findKeys();
    EXPECT_TRUE(hasLocation(found, keys.socket("a")));
    EXPECT_TRUE(hasLocation(found, keys.socket("b")));
    EXPECT_FALSE(hasLocation(found, "/nonexistent/key.sock"));

    auto opened = openKey({ keys.socket("a").string(), true });
    ASSERT_EQ(opened.error, FIDO_OK) << fido_strerr(opened.error);
    EXPECT_TRUE(fido_dev_is_fido2(opened.device.get()));

    // A key pulled out is no longer listed.
    keys.ok("unplug b");
    // The variable still names b's socket, so only the unplugging can explain the missing entry.
    EXPECT_FALSE(hasLocation(findKeys(), keys.socket("b")));
}

TEST(SecurityKeyDevices, TheTouchedKeyIsKeptAndTheOthersAreCancelled)
{
    // With manual touch neither key ends the wait by itself. Only b has a PIN, which is how the
    // result shows which key was picked.
    SoftKeys keys({ { "a", "touch=manual" }, { "b", "touch=manual,pin=1234" } });
    plugIn(keys);
    KeySession session(30s);
    // waitForTouch blocks, so it runs on its own thread. Without the explicit async policy the
    // call could be deferred, and wait_for would then never report ready. The future is declared
    // after the session it uses, so its destructor joins the thread before the session is
    // destroyed.
    auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
    ASSERT_TRUE(keys.waitFor("a", "touch-wanted"));
    ASSERT_TRUE(keys.waitFor("b", "touch-wanted"));
    // The touch is sent once both keys have been asked for one. Sent earlier, it could end the
    // wait before a had any request to cancel.
    keys.ok("touch b");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto result = waiting.get();
    // The streamed part is evaluated only when the assertion fails, so std::get<KeyFailure> does
    // not throw on success.
    ASSERT_TRUE(std::holds_alternative<TouchedKey>(result)) << std::get<KeyFailure>(result).code;
    // b has the PIN, so b it is.
    EXPECT_TRUE(std::get<TouchedKey>(result).abilities.pinSet);
    // No wrong PIN has been tried on this key, so the count is still full. One wrong PIN brings it
    // to 7, as a later test checks.
    EXPECT_EQ(std::get<TouchedKey>(result).retriesLeft, 8);
    EXPECT_TRUE(keys.waitFor("a", "cancel"));
}

TEST(SecurityKeyDevices, AKeyPluggedInWhileWaitingIsFound)
{
    SoftKeys keys({ { "a", "touch=manual" } });
    // The key is gone before the session starts. devicesVariable lists a key by name whether it is
    // plugged in or not, so its path is already in the variable.
    keys.ok("unplug a");
    plugIn(keys);
    KeySession session(30s);
    auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
    // The pause is longer than one rescan interval, so the key appears well after the wait began
    // and has to be found by a later scan.
    std::this_thread::sleep_for(KeySession::rescanInterval + 200ms);
    keys.ok("plug a");
    ASSERT_TRUE(keys.waitFor("a", "touch-wanted"));
    keys.ok("touch a");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<TouchedKey>(waiting.get()));
}

TEST(SecurityKeyDevices, CancelEndsTheWaitAtOnceAndReachesTheKey)
{
    // This key never gets its touch, so a quick end to the wait must come from cancel and not from
    // the key.
    SoftKeys keys({ { "a", "touch=never" } });
    plugIn(keys);
    KeySession session(30s);
    auto waiting = std::async(std::launch::async, [&] { return session.waitForTouch(); });
    ASSERT_TRUE(keys.waitFor("a", "touch-wanted"));
    // The clock is read before cancel and again once the future is ready, so the one second covers
    // both the call and the return of the waiting thread.
    auto cancelled = std::chrono::steady_clock::now();
    session.cancel();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    auto result = waiting.get();
    ASSERT_TRUE(std::holds_alternative<KeyFailure>(result));
    EXPECT_EQ(std::get<KeyFailure>(result).code, FIDO_ERR_KEEPALIVE_CANCEL);
    EXPECT_TRUE(keys.waitFor("a", "cancel"));
}

TEST(SecurityKeyDevices, CredentialAndAssertionWithThePinVerify)
{
    SoftKeys keys({ { "a", "pin=1234" } });
    plugIn(keys);
    SecretBytes pin(std::string_view("1234"));
    Bytes credentialId;
    Bytes publicKey;
    {
        // The block ends the first session before the second one opens the same key. The id and
        // the public key are declared outside because the second half needs them.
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
        credentialId = registration.credentialId;
        publicKey = registration.publicKeySpki;
    }
    KeySession session(30s);
    ASSERT_TRUE(std::holds_alternative<TouchedKey>(session.waitForTouch()));
    // The first id is unknown to the key and the second is the one just made. The key has to pass
    // over the first, and the result must name the second.
    GetPlan plan = getPlan({ Bytes(32, 9), credentialId });
    auto asserted = session.getAssertion(plan, KeyVerification::Pin, &pin);
    ASSERT_TRUE(std::holds_alternative<AssertionResult>(asserted)) << std::get<KeyFailure>(asserted).code;
    const auto& assertion = std::get<AssertionResult>(asserted);
    EXPECT_EQ(assertion.credentialId, credentialId);
    EXPECT_EQ(assertion.userHandle, Bytes(16, 7));
    // A WebAuthn signature covers the authenticator data followed by the SHA-256 of the client
    // data. The hash is taken from the same plan that was sent, since a single different byte in
    // that text would make the check fail.
    Bytes signedData = assertion.authenticatorData;
    append(signedData, sha256(bytesOf(plan.clientDataJson)));
    EXPECT_TRUE(verifyEs256(publicKey, signedData, assertion.signature));
    // One flipped bit must make the same signature fail, which shows that the check above does not
    // accept just anything.
    signedData[0] ^= 1;
    EXPECT_FALSE(verifyEs256(publicKey, signedData, assertion.signature));
}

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
    // run returns the failure, or nothing if the ceremony succeeded. retriesLeft is empty for
    // refusals that have nothing to do with the PIN.
    struct Row {
        const char* name;
        std::function<std::optional<KeyFailure>(KeySession&)> run;
        int code;
        std::optional<int> retriesLeft;
    };
    // The parameter is auto because makeCredential and getAssertion return different variants that
    // share KeyFailure.
    auto failureOf = [](auto outcome) -> std::optional<KeyFailure> {
        if (auto* failure = std::get_if<KeyFailure>(&outcome))
            return *failure;
        return std::nullopt;
    };
    // The rows run in order against one key that keeps its state. The wrong PIN comes first and
    // takes the count from 8 to 7, so another wrong PIN placed just before it would break the
    // expected number.
    const Row rows[] = {
        { "wrong PIN", [&](KeySession& s) { return failureOf(s.getAssertion(getPlan({ credentialId }), KeyVerification::Pin, &wrong)); },
            FIDO_ERR_PIN_INVALID, 7 },
        { "excluded credential", [&](KeySession& s) {
             CreatePlan plan = createPlan();
             // The key already holds this credential from the setup above, which is what makes it
             // refuse to create another.
             plan.excludedIds = { credentialId };
             return failureOf(s.makeCredential(plan, false, KeyVerification::Pin, &pin)); },
            FIDO_ERR_CREDENTIAL_EXCLUDED, std::nullopt },
        { "no credential", [&](KeySession& s) { return failureOf(s.getAssertion(getPlan({ Bytes(32, 1) }), KeyVerification::Pin, &pin)); },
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

TEST(SecurityKeyDevices, BuiltInVerificationIsUsedAndItsFailuresComeBack)
{
    struct Row {
        const char* uv;
        int code;
    };
    const Row rows[] = { { "ok", FIDO_OK }, { "fail", FIDO_ERR_UV_INVALID }, { "block", FIDO_ERR_UV_BLOCKED } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uv);
        // The uv field is given when the keys start, so each row needs keys of its own. They live
        // in a new directory, so the variable has to be set again too.
        SoftKeys keys({ { "a", std::string("pin=1234,uv=") + row.uv } });
        plugIn(keys);
        KeySession session(30s);
        auto touched = session.waitForTouch();
        ASSERT_TRUE(std::holds_alternative<TouchedKey>(touched));
        EXPECT_TRUE(std::get<TouchedKey>(touched).abilities.builtInVerification);
        // The fingerprint is preferred to the PIN, as browsers do.
        auto verification = keyVerification("required", std::get<TouchedKey>(touched).abilities, true);
        // This must stop the test on a mismatch, because the next call passes no PIN.
        ASSERT_EQ(verification, KeyVerification::BuiltIn);
        // The key has a PIN set, but none is supplied, so success can come only from the built-in
        // verification.
        auto made = session.makeCredential(createPlan(), false, verification, nullptr);
        if (row.code == FIDO_OK) {
            ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made)) << std::get<KeyFailure>(made).code;
        } else {
            ASSERT_TRUE(std::holds_alternative<KeyFailure>(made));
            EXPECT_EQ(std::get<KeyFailure>(made).code, row.code) << fido_strerr(std::get<KeyFailure>(made).code);
        }
    }
}

}
}
