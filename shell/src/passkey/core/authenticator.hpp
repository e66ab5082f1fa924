#pragma once

#include "key_store.hpp"
#include "webauthn_client.hpp"

#include <variant>

namespace tavro::passkey {

struct RegistrationResult {
    Bytes credentialId;
    Bytes attestationObject;
    Bytes authenticatorData;
    Bytes publicKeySpki;
    std::int64_t publicKeyAlgorithm = 0;
    std::string clientDataJson;
    // Where the credential lives: this device ("platform") or a security key ("cross-platform").
    std::string attachment = "platform";
    std::vector<std::string> transports = { "internal" };
    bool discoverable = true;
};

struct AssertionResult {
    Bytes credentialId;
    Bytes authenticatorData;
    Bytes signature;
    Bytes userHandle;
    std::string clientDataJson;
    std::string attachment = "platform";
};

// The software platform authenticator. Both operations run only after the
// user typed the PIN in the dialog, which is the presence and verification
// that the flags report; the PIN is checked by opening the key store.
// mayCommit decides, under the store's lock, whether the change is written.
std::variant<RegistrationResult, ClientError> makeCredential(KeyStore& store, const CreatePlan& plan, const SecretBytes& pin, PinUse use,
    const KeyStore::CommitGate& mayCommit = {});
std::variant<AssertionResult, ClientError> getAssertion(KeyStore& store, const GetPlan& plan, const Bytes& credentialId, const SecretBytes& pin,
    const KeyStore::CommitGate& mayCommit = {});

// The error a get ends with when no passkey fits.
ClientError noFittingPasskey(bool erased);

// The failure of the key store as the page sees it: the user could not be
// verified, so the call is not allowed, with the store's own explanation.
ClientError storeFailureError(const StoreFailure& failure);

}
