/*
 * Runs the passkey operations against a real store file: createPlan and getPlan turn fixed options
 * into plans, makeCredential and getAssertion carry them out, and store.inspect shows what was
 * kept. A store begins with a registration that chooses the PIN; later ones verify it. The last
 * tests add a ticket that decides between ending a ceremony and committing its change, and use a
 * second thread and the store's lock file to force either order.
 */
#include "passkey/core/authenticator.hpp"
#include "passkey/core/authenticator_data.hpp"
#include "passkey/core/cbor.hpp"
#include "passkey/core/ceremony_ticket.hpp"
#include "passkey/core/ec_key.hpp"
#include "test_support.hpp"

#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace tavro::passkey {
namespace {

using testing::cheapCost;
using testing::TemporaryDirectory;

const CallerContext app { "app://localhost", "localhost" };
const SecretBytes pin(std::string_view("123456"));

// Everything except the user id and the exclude list is fixed, so two calls with the same id give
// the same client data, which the registration test relies on. The plan is made without any stored
// passkeys, so an excluded one has to be found later, in makeCredential. If planning is refused,
// std::get throws and the test fails.
CreatePlan createPlan(Bytes userId, std::vector<CredentialDescriptor> exclude = {})
{
    CreationOptions options;
    options.rpId = "localhost";
    options.rpName = "Tavro Finance";
    options.userId = std::move(userId);
    options.userName = "finance";
    options.userDisplayName = "Finance";
    options.challenge = Bytes(32, 0xaa);
    options.pubKeyCredParams = { { "public-key", -7 } };
    options.excludeCredentials = std::move(exclude);
    return std::get<CreatePlan>(planCreate(options, app, {}));
}

// Takes the candidates from the store as it is now, without a PIN. The plan is a snapshot: later
// changes to the store do not reach it.
GetPlan getPlan(KeyStore& store, Bytes challenge)
{
    RequestOptions options;
    options.challenge = std::move(challenge);
    options.rpId = "localhost";
    return std::get<GetPlan>(planGet(options, app, std::get<StoreView>(store.inspect()).credentials));
}

// Every test gets a new directory and an empty store. The directory is declared first because the
// store's path is built from it, and so it is also destroyed last.
class AuthenticatorTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    KeyStore store { directory.path() / "passkeys.store", cheapCost() };
};

TEST_F(AuthenticatorTest, RegistrationHasNoneAttestationAndTheNewPublicKey)
{
    auto made = makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew);
    ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made));
    const auto& result = std::get<RegistrationResult>(made);

    auto object = std::get<cbor::Value>(cbor::decode(result.attestationObject));
    EXPECT_EQ(object.find("fmt")->asText(), "none");
    EXPECT_TRUE(object.find("attStmt")->asMap().empty());
    EXPECT_EQ(object.find("authData")->asBytes(), result.authenticatorData);

    auto data = std::get<AuthenticatorData>(parseAuthenticatorData(result.authenticatorData));
    EXPECT_EQ(data.rpIdHash, sha256(bytesOf("localhost")));
    EXPECT_EQ(data.flags, UserPresent | UserVerified | AttestedCredentialData);
    // Registration starts the counter at 0, so the first assertion reports 1.
    EXPECT_EQ(data.signCount, 0u);
    ASSERT_TRUE(data.attested);
    EXPECT_EQ(data.attested->aaguid, Bytes(16, 0));
    EXPECT_EQ(data.attested->credentialId, result.credentialId);
    EXPECT_EQ(result.credentialId.size(), 32u);

    // The COSE key in the authenticator data and the SubjectPublicKeyInfo name the same point.
    auto cose = std::get<cbor::Value>(cbor::decode(data.attested->coseKey));
    // 0x04 marks an uncompressed point. With x (label -2) and y (label -3), 32 bytes each, it
    // makes 65 bytes, which are the tail of a P-256 SubjectPublicKeyInfo.
    Bytes point { 0x04 };
    append(point, cose.find(-2)->asBytes());
    append(point, cose.find(-3)->asBytes());
    EXPECT_EQ(Bytes(result.publicKeySpki.end() - 65, result.publicKeySpki.end()), point);
    EXPECT_EQ(result.publicKeyAlgorithm, -7);
    EXPECT_EQ(result.clientDataJson, createPlan(Bytes(16, 1)).clientDataJson);

    StoreView after = std::get<StoreView>(store.inspect());
    ASSERT_EQ(after.credentials.size(), 1u);
    EXPECT_EQ(after.credentials[0].userHandle, Bytes(16, 1));
    EXPECT_EQ(after.credentials[0].userName, "finance");
}

TEST_F(AuthenticatorTest, AssertionsVerifyAndCountUp)
{
    auto registration = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew));
    // The expected count also fills the challenge, so each round signs different client data.
    for (std::uint32_t expected = 1; expected <= 3; ++expected) {
        GetPlan plan = getPlan(store, Bytes(32, static_cast<std::uint8_t>(expected)));
        ASSERT_EQ(plan.candidates.size(), 1u);
        auto asserted = getAssertion(store, plan, registration.credentialId, pin);
        ASSERT_TRUE(std::holds_alternative<AssertionResult>(asserted));
        const auto& result = std::get<AssertionResult>(asserted);
        auto data = std::get<AuthenticatorData>(parseAuthenticatorData(result.authenticatorData));
        EXPECT_EQ(data.flags, UserPresent | UserVerified);
        EXPECT_EQ(data.signCount, expected);
        EXPECT_EQ(result.userHandle, Bytes(16, 1));
        EXPECT_EQ(result.credentialId, registration.credentialId);
        // The signature covers the authenticator data followed by the SHA-256 of the client data,
        // put together here as a relying party would.
        Bytes signedBytes = result.authenticatorData;
        append(signedBytes, sha256(bytesOf(plan.clientDataJson)));
        EXPECT_TRUE(verifyEs256(registration.publicKeySpki, signedBytes, result.signature));
        // The same authenticator data with the client data of another challenge must fail, which
        // shows that the signature is bound to the challenge.
        Bytes otherClientData = result.authenticatorData;
        append(otherClientData, sha256(bytesOf(getPlan(store, Bytes(32, 0xee)).clientDataJson)));
        EXPECT_FALSE(verifyEs256(registration.publicKeySpki, otherClientData, result.signature));
    }
}

TEST_F(AuthenticatorTest, APasskeyForTheSameAccountReplacesTheOldOne)
{
    auto first = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew));
    auto other = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 2)), pin, PinUse::VerifyExisting));
    auto second = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::VerifyExisting));
    std::vector<Bytes> ids;
    StoreView after = std::get<StoreView>(store.inspect());
    for (const auto& record : after.credentials)
        ids.push_back(record.id);
    // The old passkey of user 1 is gone, the one of user 2 is untouched, and the replacement
    // stands at the end, not in the old one's place.
    EXPECT_EQ(ids, (std::vector<Bytes> { other.credentialId, second.credentialId }));
    EXPECT_NE(first.credentialId, second.credentialId);
}

TEST_F(AuthenticatorTest, ExcludedPasskeyFoundInsideTheTransactionIsRefused)
{
    auto first = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew));
    // The plan was made before the passkey existed, as when another process added it meanwhile.
    CreatePlan stale = createPlan(Bytes(16, 2), { { "public-key", first.credentialId } });
    // The plan is for a different user, so replacing an account's own passkey plays no part and
    // the refusal can come just from the exclude list. The count below shows that nothing was
    // added.
    auto refused = makeCredential(store, stale, pin, PinUse::VerifyExisting);
    ASSERT_TRUE(std::holds_alternative<ClientError>(refused));
    EXPECT_EQ(std::get<ClientError>(refused).name, "InvalidStateError");
    EXPECT_EQ(std::get<StoreView>(store.inspect()).credentials.size(), 1u);
}

TEST_F(AuthenticatorTest, WrongPinAndErasureReachThePageAsNotAllowed)
{
    auto registration = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew));
    GetPlan plan = getPlan(store, Bytes(32, 1));
    SecretBytes wrong(std::string_view("654321"));
    // Seven wrong PINs are answered with the tries left: attempt 1 reports 7, attempt 3 reports 5
    // and attempt 7 reports 1. The eighth, after the loop, erases the passkeys.
    for (std::uint32_t attempt = 1; attempt < 8; ++attempt) {
        auto error = std::get<ClientError>(getAssertion(store, plan, registration.credentialId, wrong));
        EXPECT_EQ(error, (ClientError { "NotAllowedError", wrongPinMessage(8 - attempt) }));
    }
    auto erased = std::get<ClientError>(getAssertion(store, plan, registration.credentialId, wrong));
    EXPECT_EQ(erased, (ClientError { "NotAllowedError", erasedNowMessage() }));
    // A later request gets a different message from the one given at the moment of erasure. The
    // store can still be read, but offers no candidates.
    EXPECT_EQ(noFittingPasskey(true).message, erasedMessage());
    EXPECT_TRUE(getPlan(store, Bytes(32, 1)).candidates.empty());
}

TEST_F(AuthenticatorTest, APasskeyThatIsNoCandidateIsNotUsed)
{
    auto registration = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew));
    GetPlan plan = getPlan(store, Bytes(32, 1));
    // The PIN is right here, so the refusal is about the id, which is neither in the plan nor in
    // the store.
    auto unknown = getAssertion(store, plan, Bytes(32, 0x77), pin);
    EXPECT_EQ(std::get<ClientError>(unknown).name, "NotAllowedError");
    // Now the id is in the store and the PIN is right, but the plan no longer lists it. The plan
    // decides what may be used, not the store alone.
    plan.candidates.clear();
    auto excluded = getAssertion(store, plan, registration.credentialId, pin);
    EXPECT_EQ(std::get<ClientError>(excluded).name, "NotAllowedError");
}

// Re-enrolling replaces the passkey the server knows. While the change waits
// for the store's lock the ceremony ends (cancel, time-out, page left): the
// page is told so and the old passkey must stay. Once the change is being
// written, ending the ceremony is refused and the page gets the new passkey.
TEST(CeremonyEnd, ThePageAnswerAndTheStoreAgree)
{
    struct Row {
        const char* name;
        bool endedWhileHeld;
    };
    for (Row row : { Row { "ended while the change waits at the lock", true }, Row { "ended while the change is written", false } }) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory directory;
        auto path = directory.path() / "passkeys.store";
        KeyStore store(path, cheapCost());
        auto first = std::get<RegistrationResult>(makeCredential(store, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew));

        CeremonyTicket ticket;
        std::promise<bool> gateAnswered;
        // An optional, so that the lock can be released by reset at the exact point a row needs,
        // and not at the end of the scope.
        std::optional<std::variant<FileLock, std::string>> held;
        held.emplace(FileLock::acquire(path.string() + ".lock"));
        ASSERT_TRUE(std::holds_alternative<FileLock>(*held));
        std::optional<std::variant<RegistrationResult, ClientError>> made;
        // The worker opens its own store on the same path, so the two sides meet at the lock file
        // and not inside a shared object.
        std::thread worker([&] {
            KeyStore own(path, cheapCost());
            // The callback is the gate before the write: it asks the ticket, tells the main thread
            // the answer, and its result decides whether the change goes ahead.
            made = makeCredential(own, createPlan(Bytes(16, 1)), pin, PinUse::VerifyExisting, [&] {
                bool allowed = ticket.beginCommit();
                gateAnswered.set_value(allowed);
                return allowed;
            });
        });
        if (row.endedWhileHeld) {
            // The ticket is ended before the lock is released. The worker cannot pass the gate
            // while the lock is held, so its beginCommit comes second and fails, however far the
            // thread has got by then.
            EXPECT_TRUE(ticket.end());
            held.reset();
        } else {
            held.reset();
            // Waiting for the gate's answer makes sure that beginCommit has already succeeded when
            // end is called, so the refusal does not depend on timing.
            EXPECT_TRUE(gateAnswered.get_future().get());
            EXPECT_FALSE(ticket.end());
        }
        // The worker writes made without a lock, so it may be read only after the join.
        worker.join();

        auto storedIds = std::get<StoreView>(store.inspect()).credentials;
        // One passkey in both rows: the old one if the change was dropped, or the new one in its
        // place, since both are for the same account.
        ASSERT_EQ(storedIds.size(), 1u);
        if (row.endedWhileHeld) {
            ASSERT_TRUE(std::holds_alternative<ClientError>(*made));
            EXPECT_EQ(storedIds[0].id, first.credentialId);
            // The passkey the server knows still signs.
            auto asserted = getAssertion(store, getPlan(store, Bytes(32, 9)), first.credentialId, pin);
            EXPECT_TRUE(std::holds_alternative<AssertionResult>(asserted));
        } else {
            ASSERT_TRUE(std::holds_alternative<RegistrationResult>(*made));
            EXPECT_EQ(storedIds[0].id, std::get<RegistrationResult>(*made).credentialId);
        }
    }
}

// Whichever call comes first settles the ticket. Ending may be repeated and still succeeds, while
// a commit can begin once: a second beginCommit is refused even though the first one won.
TEST(CeremonyEnd, TheTicketHasOneWinner)
{
    CeremonyTicket ended;
    EXPECT_TRUE(ended.end());
    EXPECT_TRUE(ended.end());
    EXPECT_FALSE(ended.beginCommit());

    CeremonyTicket committed;
    EXPECT_TRUE(committed.beginCommit());
    EXPECT_FALSE(committed.end());
    EXPECT_FALSE(committed.beginCommit());
}

}
}
