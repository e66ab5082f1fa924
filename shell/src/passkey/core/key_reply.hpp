#pragma once

#include "authenticator_data.hpp"
#include "bytes.hpp"

#include <string>
#include <variant>

namespace tavro::passkey {

// What a security key answered, read and checked before any of it reaches
// the page. libfido2 does the framing and the CBOR of the reply; these read
// what it hands over as bytes. A USB device is not trusted: every length is
// bounded and every item checked.

// The largest authenticator data taken from a key: attested credential data
// with the longest credential id, a key and some extensions fit easily.
constexpr std::size_t maxKeyAuthenticatorData = 4096;

// libfido2 1.12 hands out an assertion's authenticator data still wrapped as
// a CBOR byte string; this takes the bytes out of it.
std::variant<Bytes, ParseError> unwrapAuthenticatorData(const Bytes& wrapped);

struct KeyRegistration {
    Bytes credentialId;
    // With the AAGUID zeroed, as the "none" attestation asks.
    Bytes authenticatorData;
    Bytes attestationObject;
    Bytes publicKeySpki;
    bool userVerified = false;
};

struct KeyAssertion {
    Bytes authenticatorData;
    bool userVerified = false;
};

// Checks a new credential's authenticator data against the relying party and
// reads its ES256 public key.
std::variant<KeyRegistration, ParseError> readKeyRegistration(const Bytes& authenticatorData, const std::string& rpId);

// Checks an assertion's authenticator data against the relying party.
std::variant<KeyAssertion, ParseError> readKeyAssertion(const Bytes& authenticatorData, const std::string& rpId);

// The SubjectPublicKeyInfo of a COSE EC2 P-256 key with algorithm ES256.
std::variant<Bytes, ParseError> es256KeyInfo(const Bytes& coseKey);

}
