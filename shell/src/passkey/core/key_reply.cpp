/*
 * Turns the raw bytes of a security key's answer into a registration or an assertion, or into a
 * ParseError at the first check that fails. Both readers start with readChecked, which bounds,
 * parses and matches the data to the relying party, and then part ways: a registration must carry
 * a new credential, an assertion must not. A registration's public key goes on through
 * es256KeyInfo. Data still wrapped in CBOR has to pass unwrapAuthenticatorData first, since the
 * readers expect the bare bytes.
 */
#include "key_reply.hpp"

#include "cbor.hpp"
#include "ec_key.hpp"

#include <algorithm>

namespace tavro::passkey {

namespace {

constexpr std::size_t coseKeyMaxItems = 16;

// The DER of SubjectPublicKeyInfo for id-ecPublicKey on prime256v1, up to
// the uncompressed point that follows it.
const Bytes p256InfoPrefix { 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce,
    0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04 };

// The checks common to both ceremonies. The size is tested before parsing, so the parser is not
// given more than the limit.
std::variant<AuthenticatorData, ParseError> readChecked(const Bytes& bytes, const std::string& rpId)
{
    if (bytes.size() > maxKeyAuthenticatorData)
        return ParseError { "authenticator data is longer than " + std::to_string(maxKeyAuthenticatorData) + " bytes" };
    auto parsed = parseAuthenticatorData(bytes, true);
    if (auto* error = std::get_if<ParseError>(&parsed))
        return *error;
    auto& data = std::get<AuthenticatorData>(parsed);
    // Authenticator data carries the SHA-256 of the relying party id, so the id is hashed the same
    // way to compare.
    if (data.rpIdHash != sha256(bytesOf(rpId)))
        return ParseError { "the key answered for another relying party" };
    if (!(data.flags & UserPresent))
        return ParseError { "the key did not report the user's presence" };
    return data;
}

// Gives null both for an absent entry and for one of another type. The pointer reaches into the
// map, so the map must outlive it.
const Bytes* bytesAt(const cbor::Value& map, std::int64_t key)
{
    const cbor::Value* value = map.find(cbor::Value(key));
    return value && value->isBytes() ? &value->asBytes() : nullptr;
}

bool intAt(const cbor::Value& map, std::int64_t key, std::int64_t expected)
{
    const cbor::Value* value = map.find(cbor::Value(key));
    return value && value->isInt() && value->asInt() == expected;
}

}

std::variant<Bytes, ParseError> unwrapAuthenticatorData(const Bytes& wrapped)
{
    // A byte string of 4096 bytes has a head of 3 bytes, one for the type and two for the length,
    // so up to 4099 bytes are taken.
    if (wrapped.size() > maxKeyAuthenticatorData + 3)
        return ParseError { "authenticator data is longer than " + std::to_string(maxKeyAuthenticatorData) + " bytes" };
    std::size_t position = 0;
    auto head = cbor::readHead(wrapped.data(), wrapped.size(), position);
    if (!head || head->majorType != cbor::majorByteString)
        return ParseError { "authenticator data is not a CBOR byte string" };
    // readHead has moved position past the head, so the rest must be as long as the head says. For
    // 37 bytes of data the head takes 2, and 39 - 2 = 37 passes; missing or trailing bytes are
    // refused.
    if (head->argument != wrapped.size() - position)
        return ParseError { "authenticator data does not fill its byte string" };
    return Bytes(wrapped.begin() + static_cast<std::ptrdiff_t>(position), wrapped.end());
}

// Accepts one kind of key and rebuilds it as DER by putting the two coordinates behind a fixed
// prefix.
std::variant<Bytes, ParseError> es256KeyInfo(const Bytes& coseKey)
{
    auto decoded = cbor::decode(coseKey, coseKeyMaxItems);
    if (auto* error = std::get_if<cbor::DecodeError>(&decoded))
        return ParseError { "credential public key: " + error->message };
    const auto& key = std::get<cbor::Value>(decoded);
    // kty EC2 (1: 2), alg ES256 (3: -7), crv P-256 (-1: 1).
    if (!key.isMap() || !intAt(key, 1, 2) || !intAt(key, 3, coseAlgorithmEs256) || !intAt(key, -1, 1))
        return ParseError { "credential public key is not an ES256 P-256 key" };
    const Bytes* x = bytesAt(key, -2);
    const Bytes* y = bytesAt(key, -3);
    // The length has to be exact because the DER lengths in the prefix are fixed: 27 bytes of
    // prefix and 2 times 32 make 91.
    if (!x || !y || x->size() != 32 || y->size() != 32)
        return ParseError { "credential public key has no 32-byte coordinates" };
    Bytes info = p256InfoPrefix;
    append(info, *x);
    append(info, *y);
    return info;
}

std::variant<KeyRegistration, ParseError> readKeyRegistration(const Bytes& authenticatorData, const std::string& rpId)
{
    auto checked = readChecked(authenticatorData, rpId);
    if (auto* error = std::get_if<ParseError>(&checked))
        return *error;
    const auto& data = std::get<AuthenticatorData>(checked);
    if (!data.attested || data.attested->credentialId.empty())
        return ParseError { "the key's answer holds no new credential" };
    auto info = es256KeyInfo(data.attested->coseKey);
    if (auto* error = std::get_if<ParseError>(&info))
        return *error;
    KeyRegistration out;
    out.credentialId = data.attested->credentialId;
    // The copy is changed below while the input stays whole. The relying party hash (32 bytes),
    // flags (1) and counter (4) fill the first 37 bytes, so the AAGUID lies at 37 to 52; the check
    // for attested data above ensures that it is there.
    out.authenticatorData = authenticatorData;
    // The AAGUID names the key's make; "none" attestation does not pass it on.
    std::fill(out.authenticatorData.begin() + 37, out.authenticatorData.begin() + 53, 0);
    // Built from the zeroed copy, so both results handed on carry the same authenticator data.
    out.attestationObject = noneAttestationObject(out.authenticatorData);
    out.publicKeySpki = std::move(std::get<Bytes>(info));
    // Reported, not demanded: whether verification was required is for the caller to compare.
    out.userVerified = (data.flags & UserVerified) != 0;
    return out;
}

std::variant<KeyAssertion, ParseError> readKeyAssertion(const Bytes& authenticatorData, const std::string& rpId)
{
    auto checked = readChecked(authenticatorData, rpId);
    if (auto* error = std::get_if<ParseError>(&checked))
        return *error;
    const auto& data = std::get<AuthenticatorData>(checked);
    if (data.attested)
        return ParseError { "the key's assertion holds credential data" };
    // The bytes go on unchanged, because the key's signature covers them and any edit would break
    // it.
    return KeyAssertion { authenticatorData, (data.flags & UserVerified) != 0 };
}

}
