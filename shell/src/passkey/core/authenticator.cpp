/*
 * Creates passkeys and signs with them, in both cases through a change function passed to
 * KeyStore::update, which supplies the credentials and the device keys. That function captures a
 * result and an optional refusal by reference and fills one of them. After the update, a store
 * failure is reported first, then a refusal, and otherwise the result is returned. Errors travel
 * as ClientError values with a DOM exception name and a message.
 */
#include "authenticator.hpp"

#include "authenticator_data.hpp"
#include "ec_key.hpp"
#include "timing/marks.hpp"

#include <algorithm>
#include <ctime>
#include <sodium.h>

namespace tavro::passkey {

namespace {

constexpr std::size_t credentialIdSize = 32;

}

ClientError noFittingPasskey(bool erased)
{
    if (erased)
        return { "NotAllowedError", erasedMessage() };
    return { "NotAllowedError", "This device has no passkey for this request." };
}

ClientError storeFailureError(const StoreFailure& failure)
{
    return { "NotAllowedError", failure.message };
}

std::variant<RegistrationResult, ClientError> makeCredential(KeyStore& store, const CreatePlan& plan, const SecretBytes& pin, PinUse use,
    const KeyStore::CommitGate& mayCommit)
{
    RegistrationResult result;
    std::optional<ClientError> refused;
    auto outcome = store.update(pin, use, KeyStore::KeyChange([&](std::vector<Credential>& credentials, DeviceKeys& keys) {
        // The store may run the change again with its keys in the file.
        refused.reset();
        // Another shell process may have added an excluded passkey since the plan was made.
        for (const auto& credential : credentials) {
            // Both the relying party and the id must match; an excluded id held for another
            // relying party does not block the creation.
            if (credential.record.rpId == plan.rpId
                && std::find(plan.excludedIds.begin(), plan.excludedIds.end(), credential.record.id) != plan.excludedIds.end()) {
                refused = ClientError { "InvalidStateError", "This device already holds a passkey that the relying party excludes." };
                return;
            }
        }
        auto made = keys.generate();
        auto key = made ? EcKey::fromPublicPoint(made->publicPoint) : std::nullopt;
        // Covers a failed generation as well as a public point that EcKey does not accept. The
        // list is still untouched here, so an existing passkey for the account stays in it.
        if (!key) {
            refused = ClientError { "NotAllowedError", "The key of the new passkey could not be made." };
            return;
        }
        CredentialRecord record;
        record.id.resize(credentialIdSize);
        randombytes_buf(record.id.data(), record.id.size());
        record.rpId = plan.rpId;
        record.userHandle = plan.userId;
        record.userName = plan.userName;
        record.userDisplayName = plan.userDisplayName;
        // The first assertion raises this before signing, so it reports 1.
        record.signCount = 0;
        record.createdUnix = static_cast<std::int64_t>(std::time(nullptr));
        record.chipPublic = std::move(made->chipPublic);
        record.chipPrivate = std::move(made->chipPrivate);

        // A discoverable passkey for the same account replaces the old one.
        std::erase_if(credentials, [&](const Credential& credential) {
            // The account is recognised by relying party and user handle, not by name: a changed
            // user name still replaces the old entry, while a second user handle gets its own.
            return credential.record.rpId == record.rpId && credential.record.userHandle == record.userHandle;
        });

        AuthenticatorData data;
        data.rpIdHash = sha256(bytesOf(plan.rpId));
        data.flags = UserPresent | UserVerified;
        data.signCount = record.signCount;
        data.attested = AttestedCredential { Bytes(16, 0), record.id, key->coseKey() };
        // The result copies what it needs from the record here, because the record is moved into
        // the list at the end.
        result.credentialId = record.id;
        result.authenticatorData = encodeAuthenticatorData(data);
        // Wraps the very bytes returned as authenticatorData, so the two cannot disagree.
        result.attestationObject = noneAttestationObject(result.authenticatorData);
        result.publicKeySpki = key->subjectPublicKeyInfo();
        result.publicKeyAlgorithm = coseAlgorithmEs256;
        result.clientDataJson = plan.clientDataJson;
        credentials.push_back(Credential { std::move(record), std::move(made->privateKey) });
    }), mayCommit);
    // The result may already be filled when the store reports a failure, so this check has to come
    // before the result is returned.
    if (auto* failure = std::get_if<StoreFailure>(&outcome))
        return storeFailureError(*failure);
    if (refused)
        return *refused;
    return result;
}

std::variant<AssertionResult, ClientError> getAssertion(KeyStore& store, const GetPlan& plan, const Bytes& credentialId, const SecretBytes& pin,
    const KeyStore::CommitGate& mayCommit)
{
    // The chosen id must be one the plan offered; otherwise the call ends before the store is
    // asked to do anything with the PIN.
    bool candidate = std::any_of(plan.candidates.begin(), plan.candidates.end(), [&](const CredentialRecord& record) { return record.id == credentialId; });
    if (!candidate)
        return noFittingPasskey(false);
    AssertionResult result;
    std::optional<ClientError> refused;
    auto outcome = store.update(pin, PinUse::VerifyExisting, KeyStore::KeyChange([&](std::vector<Credential>& credentials, DeviceKeys& keys) {
        // Looked up again in the store's own list, since the plan's candidates are separate
        // records and the passkey may no longer be there.
        auto found = std::find_if(credentials.begin(), credentials.end(), [&](const Credential& credential) {
            return credential.record.id == credentialId && credential.record.rpId == plan.rpId;
        });
        if (found == credentials.end()) {
            refused = noFittingPasskey(false);
            return;
        }
        // The counter stops at its largest value rather than wrapping to zero.
        std::uint32_t count = found->record.signCount < 0xffffffffu ? found->record.signCount + 1 : found->record.signCount;
        AuthenticatorData data;
        data.rpIdHash = sha256(bytesOf(plan.rpId));
        data.flags = UserPresent | UserVerified;
        data.signCount = count;
        result.credentialId = found->record.id;
        result.authenticatorData = encodeAuthenticatorData(data);
        // The signature covers the authenticator data followed by the SHA-256 of the client data,
        // in that order. In the WebAuthn layout without attested data that is 37 + 32 = 69 bytes.
        Bytes signed_ = result.authenticatorData;
        append(signed_, sha256(bytesOf(plan.clientDataJson)));
        timingMark("sign-start");
        auto signature = keys.sign(*found, signed_);
        timingMark("sign-done");
        if (!signature) {
            refused = ClientError { "NotAllowedError", "The key of this passkey is unreadable." };
            return;
        }
        result.signature = std::move(*signature);
        // The record takes the new count only after signing worked, and it is the same number that
        // was signed: a stored 7 is signed as 8 and becomes 8.
        found->record.signCount = count;
        result.userHandle = found->record.userHandle;
        // Must be the same text that was hashed above, or the relying party's signature check
        // fails.
        result.clientDataJson = plan.clientDataJson;
    }), mayCommit);
    if (auto* failure = std::get_if<StoreFailure>(&outcome))
        return storeFailureError(*failure);
    if (refused)
        return *refused;
    return result;
}

}
