// Which authenticator a ceremony offers, and what a security key is asked
// for, as browsers decide it.

#include "passkey/core/key_choice.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

// Builds a passkey record as this device would list it. Only the id and the relying party are
// filled in; the other fields keep their defaults.
CredentialRecord held(Bytes id)
{
    CredentialRecord record;
    record.id = std::move(id);
    record.rpId = "localhost";
    return record;
}

TEST(KeyChoice, CreationFollowsTheAttachment)
{
    // An absent attachment leaves the choice open, and each named one rules the other
    // authenticator out.
    const std::pair<std::optional<std::string>, Authenticators> rows[] = {
        { std::nullopt, Authenticators::Either },
        { "platform", Authenticators::ThisDevice },
        { "cross-platform", Authenticators::SecurityKey },
    };
    for (const auto& [attachment, expected] : rows) {
        CreationOptions options;
        options.selection.authenticatorAttachment = attachment;
        EXPECT_EQ(creationAuthenticators(options), expected) << attachment.value_or("(none)");
    }
}

TEST(KeyChoice, SignInOffersTheKeyForCredentialsThisDeviceDoesNotHold)
{
    const Bytes local(32, 1);
    const Bytes foreign(32, 2);
    // One sign-in request with both answers expected for it: which authenticators are offered, and
    // which credential ids are sent to the security key.
    struct Row {
        const char* name;
        std::vector<CredentialDescriptor> allowed;
        bool localPasskey;
        Authenticators expected;
        std::vector<Bytes> askedOfKey;
    };
    // An empty list asks for any discoverable passkey, so a key is always offered and this device
    // only if it holds one. In a filled list, ids held here and descriptors of an unknown type are
    // never asked of the key. Transports matter too: "usb" on a local id still offers the key,
    // though with no id to ask for, while "internal" alone takes a foreign id off the list.
    const Row rows[] = {
        { "empty list, no passkey here", {}, false, Authenticators::SecurityKey, {} },
        { "empty list, a passkey here", {}, true, Authenticators::Either, {} },
        { "only this device's", { { "public-key", local } }, true, Authenticators::ThisDevice, {} },
        { "only another's", { { "public-key", foreign } }, false, Authenticators::SecurityKey, { foreign } },
        { "this device's and another's", { { "public-key", local }, { "public-key", foreign } }, true, Authenticators::Either, { foreign } },
        { "another's of an unknown type", { { "public-key", local }, { "password", foreign } }, true, Authenticators::ThisDevice, {} },
        { "this device's named usb", { { "public-key", local, { "usb" } } }, true, Authenticators::Either, {} },
        { "another's named usb", { { "public-key", foreign, { "internal", "usb" } } }, false, Authenticators::SecurityKey, { foreign } },
        // Another device's own passkey is on no key.
        { "another's named internal", { { "public-key", local }, { "public-key", foreign, { "internal" } } }, true, Authenticators::ThisDevice, {} },
        { "only another's named internal", { { "public-key", foreign, { "internal" } } }, false, Authenticators::ThisDevice, {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestOptions options;
        options.allowCredentials = row.allowed;
        std::vector<CredentialRecord> candidates;
        // The candidates are what this device holds for the site. Only the local id can be among
        // them, so the foreign one is always unknown here.
        if (row.localPasskey)
            candidates.push_back(held(local));
        EXPECT_EQ(signInAuthenticators(options, candidates), row.expected);
        // Both functions get the same input, since the offer shown to the user and the list sent
        // to the key have to agree.
        EXPECT_EQ(keyAllowList(options, candidates), row.askedOfKey);
    }
}

TEST(KeyChoice, VerificationAsBrowsersAskForIt)
{
    // Each set of abilities copies the one before and adds to it: no PIN support, PIN support
    // without a PIN, a PIN set, and then a built-in check such as a fingerprint.
    KeyAbilities none;
    KeyAbilities pinUnset;
    pinUnset.pinSupported = true;
    KeyAbilities pinSet = pinUnset;
    pinSet.pinSet = true;
    KeyAbilities fingerprint = pinSet;
    fingerprint.builtInVerification = true;
    struct Row {
        const char* userVerification;
        KeyAbilities abilities;
        bool creating;
        KeyVerification expected;
    };
    // "required" never goes without verification: it takes the built-in check before the PIN, asks
    // for a PIN to be set if there is none, and is impossible on a key that supports neither.
    // "preferred" uses a PIN that is set but does not ask the user to set one up.
    const Row rows[] = {
        { "required", pinSet, false, KeyVerification::Pin },
        { "required", fingerprint, false, KeyVerification::BuiltIn },
        { "required", pinUnset, true, KeyVerification::SetPinFirst },
        { "required", none, true, KeyVerification::Impossible },
        { "preferred", pinSet, false, KeyVerification::Pin },
        { "preferred", pinUnset, true, KeyVerification::None },
        { "preferred", none, false, KeyVerification::None },
        { "discouraged", pinSet, false, KeyVerification::None },
        // A key with a PIN makes credentials only with it.
        { "discouraged", pinSet, true, KeyVerification::Pin },
    };
    for (const auto& row : rows) {
        // The rows have no name of their own, so the trace is put together from the request and
        // the kind of ceremony.
        SCOPED_TRACE(std::string(row.userVerification) + (row.creating ? " create" : " get"));
        EXPECT_EQ(keyVerification(row.userVerification, row.abilities, row.creating), row.expected);
    }
}

TEST(KeyChoice, ResidentKeyAsTheRelyingPartyAsks)
{
    KeyAbilities storing;
    storing.residentKeys = true;
    KeyAbilities plain;
    struct Row {
        std::optional<std::string> residentKey;
        bool requireResidentKey;
        KeyAbilities abilities;
        // Three outcomes: true stores the passkey on the key, false makes one that is not stored
        // there, and nullopt means the key cannot meet the request.
        std::optional<bool> expected;
    };
    // residentKey decides whenever it is present: "discouraged" gives false even with
    // requireResidentKey set. The older flag counts only when residentKey is absent, and then acts
    // like "required", so a key that cannot store passkeys gives nullopt. Under "preferred" the
    // same key gives false and can still be used.
    const Row rows[] = {
        { "required", false, storing, true },
        { "required", false, plain, std::nullopt },
        { std::nullopt, true, plain, std::nullopt },
        { std::nullopt, true, storing, true },
        { "preferred", false, storing, true },
        { "preferred", false, plain, false },
        { "discouraged", true, storing, false },
        { std::nullopt, false, storing, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.residentKey.value_or("(none)") + (row.requireResidentKey ? " requireResidentKey" : ""));
        AuthenticatorSelection selection;
        selection.residentKey = row.residentKey;
        selection.requireResidentKey = row.requireResidentKey;
        EXPECT_EQ(keyResidentKey(selection, row.abilities), row.expected);
    }
}

}
}
