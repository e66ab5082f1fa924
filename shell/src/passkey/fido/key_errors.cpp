/*
 * Sorts libfido2 error codes into the cases a ceremony can recover from and words the rest for the
 * user. keyError looks for an exact code first, then for the group that isKeyGone treats as a lost
 * key, and finally falls back to the library's own text. The functions hold no state and do not
 * talk to the key, so a count of tries left has to be passed in.
 */
#include "passkey/fido/key_errors.hpp"

#include <fido.h>

namespace tavro::passkey {

namespace {

// Only 1 takes the singular, so zero reads "0 tries".
std::string tries(int count)
{
    return std::to_string(count) + (count == 1 ? " try" : " tries");
}

}

bool isWrongPin(int fidoError)
{
    return fidoError == FIDO_ERR_PIN_INVALID;
}

bool isPinMissing(int fidoError)
{
    return fidoError == FIDO_ERR_PIN_NOT_SET || fidoError == FIDO_ERR_PIN_REQUIRED;
}

bool isPinRefused(int fidoError)
{
    return fidoError == FIDO_ERR_PIN_POLICY_VIOLATION;
}

// The group is wide because a key pulled out mid-request can surface as a failed send, a failed
// read, a timeout or an internal error, depending on the moment.
bool isKeyGone(int fidoError)
{
    return fidoError == FIDO_ERR_TX || fidoError == FIDO_ERR_RX || fidoError == FIDO_ERR_INTERNAL || fidoError == FIDO_ERR_TIMEOUT
        || fidoError == FIDO_ERR_INVALID_CHANNEL;
}

std::optional<std::string> triesLeftNote(std::optional<int> retriesLeft)
{
    // A count of 3 gives "3 tries left before the security key's PIN is blocked.", while 4, a
    // negative number or an unknown count gives no note.
    if (!retriesLeft || *retriesLeft > 3 || *retriesLeft < 0)
        return std::nullopt;
    return tries(*retriesLeft) + " left before the security key's PIN is blocked.";
}

ClientError keyError(int fidoError, const std::string& productName, std::optional<int> retriesLeft)
{
    switch (fidoError) {
    case FIDO_ERR_PIN_INVALID:
        // The count is added only when it is known, so the sentence also stands on its own without
        // one.
        return { "NotAllowedError", "Wrong PIN for the security key."
                + (retriesLeft ? " " + tries(*retriesLeft) + " left." : std::string()) };
    case FIDO_ERR_PIN_AUTH_BLOCKED:
        return { "NotAllowedError", "Too many wrong PINs in a row. Remove and reinsert the security key, then try again." };
    case FIDO_ERR_PIN_BLOCKED:
        return { "NotAllowedError", "The security key's PIN is blocked after too many wrong PINs. The key must be reset before it can be used again." };
    case FIDO_ERR_PIN_NOT_SET:
    case FIDO_ERR_PIN_REQUIRED:
        return { "NotAllowedError", productName + " needs the security key to check a PIN, and the key has none." };
    case FIDO_ERR_PIN_POLICY_VIOLATION:
        return { "NotAllowedError", "The security key refused this PIN. Choose a longer one." };
    case FIDO_ERR_UV_INVALID:
        return { "NotAllowedError", "The security key did not recognise your fingerprint." };
    case FIDO_ERR_UV_BLOCKED:
        return { "NotAllowedError", "The security key's fingerprint check is blocked after too many failed tries. Use the key's PIN to unblock it." };
    case FIDO_ERR_CREDENTIAL_EXCLUDED:
        return { "InvalidStateError", "This security key is already registered with " + productName + "." };
    case FIDO_ERR_NO_CREDENTIALS:
        return { "NotAllowedError", "This security key is not registered for " + productName + "." };
    case FIDO_ERR_KEY_STORE_FULL:
        return { "NotAllowedError", "The security key has no room left for another passkey." };
    case FIDO_ERR_UNSUPPORTED_ALGORITHM:
        return { "NotSupportedError", "The security key does not support the ES256 algorithm that " + productName + " uses." };
    // KeySession also returns this code itself, when verification was required but the key's reply
    // does not show it.
    case FIDO_ERR_UNSUPPORTED_OPTION:
    case FIDO_ERR_INVALID_OPTION:
        return { "NotAllowedError", "The security key cannot do what " + productName + " asks of it." };
    // KeySession::waitForTouch uses the second of these codes when its deadline passes with no key
    // touched.
    case FIDO_ERR_OPERATION_DENIED:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_UP_REQUIRED:
        return { "NotAllowedError", "The security key was not touched in time." };
    // KeySession turns any error that follows a cancel into this code, so the user is not told of
    // a fault.
    case FIDO_ERR_KEEPALIVE_CANCEL:
        return { "NotAllowedError", "The passkey request was cancelled." };
    default:
        break;
    }
    // Must follow the switch, so that a code given its own sentence there would win over this
    // general one.
    if (isKeyGone(fidoError))
        return { "NotAllowedError", "The security key was removed before the request finished." };
    return { "NotAllowedError", std::string("The security key failed: ") + fido_strerr(fidoError) + "." };
}

}
