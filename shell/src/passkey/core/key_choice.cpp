/*
 * Decides which authenticators a ceremony offers and what a security key is then asked for. The
 * first two functions need only the relying party's options and this device's matching records.
 * The others turn the options, the abilities a key reported, or both into its verification method,
 * its resident key setting and its list of credential ids. Nothing here keeps state.
 */
#include "key_choice.hpp"

#include <algorithm>

namespace tavro::passkey {

namespace {

bool heldHere(const std::vector<CredentialRecord>& candidates, const Bytes& id)
{
    return std::any_of(candidates.begin(), candidates.end(), [&](const CredentialRecord& record) { return record.id == id; });
}

bool namesUsb(const CredentialDescriptor& descriptor)
{
    return std::find(descriptor.transports.begin(), descriptor.transports.end(), "usb") != descriptor.transports.end();
}

// A credential this device does not hold may be on a USB key, unless the
// relying party names its transports and usb is not among them (another
// device's own passkey, say).
bool mayBeOnAKey(const CredentialDescriptor& descriptor, const std::vector<CredentialRecord>& candidates)
{
    // Naming usb is enough even for a credential held here; without transports, being held here
    // rules the key out.
    return descriptor.type == "public-key" && (namesUsb(descriptor) || (descriptor.transports.empty() && !heldHere(candidates, descriptor.id)));
}

}

Authenticators creationAuthenticators(const CreationOptions& options)
{
    const auto& attachment = options.selection.authenticatorAttachment;
    if (attachment == "platform")
        return Authenticators::ThisDevice;
    if (attachment == "cross-platform")
        return Authenticators::SecurityKey;
    // An absent or unknown attachment ends here too.
    return Authenticators::Either;
}

// With one allowed id, no transports and no candidates the answer is SecurityKey; if that id is
// among the candidates it is ThisDevice. ThisDevice is also the answer when neither side fits.
Authenticators signInAuthenticators(const RequestOptions& options, const std::vector<CredentialRecord>& candidates)
{
    bool keyMayHold = options.allowCredentials.empty();
    for (const auto& descriptor : options.allowCredentials) {
        if (mayBeOnAKey(descriptor, candidates))
            keyMayHold = true;
    }
    if (!keyMayHold)
        return Authenticators::ThisDevice;
    return candidates.empty() ? Authenticators::SecurityKey : Authenticators::Either;
}

KeyVerification keyVerification(const KeyAbilities& abilities)
{
    if (abilities.builtInVerification)
        return KeyVerification::BuiltIn;
    if (abilities.pinSet)
        return KeyVerification::Pin;
    return abilities.pinSupported ? KeyVerification::SetPinFirst : KeyVerification::Impossible;
}

std::optional<bool> keyResidentKey(const AuthenticatorSelection& selection, const KeyAbilities& abilities)
{
    // residentKey wins when present: "preferred" together with requireResidentKey still means
    // preferred.
    std::string wanted = selection.residentKey.value_or(selection.requireResidentKey ? "required" : "discouraged");
    if (wanted == "required")
        return abilities.residentKeys ? std::optional<bool>(true) : std::nullopt;
    // "preferred" stores it where the key can; an unknown value counts as "discouraged".
    return wanted == "preferred" && abilities.residentKeys;
}

std::optional<std::vector<Bytes>> keyAllowList(const RequestOptions& options)
{
    if (options.allowCredentials.empty())
        return std::nullopt;
    std::vector<Bytes> ids;
    for (const auto& descriptor : options.allowCredentials) {
        if (descriptor.type == "public-key")
            ids.push_back(descriptor.id);
    }
    // May be empty when every descriptor had another type. That differs from nothing, which would
    // allow any credential.
    return ids;
}

}
