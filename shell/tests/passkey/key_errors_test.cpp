// Every refusal of a security key reaches the page as a DOMException with a
// sentence the user can act on.

#include "passkey/fido/key_errors.hpp"

#include <fido/err.h>
#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

// Names are compared whole, but sentences are searched for inside the message, so a row may quote
// just the telling part, such as "ES256", and the text around it can change without breaking the
// test.
TEST(KeyErrors, EachRefusalHasItsNameAndSentence)
{
    struct Row {
        int code;
        // A count the key reported is written into the message: 2 gives "2 tries left." after the
        // wrong PIN sentence. With nullopt the sentence has to stand without one.
        std::optional<int> retries;
        const char* name;
        const char* sentence;
    };
    const Row rows[] = {
        { FIDO_ERR_PIN_INVALID, 2, "NotAllowedError", "Wrong PIN for the security key. 2 tries left." },
        { FIDO_ERR_PIN_INVALID, std::nullopt, "NotAllowedError", "Wrong PIN for the security key." },
        { FIDO_ERR_PIN_AUTH_BLOCKED, std::nullopt, "NotAllowedError", "Remove and reinsert the security key" },
        { FIDO_ERR_PIN_BLOCKED, std::nullopt, "NotAllowedError", "The key must be reset" },
        { FIDO_ERR_PIN_NOT_SET, std::nullopt, "NotAllowedError", "the key has none" },
        { FIDO_ERR_UV_INVALID, std::nullopt, "NotAllowedError", "did not recognise your fingerprint" },
        { FIDO_ERR_UV_BLOCKED, std::nullopt, "NotAllowedError", "fingerprint check is blocked" },
        { FIDO_ERR_CREDENTIAL_EXCLUDED, std::nullopt, "InvalidStateError", "This security key is already registered with Tavro Finance." },
        { FIDO_ERR_NO_CREDENTIALS, std::nullopt, "NotAllowedError", "This security key is not registered for Tavro Finance." },
        { FIDO_ERR_RX, std::nullopt, "NotAllowedError", "The security key was removed before the request finished." },
        { FIDO_ERR_TX, std::nullopt, "NotAllowedError", "The security key was removed before the request finished." },
        { FIDO_ERR_USER_ACTION_TIMEOUT, std::nullopt, "NotAllowedError", "not touched in time" },
        { FIDO_ERR_UNSUPPORTED_ALGORITHM, std::nullopt, "NotSupportedError", "ES256" },
        { FIDO_ERR_RX_INVALID_CBOR, std::nullopt, "NotAllowedError", "The security key failed" },
    };
    for (const auto& row : rows) {
        // The trace adds the row's error code to a failure, and since the checks are EXPECT, the
        // remaining rows still run.
        SCOPED_TRACE(row.code);
        ClientError error = keyError(row.code, "Tavro Finance", row.retries);
        EXPECT_EQ(error.name, row.name);
        EXPECT_NE(error.message.find(row.sentence), std::string::npos) << error.message;
    }
}

// The boundary lies between 4, which gives no note, and 3, which does. An unknown count also gives
// none, so nothing is claimed that the key did not report. A single remaining try is worded "1
// try", not "1 tries".
TEST(KeyErrors, TriesLeftShowOnlyWhenThreeOrFewerRemain)
{
    EXPECT_EQ(triesLeftNote(std::nullopt), std::nullopt);
    EXPECT_EQ(triesLeftNote(8), std::nullopt);
    EXPECT_EQ(triesLeftNote(4), std::nullopt);
    EXPECT_EQ(triesLeftNote(3), "3 tries left before the security key's PIN is blocked.");
    EXPECT_EQ(triesLeftNote(1), "1 try left before the security key's PIN is blocked.");
}

}
}
