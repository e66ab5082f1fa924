#pragma once

#include "store_format.hpp"
#include "webauthn_client.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tavro::passkey {

// Which authenticators a ceremony may use: this device's PIN-sealed store,
// a USB security key, or both, in which case the dialog lets the user choose
// (this device first).
enum class Authenticators {
    ThisDevice,
    Either,
    SecurityKey,
};

// Creation: "platform" keeps to this device, "cross-platform" to a key, and
// no preference offers both.
Authenticators creationAuthenticators(const CreationOptions& options);

// Sign-in: a key is offered when the allowed credentials name some that this
// device does not hold (with no transports named, or usb among them), or the
// usb transport; an empty list offers it beside this device's passkeys, or
// alone when there are none.
Authenticators signInAuthenticators(const RequestOptions& options, const std::vector<CredentialRecord>& candidates);

// What a key is asked for, decided once the key that was touched has said
// what it can do: browsers' rules for verification and resident keys.
struct KeyAbilities {
    bool pinSet = false;
    // The key can take a PIN (clientPin present, set or not).
    bool pinSupported = false;
    // Built-in verification (a fingerprint) that is set up.
    bool builtInVerification = false;
    bool residentKeys = false;
};

// How a key verifies the person. A touch alone is never enough: the books
// open only for someone who knows the key's PIN or whose finger it knows, so
// there is no "presence only", whatever the relying party asked.
enum class KeyVerification {
    Pin,
    BuiltIn,
    // The key could check a PIN but has none yet: one is set first.
    SetPinFirst,
    // The key can check neither a PIN nor a fingerprint.
    Impossible,
};

// A fingerprint that is set up is preferred to the PIN, as browsers do.
KeyVerification keyVerification(const KeyAbilities& abilities);

// Whether the new credential is stored on the key (discoverable); nothing
// when the relying party requires it and the key cannot.
std::optional<bool> keyResidentKey(const AuthenticatorSelection& selection, const KeyAbilities& abilities);

// The credential ids a key is asked about at sign-in: every one allowed, so
// that a key never answers for a credential the relying party did not name;
// nothing when the list is empty (any of the relying party's).
std::optional<std::vector<Bytes>> keyAllowList(const RequestOptions& options);

}
