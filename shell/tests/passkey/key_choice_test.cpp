// Which authenticator a ceremony offers, and what a security key is asked
// for, as browsers decide it.

#include "passkey/core/key_choice.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

// Stands for a passkey in this device's store. Only the id and the relying party are filled in;
// the sign-in rows tell credentials apart by id.
CredentialRecord held(Bytes id)
{
    CredentialRecord record;
    record.id = std::move(id);
    record.rpId = "localhost";
    return record;
}

TEST(KeyChoice, CreationFollowsTheAttachment)
{
    // An absent attachment is a case of its own: it leaves the choice open, where either named
    // value narrows it to one authenticator.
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

// A credential counts as this device's when its id is among the candidates. The foreign id is
// never put there, so an allowed entry with that id can only be met by another authenticator.
TEST(KeyChoice, SignInOffersTheKeyForCredentialsThisDeviceDoesNotHold)
{
    // Two ids of equal length that differ in every byte, so only a comparison of content can tell
    // them apart.
    const Bytes local(32, 1);
    const Bytes foreign(32, 2);
    using Ids = std::optional<std::vector<Bytes>>;
    // localPasskey decides whether the local id becomes a candidate, independently of the allow
    // list. In askedOfKey, nullopt means that no list is sent, while an empty vector means a list
    // was given but none of its entries was usable.
    struct Row {
        const char* name;
        std::vector<CredentialDescriptor> allowed;
        bool localPasskey;
        Authenticators expected;
        // A non-empty list reaches the key whole, this device's credentials
        // included: filtered down to nothing it would allow any credential.
        Ids askedOfKey;
    };
    // Type and transports act differently. An entry of unknown type is dropped from both answers:
    // local plus a "password" foreign gives ThisDevice and a list of local alone. Transports
    // affect only the offer: a foreign entry marked "internal" does not bring in the security key,
    // yet stays in the list. A "usb" mark on the local credential adds the key, giving Either.
    const Row rows[] = {
        { "empty list, no passkey here", {}, false, Authenticators::SecurityKey, std::nullopt },
        { "empty list, a passkey here", {}, true, Authenticators::Either, std::nullopt },
        { "only this device's", { { "public-key", local } }, true, Authenticators::ThisDevice, Ids({ local }) },
        { "only another's", { { "public-key", foreign } }, false, Authenticators::SecurityKey, Ids({ foreign }) },
        { "this device's and another's", { { "public-key", local }, { "public-key", foreign } }, true, Authenticators::Either, Ids({ local, foreign }) },
        { "another's of an unknown type", { { "public-key", local }, { "password", foreign } }, true, Authenticators::ThisDevice, Ids({ local }) },
        { "this device's named usb", { { "public-key", local, { "usb" } } }, true, Authenticators::Either, Ids({ local }) },
        { "another's named usb", { { "public-key", foreign, { "internal", "usb" } } }, false, Authenticators::SecurityKey, Ids({ foreign }) },
        // Another device's own passkey is on no key.
        { "another's named internal", { { "public-key", local }, { "public-key", foreign, { "internal" } } }, true, Authenticators::ThisDevice,
            Ids({ local, foreign }) },
        { "only another's named internal", { { "public-key", foreign, { "internal" } } }, false, Authenticators::ThisDevice, Ids({ foreign }) },
        { "only unknown types", { { "password", foreign } }, false, Authenticators::ThisDevice, Ids(std::vector<Bytes> {}) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestOptions options;
        options.allowCredentials = row.allowed;
        // Built afresh for each row, so that a passkey from one row cannot count as held in the
        // next.
        std::vector<CredentialRecord> candidates;
        if (row.localPasskey)
            candidates.push_back(held(local));
        EXPECT_EQ(signInAuthenticators(options, candidates), row.expected);
        // keyAllowList is given no candidates, so its answer cannot depend on what this device
        // holds.
        EXPECT_EQ(keyAllowList(options), row.askedOfKey);
    }
}

// keyVerification receives only the key's abilities. The relying party's wish is not an input, so
// it cannot weaken the result.
TEST(KeyChoice, AKeyAlwaysVerifiesThePersonWhateverTheRelyingPartyAsked)
{
    KeyAbilities none;
    KeyAbilities pinUnset;
    pinUnset.pinSupported = true;
    // Each copy adds one ability to the last, so fingerprint also has a PIN set. That makes its
    // row a test of preference, while fingerprintOnly shows that built-in verification needs no
    // PIN support.
    KeyAbilities pinSet = pinUnset;
    pinSet.pinSet = true;
    KeyAbilities fingerprint = pinSet;
    fingerprint.builtInVerification = true;
    KeyAbilities fingerprintOnly;
    fingerprintOnly.builtInVerification = true;
    struct Row {
        const char* name;
        KeyAbilities abilities;
        KeyVerification expected;
    };
    const Row rows[] = {
        { "PIN set", pinSet, KeyVerification::Pin },
        // Preferred to the PIN, as browsers do.
        { "fingerprint and PIN", fingerprint, KeyVerification::BuiltIn },
        { "fingerprint alone", fingerprintOnly, KeyVerification::BuiltIn },
        // Never the touch alone: a PIN is chosen first, or the key is refused.
        { "no PIN yet", pinUnset, KeyVerification::SetPinFirst },
        { "neither", none, KeyVerification::Impossible },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(keyVerification(row.abilities), row.expected);
    }
}

// The expected value has three states: true asks the key to store the credential, false does not,
// and nullopt means the demand cannot be met. A key without storage thus gives nullopt for
// "required" but false for "preferred", which can do without.
TEST(KeyChoice, ResidentKeyAsTheRelyingPartyAsks)
{
    KeyAbilities storing;
    storing.residentKeys = true;
    KeyAbilities plain;
    struct Row {
        std::optional<std::string> residentKey;
        bool requireResidentKey;
        KeyAbilities abilities;
        std::optional<bool> expected;
    };
    // residentKey wins over the older boolean when both are present: "discouraged" with
    // requireResidentKey true gives false. The boolean counts only when residentKey is absent,
    // where true acts like "required" and false like "discouraged".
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
        // The label leaves out the key's abilities, so the two "required" rows share one. The
        // expected value in a failure tells them apart: true for the storing key, nullopt for the
        // plain one.
        SCOPED_TRACE(row.residentKey.value_or("(none)") + (row.requireResidentKey ? " requireResidentKey" : ""));
        AuthenticatorSelection selection;
        selection.residentKey = row.residentKey;
        selection.requireResidentKey = row.requireResidentKey;
        EXPECT_EQ(keyResidentKey(selection, row.abilities), row.expected);
    }
}

}
}
