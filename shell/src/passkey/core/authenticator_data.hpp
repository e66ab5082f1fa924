#pragma once

#include "bytes.hpp"

#include <optional>
#include <string>
#include <variant>

namespace tavro::passkey {

// Flag bits of the authenticator data.
enum AuthenticatorFlag : std::uint8_t {
    UserPresent = 0x01,
    UserVerified = 0x04,
    BackupEligible = 0x08,
    BackedUp = 0x10,
    AttestedCredentialData = 0x40,
    ExtensionData = 0x80,
};

struct AttestedCredential {
    Bytes aaguid; // 16 bytes
    Bytes credentialId;
    Bytes coseKey;
};

struct AuthenticatorData {
    Bytes rpIdHash; // 32 bytes
    std::uint8_t flags = 0;
    std::uint32_t signCount = 0;
    std::optional<AttestedCredential> attested;
};

Bytes encodeAuthenticatorData(const AuthenticatorData& data);

struct ParseError {
    std::string message;
};

// Reads authenticator data back; used to check what this authenticator
// produces and to refuse anything malformed. A security key may add
// extension outputs (a CBOR map, at most maxExtensionItems items), which are
// then checked and skipped.
std::variant<AuthenticatorData, ParseError> parseAuthenticatorData(const Bytes& bytes, bool allowExtensions = false);
constexpr std::size_t maxExtensionItems = 64;

// The attestation object of the "none" attestation format.
Bytes noneAttestationObject(const Bytes& authenticatorData);

}
