/*
 * Converts authenticator data between its struct and its packed byte form, and wraps it into an
 * attestation object. The layout is a fixed head of 37 bytes, then an optional credential and
 * optional extensions, each announced by a flag. The parser moves one position through these parts
 * and accepts the input only if it ends exactly at the last byte.
 */
#include "authenticator_data.hpp"

#include "cbor.hpp"

#include <cassert>

namespace tavro::passkey {

Bytes encodeAuthenticatorData(const AuthenticatorData& data)
{
    assert(data.rpIdHash.size() == 32);
    Bytes out = data.rpIdHash;
    std::uint8_t flags = data.flags;
    // The flag follows from whether a credential is present, whatever the caller set, so a reader
    // is never told of bytes that are not there.
    if (data.attested)
        flags |= AttestedCredentialData;
    else
        flags &= static_cast<std::uint8_t>(~AttestedCredentialData);
    out.push_back(flags);
    appendU32(out, data.signCount);
    if (data.attested) {
        assert(data.attested->aaguid.size() == 16);
        // The parser refuses longer ids too; the limit also fits the two-byte length written
        // below.
        assert(data.attested->credentialId.size() <= 1023);
        append(out, data.attested->aaguid);
        appendU16(out, static_cast<std::uint16_t>(data.attested->credentialId.size()));
        append(out, data.attested->credentialId);
        append(out, data.attested->coseKey);
    }
    return out;
}

std::variant<AuthenticatorData, ParseError> parseAuthenticatorData(const Bytes& bytes, bool allowExtensions)
{
    // 32 bytes of hash, 1 of flags and 4 of counter. The fixed offsets below rely on this check.
    if (bytes.size() < 37)
        return ParseError { "authenticator data is shorter than 37 bytes" };
    AuthenticatorData data;
    data.rpIdHash.assign(bytes.begin(), bytes.begin() + 32);
    data.flags = bytes[32];
    data.signCount = readU32(&bytes[33]);
    std::size_t position = 37;
    if (data.flags & AttestedCredentialData) {
        // 16 bytes of aaguid and 2 of length, which brings the position to 55.
        if (bytes.size() < position + 18)
            return ParseError { "attested credential data is cut short" };
        AttestedCredential attested;
        attested.aaguid.assign(bytes.begin() + 37, bytes.begin() + 53);
        // High byte first: 0x01 0x00 means 256, and 0x00 0x20 means 32.
        std::size_t idLength = (std::size_t { bytes[53] } << 8) | bytes[54];
        position = 55;
        // Checked before the iterators are formed, so the copy cannot run past the input.
        if (idLength > 1023 || bytes.size() < position + idLength)
            return ParseError { "credential id length is out of range" };
        attested.credentialId.assign(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.begin() + static_cast<std::ptrdiff_t>(position + idLength));
        position += idLength;
        Bytes rest(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.end());
        // The key has no length field of its own, so decoding it is the way to learn where it
        // ends; extensions may follow.
        auto key = cbor::decodePrefix(rest);
        if (auto* error = std::get_if<cbor::DecodeError>(&key))
            return ParseError { "credential public key: " + error->message };
        std::size_t used = std::get<0>(key).second;
        // Keeps the key's original bytes instead of encoding the decoded value again.
        attested.coseKey.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(used));
        position += used;
        data.attested = std::move(attested);
    }
    // Refused before any decoding, unless the caller allows extensions.
    if ((data.flags & ExtensionData) && !allowExtensions)
        return ParseError { "extension data is not produced by this authenticator" };
    if (data.flags & ExtensionData) {
        Bytes rest(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.end());
        auto extensions = cbor::decodePrefix(rest, maxExtensionItems);
        if (auto* error = std::get_if<cbor::DecodeError>(&extensions))
            return ParseError { "extension data: " + error->message };
        if (!std::get<0>(extensions).first.isMap())
            return ParseError { "extension data is not a map" };
        // Only the size is used: the extensions are checked and stepped over, not stored in the
        // result.
        position += std::get<0>(extensions).second;
    }
    // With neither optional flag set, exactly 37 bytes pass and a 38th is an error.
    if (position != bytes.size())
        return ParseError { "trailing bytes after authenticator data" };
    return data;
}

Bytes noneAttestationObject(const Bytes& authenticatorData)
{
    // The format "none" comes with an empty statement, and the authenticator data goes in
    // unchanged.
    return cbor::encode(cbor::Map {
        { "fmt", "none" },
        { "attStmt", cbor::Map {} },
        { "authData", authenticatorData },
    });
}

}
